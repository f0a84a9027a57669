// Column-pivoted QR (see decompose.hpp).
#include "sorn_ops/application/linalg/col_piv_qr/decompose.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <variant>

#include "sorn_ops/application/linalg/householder/deferred.hpp"
#include "sorn_ops/application/linalg/householder/reflector.hpp"
#include "sorn_ops/application/linalg/scaling/gate.hpp"

namespace sorn_ops::application::linalg::col_piv_qr {

namespace {

using sorn::domain::error::fail;

// Column sums of squares over rows `first` .. m-1 for columns c0 .. n-1,
// each column's sum in increasing row order, every product and sum rounded
// on its own: the vector kernel of the active family (columns held in
// registers down the rows), or the packed portable loop; the same bits.
void column_squares(const common::Matrix& a, std::size_t first, std::size_t c0, std::vector<double>& s) {
  const std::size_t width = a.cols - c0;
  s.assign(width, 0.0);
  if (first >= a.rows || width == 0) return;
  common::add_column_squares(a.row(first) + c0, a.rows - first, width, a.cols, s.data());
}

void swap_columns(common::Matrix& a, std::size_t c0, std::size_t c1) {
  for (std::size_t i = 0; i < a.rows; ++i) std::swap(a.at(i, c0), a.at(i, c1));
}

}  // namespace

Result<ColPivQrDecomposition> factor(const sorn::ArrayView<double, 2>& view) {
  common::Matrix a = common::dense_copy(view);
  if (auto finite = common::require_finite(a.span(), "ColPivQR"); !finite) return fail(std::move(finite).error());
  const std::size_t m = a.rows;
  const std::size_t n = a.cols;
  common::Matrix q = common::Matrix::identity(m);
  std::vector<std::uint64_t> perm(n);
  for (std::size_t c = 0; c < n; ++c) perm[c] = c;

  std::vector<double> s;
  double tol = 0.0;
  if (m > 0) {
    column_squares(a, 0, 0, s);
    for (double value : s) tol = std::max(tol, std::sqrt(value));
    tol *= 1e-12;
  }

  // Q is not read until the end: its right products wait in a log and are
  // applied in cache-sized blocks of rows (the same bits as one at a time).
  householder::DeferredRightProducts q_products;
  std::vector<double> column, scratch;
  const std::size_t k = std::min(m, n);
  for (std::size_t j = 0; j < k; ++j) {
    column_squares(a, j, j, s);
    std::size_t p = 0;
    for (std::size_t c = 1; c < s.size(); ++c) {
      if (s[c] > s[p]) p = c;
    }
    if (std::sqrt(s[p]) <= tol) break;
    p += j;
    if (p != j) {
      swap_columns(a, j, p);
      std::swap(perm[j], perm[p]);
    }
    column.resize(m - j);
    for (std::size_t i = j; i < m; ++i) column[i - j] = a.at(i, j);
    const auto h = householder::reflector(column);
    if (!h) continue;
    householder::apply_left(*h, a.span(), n, j, j, n, scratch);
    q_products.push(j, *h);
  }
  q_products.apply(q.span(), m, m);
  for (std::size_t i = 1; i < m; ++i) std::fill(a.row(i), a.row(i) + std::min(i, n), 0.0);
  return ColPivQrDecomposition{std::move(q), std::move(a), std::move(perm), m, n};
}

Result<ColPivQrDecomposition> col_piv_qr(const sorn::ArrayView<double, 2>& view) {
  auto gate = scaling::balanced_col_piv_qr(view);
  if (!gate) return fail(std::move(gate).error());
  auto* scaled = std::get_if<scaling::Scaled>(&*gate);
  if (scaled == nullptr) return factor(view);
  auto d = factor(scaled->matrix.view());
  if (!d) return d;
  if (auto ok = scaling::restore_checked(d->r.span(), scaled->exponent, "R entry exceeds the scalar range"); !ok) {
    return fail(std::move(ok).error());
  }
  return d;
}

}  // namespace sorn_ops::application::linalg::col_piv_qr
