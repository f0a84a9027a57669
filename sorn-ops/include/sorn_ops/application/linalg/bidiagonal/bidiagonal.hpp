// Reduction of a tall real matrix (m >= n) to upper bidiagonal form,
// A = U B V^T, by Golub-Kahan Householder reflections from the left (zeroing
// a column below the diagonal) and the right (zeroing a row right of the
// superdiagonal), in three forms:
//
//   bidiagonalize            U (m x m), B (m x n) and V (n x n) in full;
//   bidiagonalize_thin       the diagonals of B with the first n columns of
//                            U and all of V, both transposed, for the SVD;
//   bidiagonal_diag_colmajor the two diagonals only, on a column-major copy
//                            with matrix-vector products (colmajor.cpp).
//
// The one idea: every reflection updates a whole block in two kernel calls, a
// strided matrix-vector product that forms the dot products of all rows with
// the reflection vector and a row-batched AXPY that subtracts the multiples;
// from order 192 on the column-major reductions go in panels of 32 steps
// whose updates reach the trailing block as one matrix product; and the
// factors are never updated reflector by reflector: the reflections are
// recorded and applied to U and V in batches over blocks of rows, or from
// order 64 on as block reflectors.
//
// Classical routine: Golub and Kahan's bidiagonalization; the panels follow
// LAPACK's xGEBRD/xLABRD (a panel's left and right updates gathered as
// U Y^T + X V^T and applied as one product). Departures: the reflections of
// the full forms are this library's power-of-two-scaled ones rather than
// xLARFG's; the panel form reorders the sums of the trailing updates
// against the one-step form (last bits); the large matrix-vector products
// of a panel step are split over the executor, which changes no bit.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn/infrastructure/storage/vec.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::bidiagonal {

using sorn::domain::error::Result;

struct BidiagonalDecomposition {
  sorn::Array<double, 2> u;  // m x m, orthogonal
  sorn::Array<double, 2> b;  // m x n, zero outside the diagonal and superdiagonal
  sorn::Array<double, 2> v;  // n x n, orthogonal
};

// A = U B V^T. B carries the signs the reflections leave. Errors:
// `ShapeMismatch` (lhs [m, n], rhs [n, n]) when m < n, `StorageError`
// "bidiagonalization input contains a non-finite value", and `Overflow`
// "bidiagonal entry exceeds the scalar range" when finite input drives the
// reduction past the largest double.
Result<BidiagonalDecomposition> bidiagonalize(const sorn::ArrayView<double, 2>& a);

// The SVD's form: d (n values), e (n values, e[n-1] = 0), ut = the first n
// columns of U as rows (n x m) and vt = V^T (n x n). The m x m U is never
// formed, so a tall input costs O(m n) memory. Same errors as bidiagonalize.
struct ThinBidiagonal {
  std::vector<double> d;
  std::vector<double> e;
  common::Matrix ut;
  common::Matrix vt;
};
Result<ThinBidiagonal> bidiagonalize_thin(const sorn::ArrayView<double, 2>& a);

// Whether bidiagonalize and bidiagonalize_thin reduce an m x n matrix on a
// column-major copy (the reduction of bidiagonal_diag_colmajor, recording
// its reflections) rather than row by row: from order 192 on, and for
// matrices with at least twice as many rows as columns. The two reductions
// take the same reflections with their sums in another order; both forms
// take the same one for a given shape.
bool reduces_on_column_major_copy(std::size_t m, std::size_t n);

// ---- recorded reflections ----------------------------------------------------------

// Reflections H_i = I - tau_i v_i v_i^T of a space of dimension `dim`; v_i is
// zero before position first(i) and stored from there on only.
struct ReflectorSet {
  struct Entry {
    std::size_t offset = 0;  // of v_i in `values`
    std::size_t first = 0;   // the first position v_i acts on
    double tau = 0.0;
  };
  std::size_t dim = 0;
  // An owned array's buffer, recycled between calls (n²/2 values each side).
  sorn::VecStorage<double> values;
  std::vector<Entry> entries;

  std::size_t count() const noexcept { return entries.size(); }
  void reserve(std::size_t reflections, std::size_t entry_count);
  void push(std::size_t first_position, std::span<const double> v, double tau_value);
  std::size_t first(std::size_t i) const noexcept { return entries[i].first; }
  double tau(std::size_t i) const noexcept { return entries[i].tau; }
  std::span<const double> vector(std::size_t i) const noexcept {
    return {values.data() + entries[i].offset, dim - entries[i].first};
  }
};

// M (rows x dim, row-major) becomes M H_begin H_begin+1 ... H_end-1: every row
// takes its dot product with each reflection vector and the matching AXPY,
// a block of rows at a time (one matrix-vector product and one row-batched
// AXPY per reflection and block) so the block stays in cache across the batch.
void apply_reflectors_right(const ReflectorSet& set, std::size_t begin, std::size_t end, common::Matrix& m);

// The first `rows` rows of H_0 H_1 ... H_count-1 transposed, that is rows of
// H_count-1 ... H_0 (each H is symmetric): row r starts as e_r and only
// reflections with first <= r change it, taken last to first.
// From order 64 on it is leading_rows_blocked.
common::Matrix leading_rows_of_transposed_product(const ReflectorSet& set, std::size_t rows);
// The same rows formed from groups of 32 reflections, each applied as one
// block reflector (three matrix products, on the executor for large orders).
common::Matrix leading_rows_blocked(const ReflectorSet& set, std::size_t rows);

// The reduction of `bidiagonalize` (the scaled reflectors of householder/,
// the same signs) run on a column-major copy of the m x n (m >= n) matrix
// in panels, as bidiagonal_diag_colmajor runs its own: d, e (e[n-1] = 0) and
// the reflections in order, H_k on rows k .. and G_k on columns k+1 ...
struct RecordedReduction {
  std::vector<double> d;
  std::vector<double> e;
  ReflectorSet left;
  ReflectorSet right;
};
RecordedReduction reduce_recorded_colmajor(const common::Matrix& a);

// ---- the two diagonals only -------------------------------------------------------------

// (tau, beta) of the reflector I - tau v v^T, v = (1, x[1..]), mapping x onto
// (beta, 0, ...); x[0] becomes beta and x[1..] the tail of v. Inputs outside
// [lo, hi] are scaled by a power of two before squaring.
std::pair<double, double> larfg(std::span<double> x, double lo, double hi);

// d and e (n values each, e[n-1] = 0) of a bidiagonal B orthogonally
// equivalent to A, signs as the reflections leave them. `ShapeMismatch`
// (lhs [m, n], rhs [n, n]) when m < n. The input must be finite.
Result<std::pair<std::vector<double>, std::vector<double>>> bidiagonal_diag_colmajor(
    const sorn::ArrayView<double, 2>& a);

}  // namespace sorn_ops::application::linalg::bidiagonal
