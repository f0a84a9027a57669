// The recursive blocked form shared by the Cholesky and UDU factorizations:
// a lower factorization over the columns of a row-major square matrix, in
// ascending order, where every entry is one fused multiply-add chain over
// the finished columns.
//
// The one idea: entry (i, j) below the diagonal is a_ij, then
// fma(-l_ik c_k, l_jk, .) for k < j ascending (c_k = 1 for Cholesky, the
// pivot d_k for UDU, applied to the multiplier once), then divided by the
// column's pivot; the diagonal is the same chain on a_jj, which the
// factorization turns into its pivot (Cholesky: the square root; UDU: the
// entry itself). This is the order a product through `tiled_gemm` keeps, so
// the columns are halved recursively: the left half is factored, its steps
// reach the right half's rows through products in strips down from the
// diagonal, then the right half is factored. Panels of at most `leaf`
// columns run the steps themselves on a column-major copy. Every leaf size
// gives the same bits.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::common {

// What differs between the factorizations.
struct LowerSteps {
  // Multipliers are scaled by their column's pivot in the updates (UDU).
  bool scale_by_pivot;
  // The pivot of column `column` from its updated diagonal entry, or nothing
  // to stop the factorization there (a failed or out-of-range pivot; the
  // callback records why).
  std::optional<double> (*pivot)(void* context, double diagonal, std::size_t column);
  void* context;
};

// Factors the lower triangle of `m` in place. The strict upper triangle
// receives leftovers of the products, only within LOWER_UPDATE_SPILL
// (common/product.hpp) columns of the diagonal, and is the caller's to
// clear. False when `steps.pivot` stopped it.
bool factor_lower_blocked(Matrix& m, std::size_t leaf, const LowerSteps& steps, const char* what);

}  // namespace sorn_ops::application::linalg::common
