// Entries of the symmetric factorizations and the cheap matrix functions:
// `cholesky`, `cholesky_solve`, `cholesky_inv`, `bunch_kaufman`, `udu`,
// `norm`, `kron` and `trace`.
//
// Each runs the float64 entry frame and its computation with the interpreter
// lock released; the results (arrays, vectors, floats and tuples of these)
// are converted once the lock is back. `kron` is the one function whose
// output size depends on both arguments: its sizes are checked and its
// zero-filled output allocated with the lock held (so an output the heap
// refuses is a MemoryError before any work), and only the filling runs
// released.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "sorn_ops/application/linalg/bunch_kaufman/bunch_kaufman.hpp"
#include "sorn_ops/application/linalg/cholesky/cholesky.hpp"
#include "sorn_ops/application/linalg/norms/norms.hpp"
#include "sorn_ops/application/linalg/products/kron.hpp"
#include "sorn_ops/application/linalg/products/trace.hpp"
#include "sorn_ops/application/linalg/udu/udu.hpp"
#include "sorn_python/frame/frame.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/linalg/frame.hpp"
#include "sorn_python/module/functions.hpp"
#include "sorn_python/numpy_bridge/into_numpy.hpp"
#include "sorn_python/numpy_bridge/output.hpp"

namespace sorn_python::linalg {

namespace {

namespace la = sorn_ops::application::linalg;
using frame::FastcallArgs;
using frame::PyResult;
using sorn::ArrayView;
using sorn::Result;
using sorn::domain::error::fail;


// ---- Cholesky family ---------------------------------------------------------------

PyResult<PyObject*> cholesky_body(const FastcallArgs& call) {
  return matrix_entry<cholesky_description>(call, [](const ArrayView<double, 2>& a) -> Result<sorn::Array<double, 2>> {
    auto f = la::cholesky::cholesky_decompose(a);
    if (!f) return fail(std::move(f).error());
    return std::move(f->l);
  });
}

PyResult<PyObject*> cholesky_solve_body(const FastcallArgs& call) {
  return system_entry<cholesky_solve_description>(
      call, [](const ArrayView<double, 2>& a, const ArrayView<double, 1>& b) -> Result<sorn::Array<double, 1>> {
        // The factorization comes first: a bad matrix is reported even when
        // b has the wrong length too.
        auto f = la::cholesky::cholesky_decompose(a);
        if (!f) return fail(std::move(f).error());
        return f->solve(b);
      });
}

PyResult<PyObject*> cholesky_inv_body(const FastcallArgs& call) {
  return matrix_entry<cholesky_inv_description>(call, [](const ArrayView<double, 2>& a) -> Result<sorn::Array<double, 2>> {
    auto f = la::cholesky::cholesky_decompose(a);
    if (!f) return fail(std::move(f).error());
    return f->inverse();
  });
}

// ---- indefinite symmetric factorizations --------------------------------------------

using BunchKaufmanResult = std::tuple<sorn::Array<double, 2>, sorn::Array<double, 2>, sorn::VecStorage<std::uint64_t>>;

PyResult<PyObject*> bunch_kaufman_body(const FastcallArgs& call) {
  return matrix_entry<bunch_kaufman_description>(call, [](const ArrayView<double, 2>& a) -> Result<BunchKaufmanResult> {
    auto f = la::bunch_kaufman::bunch_kaufman_decompose(a);
    if (!f) return fail(std::move(f).error());
    return BunchKaufmanResult{std::move(f->l).into_array("L shape matches storage"),
                              std::move(f->d).into_array("D shape matches storage"), std::move(f->perm)};
  });
}

using UduResult = std::tuple<sorn::Array<double, 2>, sorn::VecStorage<double>>;

PyResult<PyObject*> udu_body(const FastcallArgs& call) {
  return matrix_entry<udu_description>(call, [](const ArrayView<double, 2>& a) -> Result<UduResult> {
    auto f = la::udu::decompose(a);
    if (!f) return fail(std::move(f).error());
    return UduResult{std::move(f->u).into_array("U shape matches storage"), std::move(f->d)};
  });
}

// ---- norm, kron, trace ---------------------------------------------------------------

PyResult<PyObject*> norm_body(const FastcallArgs& call) {
  return frame::run_frame<norm_description>(
      call,
      [](const numpy_bridge::NumpyView<double, 2>& a, const std::optional<std::string>& ord) -> PyResult<PyObject*> {
        const auto order = ord ? la::norms::parse_norm_order(*ord) : la::norms::NormOrder::Frobenius;
        // Not a SornError: the text is the order's own.
        if (!order) return frame::fail(frame::PyErr::value_error("Unsupported norm order: " + *ord));
        return detail::compute_and_convert([&] { return la::norms::matrix_norm(a.view(), *order); });
      },
      frame::ArrayArg<double, 2>{}, frame::OptionalStrArg{});
}

PyResult<PyObject*> kron_body(const FastcallArgs& call) {
  return frame::run_frame<kron_description>(
      call,
      [](const numpy_bridge::NumpyView<double, 2>& a, const numpy_bridge::NumpyView<double, 2>& b)
          -> PyResult<PyObject*> {
        auto shape = la::products::kronecker::output_shape(a.view(), b.view());
        if (!shape) return frame::fail(frame::PyErr::value_error(shape.error().display()));
        auto out = numpy_bridge::output_array<double, 2>(*shape);
        if (!out) return frame::fail(std::move(out.error()));
        frame::allow_threads([&] { la::products::kronecker::fill(a.view(), b.view(), out->as_slice()); });
        return numpy_bridge::into_py(std::move(*out));
      },
      frame::ArrayArg<double, 2>{}, frame::ArrayArg<double, 2>{});
}

PyResult<PyObject*> trace_body(const FastcallArgs& call) {
  return matrix_entry<trace_description>(call, [](const ArrayView<double, 2>& a) { return la::products::trace(a); });
}

}  // namespace

SORN_PY_ENTRY(cholesky)
SORN_PY_ENTRY(cholesky_solve)
SORN_PY_ENTRY(cholesky_inv)
SORN_PY_ENTRY(bunch_kaufman)
SORN_PY_ENTRY(udu)
SORN_PY_ENTRY(norm)
SORN_PY_ENTRY(kron)
SORN_PY_ENTRY(trace)

}  // namespace sorn_python::linalg
