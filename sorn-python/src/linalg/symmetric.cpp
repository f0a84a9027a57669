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
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "sorn_ops/application/linalg/bunch_kaufman/bunch_kaufman.hpp"
#include "sorn_ops/application/linalg/cholesky/cholesky.hpp"
#include "sorn_ops/application/linalg/norms/norms.hpp"
#include "sorn_ops/application/linalg/products/kron.hpp"
#include "sorn_ops/application/linalg/products/trace.hpp"
#include "sorn_ops/application/linalg/udu/udu.hpp"
#include "sorn_python/frame/frame.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/linalg/entries.hpp"
#include "sorn_python/linalg/frame.hpp"
#include "sorn_python/numpy_bridge/into_numpy.hpp"
#include "sorn_python/numpy_bridge/output.hpp"

namespace sorn_python::linalg {

namespace {

namespace la = sorn_ops::application::linalg;
using frame::FastcallArgs;
using frame::FunctionDescription;
using frame::PyResult;
using sorn::ArrayView;
using sorn::Result;
using sorn::domain::error::fail;

constexpr FunctionDescription CHOLESKY{"cholesky", A, 1};
constexpr FunctionDescription CHOLESKY_SOLVE{"cholesky_solve", A_B, 2};
constexpr FunctionDescription CHOLESKY_INV{"cholesky_inv", A, 1};
constexpr FunctionDescription BUNCH_KAUFMAN{"bunch_kaufman", A, 1};
constexpr FunctionDescription UDU{"udu", A, 1};
constexpr FunctionDescription NORM{"norm", A_ORD, 1};
constexpr FunctionDescription KRON{"kron", A_B, 2};
constexpr FunctionDescription TRACE{"trace", A, 1};

// ---- Cholesky family ---------------------------------------------------------------

PyResult<PyObject*> cholesky_body(const FastcallArgs& call) {
  return matrix_entry<CHOLESKY>(call, [](const ArrayView<double, 2>& a) -> Result<sorn::Array<double, 2>> {
    auto f = la::cholesky::cholesky_decompose(a);
    if (!f) return fail(std::move(f).error());
    return std::move(f->l);
  });
}

PyResult<PyObject*> cholesky_solve_body(const FastcallArgs& call) {
  return system_entry<CHOLESKY_SOLVE>(
      call, [](const ArrayView<double, 2>& a, const ArrayView<double, 1>& b) -> Result<sorn::Array<double, 1>> {
        // The factorization comes first: a bad matrix is reported even when
        // b has the wrong length too.
        auto f = la::cholesky::cholesky_decompose(a);
        if (!f) return fail(std::move(f).error());
        return f->solve(b);
      });
}

PyResult<PyObject*> cholesky_inv_body(const FastcallArgs& call) {
  return matrix_entry<CHOLESKY_INV>(call, [](const ArrayView<double, 2>& a) -> Result<sorn::Array<double, 2>> {
    auto f = la::cholesky::cholesky_decompose(a);
    if (!f) return fail(std::move(f).error());
    return f->inverse();
  });
}

// ---- indefinite symmetric factorizations --------------------------------------------

using BunchKaufmanResult = std::tuple<sorn::Array<double, 2>, sorn::Array<double, 2>, sorn::VecStorage<std::uint64_t>>;

PyResult<PyObject*> bunch_kaufman_body(const FastcallArgs& call) {
  return matrix_entry<BUNCH_KAUFMAN>(call, [](const ArrayView<double, 2>& a) -> Result<BunchKaufmanResult> {
    auto f = la::bunch_kaufman::bunch_kaufman_decompose(a);
    if (!f) return fail(std::move(f).error());
    return BunchKaufmanResult{std::move(f->l).into_array("L shape matches storage"),
                              std::move(f->d).into_array("D shape matches storage"), std::move(f->perm)};
  });
}

using UduResult = std::tuple<sorn::Array<double, 2>, sorn::VecStorage<double>>;

PyResult<PyObject*> udu_body(const FastcallArgs& call) {
  return matrix_entry<UDU>(call, [](const ArrayView<double, 2>& a) -> Result<UduResult> {
    auto f = la::udu::decompose(a);
    if (!f) return fail(std::move(f).error());
    return UduResult{std::move(f->u).into_array("U shape matches storage"), std::move(f->d)};
  });
}

// ---- norm, kron, trace ---------------------------------------------------------------

PyResult<PyObject*> norm_body(const FastcallArgs& call) {
  return frame::run_frame(
      NORM, call,
      [](const numpy_bridge::NumpyView<double, 2>& a, const std::optional<std::string>& ord) -> PyResult<PyObject*> {
        const auto order = ord ? la::norms::parse_norm_order(*ord) : la::norms::NormOrder::Frobenius;
        // Not a SornError: the text is the order's own.
        if (!order) return frame::fail(frame::PyErr::value_error("Unsupported norm order: " + *ord));
        return detail::compute_and_convert([&] { return la::norms::matrix_norm(a.view(), *order); });
      },
      frame::ArrayArg<double, 2>{"a"}, frame::OptionalStrArg{"ord"});
}

PyResult<PyObject*> kron_body(const FastcallArgs& call) {
  return frame::run_frame(
      KRON, call,
      [](const numpy_bridge::NumpyView<double, 2>& a, const numpy_bridge::NumpyView<double, 2>& b)
          -> PyResult<PyObject*> {
        auto shape = la::products::kronecker::output_shape(a.view(), b.view());
        if (!shape) return frame::fail(frame::PyErr::value_error(shape.error().display()));
        auto out = numpy_bridge::output_array<double, 2>(*shape);
        if (!out) return frame::fail(std::move(out.error()));
        frame::allow_threads([&] { la::products::kronecker::fill(a.view(), b.view(), out->as_slice()); });
        return numpy_bridge::into_py(std::move(*out));
      },
      frame::ArrayArg<double, 2>{"a"}, frame::ArrayArg<double, 2>{"b"});
}

PyResult<PyObject*> trace_body(const FastcallArgs& call) {
  return matrix_entry<TRACE>(call, [](const ArrayView<double, 2>& a) { return la::products::trace(a); });
}

}  // namespace

SORN_PY_ENTRY(cholesky_py, cholesky_body)
SORN_PY_ENTRY(cholesky_solve_py, cholesky_solve_body)
SORN_PY_ENTRY(cholesky_inv_py, cholesky_inv_body)
SORN_PY_ENTRY(bunch_kaufman_py, bunch_kaufman_body)
SORN_PY_ENTRY(udu_py, udu_body)
SORN_PY_ENTRY(norm_py, norm_body)
SORN_PY_ENTRY(kron_py, kron_body)
SORN_PY_ENTRY(trace_py, trace_body)

}  // namespace sorn_python::linalg
