// Entries of the functions built on LU factorizations: `det`, `inv`, `solve`
// (partial pivoting) and `full_piv_lu` (complete pivoting).
//
// Each computation runs with the interpreter lock released and returns owned
// results; the row-major result buffers reach NumPy without a copy.
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/linalg/full_piv_lu/decompose.hpp"
#include "sorn_ops/application/linalg/lu/decompose.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/linalg/entries.hpp"
#include "sorn_python/linalg/frame.hpp"

namespace sorn_python::linalg {

namespace {

namespace lu = sorn_ops::application::linalg::lu;
namespace full_piv_lu = sorn_ops::application::linalg::full_piv_lu;
using frame::FastcallArgs;
using frame::FunctionDescription;
using frame::PyResult;
using sorn::domain::error::fail;
using sorn::domain::error::Result;
using sorn::domain::error::SornError;

constexpr FunctionDescription DET{"det", A, 1};
constexpr FunctionDescription INV{"inv", A, 1};
constexpr FunctionDescription SOLVE{"solve", A_B, 2};
constexpr FunctionDescription FULL_PIV_LU{"full_piv_lu", A, 1};

// An exactly zero pivot column means det = 0; any other error is raised.
bool reports_singularity(const SornError& e) {
  const auto* storage = e.get_if<SornError::StorageError>();
  return storage != nullptr && storage->reason.find("singular") != std::string::npos;
}

Result<double> determinant(const sorn::ArrayView<double, 2>& a) {
  auto decomposition = lu::lu_decompose(a);
  if (!decomposition) {
    if (reports_singularity(decomposition.error())) return 0.0;
    return fail(std::move(decomposition).error());
  }
  // No rescaling: the product may overflow or underflow, as the sign says.
  double d = decomposition->sign < 0 ? -1.0 : 1.0;
  for (std::size_t j = 0; j < decomposition->order(); ++j) {
    d = d * sorn::domain::error::expect_ok(decomposition->factors.get(j, j), "diagonal in bounds");
  }
  return d;
}

Result<sorn::Array<double, 1>> solve_system(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 1>& b) {
  // The factorization comes first: a bad `a` is reported even when b's
  // length is wrong as well.
  auto decomposition = lu::lu_decompose(a);
  if (!decomposition) return fail(std::move(decomposition).error());
  return decomposition->solve(b);
}

using FullPivLuResult =
    std::tuple<sorn::Array<double, 2>, sorn::Array<double, 2>, sorn::VecStorage<std::uint64_t>,
               sorn::VecStorage<std::uint64_t>>;

Result<FullPivLuResult> full_piv_lu_factors(const sorn::ArrayView<double, 2>& a) {
  auto decomposition = full_piv_lu::full_piv_lu_decompose(a);
  if (!decomposition) return fail(std::move(decomposition).error());
  // The factors are formed here too, so no numerical work holds the lock.
  return FullPivLuResult{decomposition->l(), decomposition->u(),
                         sorn::VecStorage<std::uint64_t>::from_vector(decomposition->row_perm),
                         sorn::VecStorage<std::uint64_t>::from_vector(decomposition->col_perm)};
}

PyResult<PyObject*> det_body(const FastcallArgs& call) { return matrix_entry<DET>(call, determinant); }
PyResult<PyObject*> inv_body(const FastcallArgs& call) {
  return matrix_entry<INV>(call, [](const sorn::ArrayView<double, 2>& a) { return lu::inv(a); });
}
PyResult<PyObject*> solve_body(const FastcallArgs& call) { return system_entry<SOLVE>(call, solve_system); }
PyResult<PyObject*> full_piv_lu_body(const FastcallArgs& call) {
  return matrix_entry<FULL_PIV_LU>(call, full_piv_lu_factors);
}

}  // namespace

SORN_PY_ENTRY(det_py, det_body)
SORN_PY_ENTRY(inv_py, inv_body)
SORN_PY_ENTRY(solve_py, solve_body)
SORN_PY_ENTRY(full_piv_lu_py, full_piv_lu_body)

}  // namespace sorn_python::linalg
