// LU factorization with partial (row) pivoting, P A = L U, the solves with
// its factors, and the inverse computed column by column from one
// factorization.
//
// The one idea: the elimination is right-looking on a private row-major
// copy, and every entry is one fused multiply-add chain over the steps in
// ascending order. Larger matrices run it recursively over halves of the
// columns, whose trailing updates are `tiled_gemm` products continuing the
// same chains, so the factors are the same bits as in the unblocked form. The
// pivot is the first row of strictly largest magnitude, and only an exactly
// zero pivot column is an error: no tolerance, subnormal pivots included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::lu {

using sorn::domain::error::Result;

struct LuDecomposition {
  // Row-major n x n: the multipliers of the unit lower factor L strictly
  // below the diagonal (the unit diagonal is not stored), U on and above it.
  sorn::Array<double, 2> factors;
  // Row i of P A is row perm[i] of A.
  std::vector<std::size_t> perm;
  // +1 or -1: the parity of the row exchanges.
  std::int8_t sign = 1;

  std::size_t order() const noexcept { return perm.size(); }

  // x holds the right-hand side already permuted (x[i] = rhs[perm[i]]) and
  // becomes the solution of A x = rhs. x must hold exactly order() values.
  void solve_in_place(std::span<double> x) const;

  // The solution of A x = b for a 1-D b of any stride. Error: `ShapeMismatch`
  // lhs [len(b)], rhs [n] when the lengths differ.
  Result<sorn::Array<double, 1>> solve(const sorn::ArrayView<double, 1>& b) const;
};

// Errors, in this order: `ShapeMismatch` lhs [rows, cols], rhs [rows, rows];
// `StorageError` "LU input contains a non-finite value"; `StorageError` "LU
// pivot column {k} is exactly zero: matrix is singular". The view is only read.
Result<LuDecomposition> lu_decompose(const sorn::ArrayView<double, 2>& a);

// lu_decompose with the columns halved recursively down to panels of at
// most `block` columns (0: the unblocked row sweeps). Every block size yields the same factors, permutation and
// sign bit for bit, and the same errors.
Result<LuDecomposition> lu_decompose_blocked(const sorn::ArrayView<double, 2>& a, std::size_t block);

// One right-looking elimination step below the pivot (k, k) of the square
// working matrix: the multipliers l_i = a_ik / a_kk replace column k below
// the pivot, and every trailing row i > k becomes row_i - l_i * pivot_row
// over columns k+1 .. n-1 (one fused multiply-add per entry, zero
// multipliers included), in one row-AXPY sweep. `alphas` is scratch.
void eliminate_below(common::Matrix& a, std::size_t k, std::vector<double>& alphas);

// The inverse as a fresh row-major n x n array (0 x 0 for an empty input),
// or exactly the errors of lu_decompose. A numerically singular matrix whose
// pivots are all non-zero is inverted without error.
Result<sorn::Array<double, 2>> inv(const sorn::ArrayView<double, 2>& a);

// inv with its substitutions in blocks of `block` rows (0: unblocked). Every
// block size yields the same bits and the same errors.
Result<sorn::Array<double, 2>> inv_blocked(const sorn::ArrayView<double, 2>& a, std::size_t block);

}  // namespace sorn_ops::application::linalg::lu
