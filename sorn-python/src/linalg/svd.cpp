// Entries of the singular value decomposition and its first stage: `svd`
// (U, s, Vt), `singular_values` (s alone) and `bidiagonalize` (U, B, V).
//
// All three compute with the interpreter lock released, the forming of every
// result matrix included, and hand their row-major results to NumPy without
// a copy.
#include <tuple>

#include "sorn_ops/application/linalg/bidiagonal/bidiagonal.hpp"
#include "sorn_ops/application/linalg/svd/svd.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/linalg/frame.hpp"
#include "sorn_python/module/functions.hpp"

namespace sorn_python::linalg {

namespace {

namespace bidiagonal = sorn_ops::application::linalg::bidiagonal;
namespace svd = sorn_ops::application::linalg::svd;
using frame::FastcallArgs;
using frame::PyResult;
using sorn::domain::error::fail;
using sorn::domain::error::Result;


using Triple = std::tuple<sorn::Array<double, 2>, sorn::VecStorage<double>, sorn::Array<double, 2>>;
using Factors = std::tuple<sorn::Array<double, 2>, sorn::Array<double, 2>, sorn::Array<double, 2>>;

Result<Triple> svd_result(const sorn::ArrayView<double, 2>& a) {
  auto f = svd::svd(a);
  if (!f) return fail(std::move(f).error());
  return Triple{std::move(f->u), std::move(f->s), std::move(f->vt)};
}

Result<Factors> bidiagonal_result(const sorn::ArrayView<double, 2>& a) {
  auto f = bidiagonal::bidiagonalize(a);
  if (!f) return fail(std::move(f).error());
  return Factors{std::move(f->u), std::move(f->b), std::move(f->v)};
}

PyResult<PyObject*> svd_body(const FastcallArgs& call) { return matrix_entry<svd_description>(call, svd_result); }
PyResult<PyObject*> singular_values_body(const FastcallArgs& call) {
  return matrix_entry<singular_values_description>(call, [](const sorn::ArrayView<double, 2>& a) { return svd::singular_values(a); });
}
PyResult<PyObject*> bidiagonalize_body(const FastcallArgs& call) {
  return matrix_entry<bidiagonalize_description>(call, bidiagonal_result);
}

}  // namespace

SORN_PY_ENTRY(svd)
SORN_PY_ENTRY(singular_values)
SORN_PY_ENTRY(bidiagonalize)

}  // namespace sorn_python::linalg
