// Cholesky factorization A = L Lᵀ of a symmetric positive-definite float64
// matrix, and the solve and inverse built on the factor.
//
// The one idea: only the lower triangle (with the diagonal) defines the
// matrix. The upper triangle is read once, by the finiteness scan, and never
// compared with the lower one, so a non-symmetric input is factored as the
// symmetric matrix its lower triangle describes. A pivot is accepted only
// when it is strictly positive; a NaN pivot (from entries whose products
// overflowed) is rejected like a negative one.
#pragma once

#include <cstddef>
#include <span>

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"

namespace sorn_ops::application::linalg::cholesky {

using sorn::domain::error::Result;

struct CholeskyDecomposition {
  // n x n, row-major, offset 0: L on and below the diagonal (positive
  // diagonal), 0.0 above it.
  sorn::Array<double, 2> l;
  std::size_t n = 0;

  // x holds b on entry and the solution of L Lᵀ x = b on return; x must hold
  // exactly n values.
  void solve_in_place(std::span<double> x) const;
  // The solution of A x = b as a new vector; `ShapeMismatch` [len(b)] vs [n]
  // for a right-hand side of another length, `Overflow` "solution entry
  // exceeds the scalar range" when a finite b has a solution that is not
  // finite (a b with infinities or NaNs passes them through).
  Result<sorn::Array<double, 1>> solve(const sorn::ArrayView<double, 1>& b) const;
  // A⁻¹, column by column from the unit vectors (symmetric only up to
  // rounding: no symmetrisation); `Overflow` "inverse entry exceeds the
  // scalar range" when an entry is not finite.
  Result<sorn::Array<double, 2>> inverse() const;
  // inverse() with the substitutions in blocks of `block` rows, the columns
  // in slabs on the executor (0: the column-by-column solves). Every block
  // size gives the same bits.
  Result<sorn::Array<double, 2>> inverse_blocked(std::size_t block) const;

 private:
  Result<sorn::Array<double, 2>> inverse_by_columns() const;
};

// Errors, in this order: `ShapeMismatch` [rows, cols] vs [rows, rows];
// `StorageError` "Cholesky input contains a non-finite value" (anywhere in
// the matrix); `StorageError` "Cholesky pivot {i} is non-positive: matrix is
// not positive-definite" for the first row whose pivot is not > 0. The view
// is only read.
Result<CholeskyDecomposition> cholesky_decompose(const sorn::ArrayView<double, 2>& a);

// The order from which cholesky_decompose, the solve and the inverse take
// the chain order of cholesky_decompose_blocked; below it they are the
// row-by-row dot products. The row-by-row form makes one call of the dot
// kernel per entry, which costs more than the chains from order 4 or 5 on.
// Interleaved in one process, median per call, row-by-row against chains:
// factor at order 2 0.95 against 1.07 us, 3 even, 4 0.71 against 0.65 us,
// 8 1.26 against 0.98 us, 32 13.2 against 7.3 us, 128 230 against 78 us,
// 159 575 against 160 us; the inverse at 32 67 against 20 us and the solve
// 22 against 13 us.
inline constexpr std::size_t CHAIN_FROM = 5;

// cholesky_decompose with the columns halved recursively down to panels of
// at most `block` columns, each entry one fused multiply-add chain in
// ascending column order (0: the row-by-row dot products). Every block size
// gives the same factor bit for bit, and the same errors.
Result<CholeskyDecomposition> cholesky_decompose_blocked(const sorn::ArrayView<double, 2>& a, std::size_t block);

}  // namespace sorn_ops::application::linalg::cholesky
