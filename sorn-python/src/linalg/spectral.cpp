// Entries of the spectral functions: `hessenberg` and `schur` (tuples
// (Q, H) and (Q, T)), `eigenvalues` (a complex128 vector), `symmetric_eigen`
// (the tuple (w, V)) and `matexp`.
//
// Each computation runs with the interpreter lock released and returns owned
// results; the row-major result buffers, the complex eigenvalue vector
// included, reach NumPy without a copy.
#include <complex>
#include <tuple>

#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/linalg/eigen/jacobi.hpp"
#include "sorn_ops/application/linalg/hessenberg/hessenberg.hpp"
#include "sorn_ops/application/linalg/matrix_function/exponential.hpp"
#include "sorn_ops/application/linalg/schur/schur.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/linalg/frame.hpp"
#include "sorn_python/module/functions.hpp"

namespace sorn_python::linalg {

namespace {

namespace hessenberg = sorn_ops::application::linalg::hessenberg;
namespace schur = sorn_ops::application::linalg::schur;
namespace eigen = sorn_ops::application::linalg::eigen;
namespace exponential = sorn_ops::application::linalg::matrix_function::exponential;
using frame::FastcallArgs;
using frame::PyResult;
using sorn::domain::error::fail;
using sorn::domain::error::Result;


using MatrixPair = std::tuple<sorn::Array<double, 2>, sorn::Array<double, 2>>;
using EigenPairs = std::tuple<sorn::Array<double, 1>, sorn::Array<double, 2>>;

// Runs as the computation inside `matrix_entry`, with the interpreter lock released, so it must
// not touch Python objects. A failure is passed on as a library error, not raised here.
Result<MatrixPair> hessenberg_factors(const sorn::ArrayView<double, 2>& a) {
  auto d = hessenberg::hessenberg(a);
  if (!d) return fail(std::move(d).error());
  // The order of the tuple is the order Python sees, Q before H. Moving the factors hands over
  // their storage instead of copying the elements.
  return MatrixPair{std::move(d->q), std::move(d->h)};
}

// Works like `hessenberg_factors`: on failure the error is moved on and no partial pair is
// returned; on success Q comes before T.
Result<MatrixPair> schur_factors(const sorn::ArrayView<double, 2>& a) {
  auto d = schur::schur_decompose(a);
  if (!d) return fail(std::move(d).error());
  return MatrixPair{std::move(d->q), std::move(d->t)};
}

// The eigenvalues go first and the eigenvectors second, which gives Python (w, V); the two have
// different ranks, so this needs its own tuple type rather than `MatrixPair`.
Result<EigenPairs> symmetric_eigenpairs(const sorn::ArrayView<double, 2>& a) {
  auto d = eigen::symmetric_eigen_jacobi_with_tolerance(a);
  if (!d) return fail(std::move(d).error());
  return EigenPairs{std::move(d->values), std::move(d->vectors)};
}

// The description is a template argument and the computation an ordinary one, so each body only
// pairs the two and leaves the handling of the call to `matrix_entry`.
PyResult<PyObject*> hessenberg_body(const FastcallArgs& call) {
  return matrix_entry<hessenberg_description>(call, hessenberg_factors);
}
PyResult<PyObject*> schur_body(const FastcallArgs& call) { return matrix_entry<schur_description>(call, schur_factors); }
// No tuple has to be built here, so the lambda returns the library's result, value or error,
// unchanged.
PyResult<PyObject*> eigenvalues_body(const FastcallArgs& call) {
  return matrix_entry<eigenvalues_description>(call, [](const sorn::ArrayView<double, 2>& a) { return schur::real_eigenvalues(a); });
}
PyResult<PyObject*> symmetric_eigen_body(const FastcallArgs& call) {
  return matrix_entry<symmetric_eigen_description>(call, symmetric_eigenpairs);
}

// As with the eigenvalues, the single result needs no repacking and is forwarded as it comes.
PyResult<PyObject*> matexp_body(const FastcallArgs& call) {
  return matrix_entry<matexp_description>(call, [](const sorn::ArrayView<double, 2>& a) { return exponential::matexp(a); });
}

}  // namespace

// Each name listed here has a body above with the same stem, such as `hessenberg_body`; keep the
// two in step when renaming or adding an entry.
SORN_PY_ENTRY(hessenberg)
SORN_PY_ENTRY(schur)
SORN_PY_ENTRY(eigenvalues)
SORN_PY_ENTRY(symmetric_eigen)
SORN_PY_ENTRY(matexp)

}  // namespace sorn_python::linalg
