// Entries of the dense solvers, eigenvalue routines and matrix functions on
// float64 matrices: `det`, `inv`, `solve`, the Cholesky family,
// `symmetric_eigen`, `norm`, `schur`, `bunch_kaufman`, `matexp`, `kron`,
// `trace`, `hessenberg`, `eigenvalues`, `full_piv_lu` and `udu`.
//
// Each body receives the views (and `ord` of `norm`) after the frame has
// accepted the call. The computations are not wired in yet, so each raises
// NotImplementedError naming itself.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "sorn_python/frame/frame.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/linalg/entries.hpp"
#include "sorn_python/numpy_bridge/into_numpy.hpp"

namespace sorn_python::linalg {

namespace {

using frame::ArrayArg;
using frame::fail;
using frame::FastcallArgs;
using frame::FunctionDescription;
using frame::OptionalStrArg;
using frame::PyResult;
using numpy_bridge::NumpyView;

constexpr std::array<std::string_view, 1> A = {"a"};
constexpr std::array<std::string_view, 2> A_B = {"a", "b"};
constexpr std::array<std::string_view, 2> A_ORD = {"a", "ord"};

constexpr FunctionDescription DET{"det", A, 1};
constexpr FunctionDescription INV{"inv", A, 1};
constexpr FunctionDescription SOLVE{"solve", A_B, 2};
constexpr FunctionDescription CHOLESKY{"cholesky", A, 1};
constexpr FunctionDescription CHOLESKY_SOLVE{"cholesky_solve", A_B, 2};
constexpr FunctionDescription CHOLESKY_INV{"cholesky_inv", A, 1};
constexpr FunctionDescription SYMMETRIC_EIGEN{"symmetric_eigen", A, 1};
constexpr FunctionDescription NORM{"norm", A_ORD, 1};
constexpr FunctionDescription SCHUR{"schur", A, 1};
constexpr FunctionDescription BUNCH_KAUFMAN{"bunch_kaufman", A, 1};
constexpr FunctionDescription MATEXP{"matexp", A, 1};
constexpr FunctionDescription KRON{"kron", A_B, 2};
constexpr FunctionDescription TRACE{"trace", A, 1};
constexpr FunctionDescription HESSENBERG{"hessenberg", A, 1};
constexpr FunctionDescription EIGENVALUES{"eigenvalues", A, 1};
constexpr FunctionDescription FULL_PIV_LU{"full_piv_lu", A, 1};
constexpr FunctionDescription UDU{"udu", A, 1};

// A matrix and a right-hand-side vector (`solve`, `cholesky_solve`).
template <const FunctionDescription& Desc>
PyResult<PyObject*> pending_system_function(const FastcallArgs& call) {
  return frame::run_frame(
      Desc, call,
      [](const NumpyView<double, 2>&, const NumpyView<double, 1>&) -> PyResult<PyObject*> {
        return fail(not_implemented(Desc.func_name));
      },
      ArrayArg<double, 2>{"a"}, ArrayArg<double, 1>{"b"});
}

PyResult<PyObject*> kron_body(const FastcallArgs& call) {
  return frame::run_frame(
      KRON, call,
      [](const NumpyView<double, 2>&, const NumpyView<double, 2>&) -> PyResult<PyObject*> {
        return fail(not_implemented("kron"));
      },
      ArrayArg<double, 2>{"a"}, ArrayArg<double, 2>{"b"});
}

PyResult<PyObject*> norm_body(const FastcallArgs& call) {
  return frame::run_frame(
      NORM, call,
      [](const NumpyView<double, 2>&, const std::optional<std::string>&) -> PyResult<PyObject*> {
        return fail(not_implemented("norm"));
      },
      ArrayArg<double, 2>{"a"}, OptionalStrArg{"ord"});
}

}  // namespace

SORN_PY_ENTRY(cholesky_py, pending_matrix_function<CHOLESKY>)
SORN_PY_ENTRY(cholesky_solve_py, pending_system_function<CHOLESKY_SOLVE>)
SORN_PY_ENTRY(cholesky_inv_py, pending_matrix_function<CHOLESKY_INV>)
SORN_PY_ENTRY(symmetric_eigen_py, pending_matrix_function<SYMMETRIC_EIGEN>)
SORN_PY_ENTRY(norm_py, norm_body)
SORN_PY_ENTRY(schur_py, pending_matrix_function<SCHUR>)
SORN_PY_ENTRY(bunch_kaufman_py, pending_matrix_function<BUNCH_KAUFMAN>)
SORN_PY_ENTRY(matexp_py, pending_matrix_function<MATEXP>)
SORN_PY_ENTRY(kron_py, kron_body)
SORN_PY_ENTRY(trace_py, pending_matrix_function<TRACE>)
SORN_PY_ENTRY(hessenberg_py, pending_matrix_function<HESSENBERG>)
SORN_PY_ENTRY(eigenvalues_py, pending_matrix_function<EIGENVALUES>)
SORN_PY_ENTRY(udu_py, pending_matrix_function<UDU>)

}  // namespace sorn_python::linalg
