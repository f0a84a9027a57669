// Entries of the spectral functions: `hessenberg` and `schur` (tuples
// (Q, H) and (Q, T)), `eigenvalues` (a complex128 vector), `symmetric_eigen`
// (the tuple (w, V)) and `matexp`.
//
// Each computation runs with the interpreter lock released and returns owned
// results; the row-major result buffers, the complex eigenvalue vector
// included, reach NumPy without a copy.
#include <array>
#include <complex>
#include <string_view>
#include <tuple>

#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/linalg/eigen/jacobi.hpp"
#include "sorn_ops/application/linalg/hessenberg/hessenberg.hpp"
#include "sorn_ops/application/linalg/matrix_function/exponential.hpp"
#include "sorn_ops/application/linalg/schur/schur.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/linalg/entries.hpp"
#include "sorn_python/linalg/frame.hpp"

namespace sorn_python::linalg {

namespace {

namespace hessenberg = sorn_ops::application::linalg::hessenberg;
namespace schur = sorn_ops::application::linalg::schur;
namespace eigen = sorn_ops::application::linalg::eigen;
namespace exponential = sorn_ops::application::linalg::matrix_function::exponential;
using frame::FastcallArgs;
using frame::FunctionDescription;
using frame::PyResult;
using sorn::domain::error::fail;
using sorn::domain::error::Result;

constexpr FunctionDescription HESSENBERG{"hessenberg", A, 1};
constexpr FunctionDescription SCHUR{"schur", A, 1};
constexpr FunctionDescription EIGENVALUES{"eigenvalues", A, 1};
constexpr FunctionDescription SYMMETRIC_EIGEN{"symmetric_eigen", A, 1};
constexpr FunctionDescription MATEXP{"matexp", A, 1};

using MatrixPair = std::tuple<sorn::Array<double, 2>, sorn::Array<double, 2>>;
using EigenPairs = std::tuple<sorn::Array<double, 1>, sorn::Array<double, 2>>;

Result<MatrixPair> hessenberg_factors(const sorn::ArrayView<double, 2>& a) {
  auto d = hessenberg::hessenberg(a);
  if (!d) return fail(std::move(d).error());
  return MatrixPair{std::move(d->q), std::move(d->h)};
}

Result<MatrixPair> schur_factors(const sorn::ArrayView<double, 2>& a) {
  auto d = schur::schur_decompose(a);
  if (!d) return fail(std::move(d).error());
  return MatrixPair{std::move(d->q), std::move(d->t)};
}

Result<EigenPairs> symmetric_eigenpairs(const sorn::ArrayView<double, 2>& a) {
  auto d = eigen::symmetric_eigen_jacobi_with_tolerance(a);
  if (!d) return fail(std::move(d).error());
  return EigenPairs{std::move(d->values), std::move(d->vectors)};
}

PyResult<PyObject*> hessenberg_body(const FastcallArgs& call) {
  return matrix_entry<HESSENBERG>(call, hessenberg_factors);
}
PyResult<PyObject*> schur_body(const FastcallArgs& call) { return matrix_entry<SCHUR>(call, schur_factors); }
PyResult<PyObject*> eigenvalues_body(const FastcallArgs& call) {
  return matrix_entry<EIGENVALUES>(call, [](const sorn::ArrayView<double, 2>& a) { return schur::real_eigenvalues(a); });
}
PyResult<PyObject*> symmetric_eigen_body(const FastcallArgs& call) {
  return matrix_entry<SYMMETRIC_EIGEN>(call, symmetric_eigenpairs);
}

PyResult<PyObject*> matexp_body(const FastcallArgs& call) {
  return matrix_entry<MATEXP>(call, [](const sorn::ArrayView<double, 2>& a) { return exponential::matexp(a); });
}

}  // namespace

SORN_PY_ENTRY(hessenberg_py, hessenberg_body)
SORN_PY_ENTRY(schur_py, schur_body)
SORN_PY_ENTRY(eigenvalues_py, eigenvalues_body)
SORN_PY_ENTRY(symmetric_eigen_py, symmetric_eigen_body)
SORN_PY_ENTRY(matexp_py, matexp_body)

}  // namespace sorn_python::linalg
