// LU with complete pivoting and its factor accessors (see decompose.hpp).
#include "sorn_ops/application/linalg/full_piv_lu/decompose.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "sorn_ops/application/linalg/lu/decompose.hpp"

namespace sorn_ops::application::linalg::full_piv_lu {

namespace {

using sorn::domain::error::fail;

struct Pivot {
  std::size_t row, col;
  double magnitude;
};

// The first maximum of |a_ij| over rows and columns k .. n-1 in row-major
// order: a later entry wins only when strictly larger. A row is searched for
// its position only when its maximum beats the best so far, and then its
// first entry of that magnitude is the one a row-major scan would keep.
Pivot find_pivot(const common::Matrix& a, std::size_t k) {
  Pivot best{k, k, std::fabs(a.at(k, k))};
  const std::size_t len = a.cols - k;
  for (std::size_t i = k; i < a.rows; ++i) {
    const double* row = a.row(i) + k;
    const double m = common::largest_magnitude(row, len);
    if (!(m > best.magnitude)) continue;
    std::size_t j = 0;
    while (std::fabs(row[j]) != m) ++j;
    best = {i, k + j, m};
  }
  return best;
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
  std::vector<double> alphas;
  std::size_t rank = 0;
  for (std::size_t k = 0; k < n; ++k, rank = k) {
    const Pivot p = find_pivot(a, k);
    // Also stops a zero matrix at once (threshold 0, magnitude 0).
    if (p.magnitude <= threshold) break;
    if (p.row != k) {
      std::swap_ranges(a.row(k), a.row(k) + n, a.row(p.row));
      std::swap(row_perm[k], row_perm[p.row]);
    }
    if (p.col != k) {
      swap_columns(a, k, p.col);
      std::swap(col_perm[k], col_perm[p.col]);
    }
    lu::eliminate_below(a, k, alphas);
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
