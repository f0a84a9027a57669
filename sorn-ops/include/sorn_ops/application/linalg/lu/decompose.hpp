// LU factorization with partial (row) pivoting, P A = L U, the solves with
// its factors, and the inverse computed column by column from one
// factorization.
//
// The one idea: the elimination is right-looking on a private row-major
// copy, and every entry is one fused multiply-add chain over the steps in
// ascending order. Larger matrices run it recursively over halves of the
// columns, whose trailing updates are register-tiled products (every element
// one chain over their terms in ascending order from its previous value)
// continuing the same chains, so the factors are the same bits as in the
// unblocked form. The
// pivot is the first row of strictly largest magnitude, and only an exactly
// zero pivot column is an error: no tolerance, subnormal pivots included.
//
// The routines followed: the elimination is LAPACK's dgetf2 (right-looking,
// partial pivoting) and, from order 128, its recursive form dgetrf2 (Toledo,
// "Locality of reference in LU decomposition with partial pivoting", 1997);
// the solve is dgetrs with two triangular substitutions; the inverse solves
// A X = I for all columns at once (dgesv with the identity) rather than
// dgetri's inv(U) route. Departures, each deliberate:
// - row-major, and every entry one fused chain over the steps in ascending
//   order (LAPACK's blocked products promise no order), so the blocked and
//   the unblocked forms give the same bits;
// - each multiplier is a_ik / a_kk (dgetf2 multiplies by the reciprocal);
// - the recursion stops at panels of 16 columns, factored on a column-major
//   copy with each pivot column's update fused with its maximum; a panel's
//   row exchanges reach the other columns once it is done (dlaswp), in
//   column strips;
// - with workers, from order 640 the blocked steps run as a look-ahead
//   schedule (the next panel factored on one thread while the others finish
//   the current step's update), each item a fixed computation, so the bits
//   do not depend on the thread count or on who runs what;
// - the first exactly zero pivot column stops the factorization and is
//   reported (`SingularPivot`), where dgetrf records it in info and goes on;
// - the substitutions of a single right-hand side are dot products along
//   rows of the factor (dtrsv walks columns in the column-major layout).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::lu {

using sorn::domain::error::Result;
using sorn::domain::error::SornError;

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

// The elimination's one numerical outcome that is not a factorization: the
// first pivot column k (0-based) whose candidates are all exactly zero. The
// determinant reads it as 0; every other caller reports `error()`.
struct SingularPivot {
  std::size_t column = 0;

  // `StorageError` "LU pivot column {column} is exactly zero: matrix is singular".
  SornError error() const;
};

// The factors, or the singular pivot that stopped the elimination.
using Factorization = std::variant<LuDecomposition, SingularPivot>;

// Errors of the input, in this order: `ShapeMismatch` lhs [rows, cols], rhs
// [rows, rows]; `StorageError` "LU input contains a non-finite value". A
// finite square matrix always factors or yields its `SingularPivot`. The
// view is only read.
Result<Factorization> lu_factor(const sorn::ArrayView<double, 2>& a);

// lu_factor with the columns halved recursively down to panels of at most
// `block` columns (0: the unblocked row sweeps). Every block size yields the
// same factors, permutation and sign bit for bit, and the same outcomes.
Result<Factorization> lu_factor_blocked(const sorn::ArrayView<double, 2>& a, std::size_t block);

// lu_factor on the look-ahead schedule: column blocks of `panel` columns,
// each panel factored while the other participants finish the previous step,
// run by `participants` threads of the executor (1: on the caller alone).
// The same factors, permutation, sign and outcomes as lu_factor, bit for
// bit, for every panel width and participant count.
Result<Factorization> lu_factor_lookahead(const sorn::ArrayView<double, 2>& a, std::size_t panel,
                                          std::size_t participants);

// lu_factor with a singular pivot turned into its error: the errors, in this
// order, `ShapeMismatch`, the non-finite `StorageError`, and `StorageError`
// "LU pivot column {k} is exactly zero: matrix is singular".
Result<LuDecomposition> lu_decompose(const sorn::ArrayView<double, 2>& a);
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

// The inverse from a factorization already made: inv's bits, without its
// errors (a factorization has non-zero pivots).
Result<sorn::Array<double, 2>> inverse_of(const LuDecomposition& lu);

}  // namespace sorn_ops::application::linalg::lu
