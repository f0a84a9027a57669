// Column-pivoted QR (see decompose.hpp).
#include "sorn_ops/application/linalg/col_piv_qr/decompose.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>

#include "sorn_ops/application/linalg/householder/reflector.hpp"
#include "sorn_ops/application/linalg/scaling/gate.hpp"

namespace sorn_ops::application::linalg::col_piv_qr {

namespace {

using sorn::domain::error::fail;

// Column sums of squares over rows `first` .. m-1, accumulated row by row
// (each column's sum still runs in increasing row order).
void column_squares(const common::Matrix& a, std::size_t first, std::size_t c0, std::vector<double>& s) {
  s.assign(a.cols - c0, 0.0);
  for (std::size_t i = first; i < a.rows; ++i) {
    const double* row = a.row(i) + c0;
    for (std::size_t c = 0; c < s.size(); ++c) s[c] += row[c] * row[c];
  }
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
    for (std::size_t i = 0; i < m; ++i) householder::apply_right(*h, std::span<double>(q.row(i) + j, m - j));
  }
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
