// LU with complete pivoting and its factor accessors (see decompose.hpp).
#include "sorn_ops/application/linalg/full_piv_lu/decompose.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace sorn_ops::application::linalg::full_piv_lu {

namespace {

using sorn::domain::error::fail;

struct Pivot {
  std::size_t row, col;
  double magnitude;
};

// The first maximum of |a_ij| over rows and columns k .. n-1 in row-major
// order: a later entry wins only when strictly larger. `row_max[i]` holds
// the largest magnitude of row i over columns k .. n-1 (left there by the
// previous elimination step); a row is searched for its position only when
// that maximum beats the best so far, and then its first entry of that
// magnitude is the one a row-major scan would keep.
Pivot find_pivot(const common::Matrix& a, std::size_t k, const std::vector<double>& row_max) {
  Pivot best{k, k, std::fabs(a.at(k, k))};
  for (std::size_t i = k; i < a.rows; ++i) {
    const double m = row_max[i];
    if (!(m > best.magnitude)) continue;
    const double* row = a.row(i) + k;
    std::size_t j = 0;
    while (std::fabs(row[j]) != m) ++j;
    best = {i, k + j, m};
  }
  return best;
}

// The elimination step of column k (the partial-pivoting LU's step: the
// multipliers l_i = a_ik / a_kk, then every trailing entry one fused
// a_ij = fma(-l_i, u_kj, a_ij)), with the next pivot search fused in: each
// row update returns the largest magnitude it wrote, the row's maximum over
// columns k+1 .. n-1.
void eliminate_below(common::Matrix& a, std::size_t k, std::vector<double>& row_max) {
  const std::size_t n = a.rows;
  const double d = a.at(k, k);
  const double* pivot_row = a.row(k) + k + 1;
  for (std::size_t i = k + 1; i < n; ++i) {
    double* row = a.row(i);
    const double l = row[k] / d;
    row[k] = l;
    row_max[i] = common::axpy_largest_magnitude(pivot_row, row + k + 1, n - k - 1, 0.0 - l);
  }
}

void swap_columns(common::Matrix& a, std::size_t c0, std::size_t c1) {
  for (std::size_t i = 0; i < a.rows; ++i) std::swap(a.at(i, c0), a.at(i, c1));
}

}  // namespace

Result<FullPivLuDecomposition> full_piv_lu_decompose(const sorn::ArrayView<double, 2>& view) {
  if (auto square = common::require_square(view); !square) return fail(std::move(square).error());
  common::Matrix a = common::dense_copy(view);
  if (auto finite = common::require_finite(a.span(), "FullPivLU"); !finite) return fail(std::move(finite).error());
  double largest = 0.0;
  for (double v : a.span()) largest = std::max(largest, std::fabs(v));
  const double threshold = 1e-12 * largest;

  const std::size_t n = a.rows;
  std::vector<std::uint64_t> row_perm(n), col_perm(n);
  for (std::size_t i = 0; i < n; ++i) row_perm[i] = col_perm[i] = i;
  std::vector<double> row_max(n);
  for (std::size_t i = 0; i < n; ++i) row_max[i] = common::largest_magnitude(a.row(i), n);
  std::size_t rank = 0;
  for (std::size_t k = 0; k < n; ++k, rank = k) {
    const Pivot p = find_pivot(a, k, row_max);
    // Also stops a zero matrix at once (threshold 0, magnitude 0).
    if (p.magnitude <= threshold) break;
    if (p.row != k) {
      std::swap_ranges(a.row(k), a.row(k) + n, a.row(p.row));
      std::swap(row_perm[k], row_perm[p.row]);
      std::swap(row_max[k], row_max[p.row]);
    }
    if (p.col != k) {
      swap_columns(a, k, p.col);
      std::swap(col_perm[k], col_perm[p.col]);
    }
    eliminate_below(a, k, row_max);
  }
  return FullPivLuDecomposition{std::move(a), std::move(row_perm), std::move(col_perm), n, rank};
}

// After an early stop at rank r the trailing block (rows and columns r ..
// n-1) holds reduced entries, not multipliers: splitting it between L and U
// would add products of two leftovers (up to threshold squared, which for a
// large matrix dwarfs the matrix itself) to L U. So L is the identity there
// and U takes the block whole.
sorn::Array<double, 2> FullPivLuDecomposition::l() const {
  common::Matrix out = common::Matrix::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy(packed.row(i), packed.row(i) + std::min(i, rank), out.row(i));
    out.at(i, i) = 1.0;
  }
  return std::move(out).into_array("L shape matches storage");
}

sorn::Array<double, 2> FullPivLuDecomposition::u() const {
  common::Matrix out = common::Matrix::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = std::min(i, rank);
    std::copy(packed.row(i) + from, packed.row(i) + n, out.row(i) + from);
  }
  return std::move(out).into_array("U shape matches storage");
}

}  // namespace sorn_ops::application::linalg::full_piv_lu
