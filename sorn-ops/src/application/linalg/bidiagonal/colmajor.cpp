// The two diagonals of the bidiagonal form on a column-major copy (see
// bidiagonal.hpp).
//
// The one idea: with columns contiguous, the left reflector works in place on
// one column, and each of the two trailing updates is one strided
// matrix-vector product (a row of the product per trailing column) followed
// by one row-batched AXPY, so the whole reduction runs through SIMD kernels
// and no orthogonal factor is ever formed.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>

#include "sorn/domain/layout/kernels.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/bidiagonal/bidiagonal.hpp"
#include "products.hpp"
#include "sorn_ops/application/linalg/scaling/norm_ratio.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::bidiagonal {

namespace {

using Kernels = domain::scalar::Scalar<double>;

// ---- the column-major copy ----------------------------------------------------------

// cm[j*m + i] = A[i, j].
std::vector<double> column_major_copy(const sorn::ArrayView<double, 2>& a, std::size_t m, std::size_t n) {
  std::vector<double> cm(m * n);
  if (auto block = a.c_contiguous_slice()) {
    const double* src = block->data();
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < n; ++j) cm[j * m + i] = src[i * n + j];
    }
    return cm;
  }
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      auto value = a.get(i, j);
      if (!value) sorn_base::fatal("invariant: a validated view reads inside its storage");
      cm[j * m + i] = *value;
    }
  }
  return cm;
}

}  // namespace

// ---- larfg -----------------------------------------------------------------------------

std::pair<double, double> larfg(std::span<double> x, double lo, double hi) {
  const std::size_t p = x.size();
  if (p == 0) return {0.0, 0.0};
  if (p == 1) return {0.0, x[0]};
  double a = 0.0;
  for (double v : x) a = std::fmax(a, std::fabs(v));  // fmax ignores NaN
  int s = 0;
  if (a != 0.0 && std::isfinite(a) && (a < lo || a > hi)) s = common::exponent_of(a);
  // Scaling by 2^0 is the identity: the common case skips it.
  double q = 0.0;
  for (std::size_t i = 1; i < p; ++i) {
    const double xs = s == 0 ? x[i] : common::scale_pow2(x[i], -s);
    q += xs * xs;
  }
  if (q == 0.0) return {0.0, x[0]};
  const double alpha = s == 0 ? x[0] : common::scale_pow2(x[0], -s);
  const double r = std::sqrt(alpha * alpha + q);
  // beta opposes alpha, so alpha - beta adds magnitudes.
  const double beta_s = alpha <= 0.0 ? r : -r;
  const double c = 1.0 / (alpha - beta_s);
  for (std::size_t i = 1; i < p; ++i) x[i] = (s == 0 ? x[i] : common::scale_pow2(x[i], -s)) * c;
  const double tau = (beta_s - alpha) / beta_s;
  const double beta = s == 0 ? beta_s : common::scale_pow2(beta_s, s);
  x[0] = beta;
  return {tau, beta};
}

// ---- the reduction ------------------------------------------------------------------------

Result<std::pair<std::vector<double>, std::vector<double>>> bidiagonal_diag_colmajor(
    const sorn::ArrayView<double, 2>& a) {
  const std::size_t m = a.shape()[0];
  const std::size_t n = a.shape()[1];
  if (m < n) {
    const std::array<std::uint64_t, 2> lhs{m, n};
    const std::array<std::uint64_t, 2> rhs{n, n};
    return sorn::domain::error::fail(sorn::SornError::shape_mismatch(lhs, rhs));
  }
  std::vector<double> cm = column_major_copy(a, m, n);
  const auto& mc = common::machine();
  const double lo = (1.0 + mc.eps) * std::sqrt(mc.safmin);
  // Room for the sum of m squares below the overflow threshold.
  const double hi = (1.0 - mc.eps) * std::sqrt(common::scale_pow2(mc.fmax, -scaling::ceil_log2(std::max<std::size_t>(m, 1))));
  std::vector<double> d(n, 0.0), e(n, 0.0);
  std::vector<double> v(m, 0.0), w(n, 0.0), u(n, 0.0), y(m, 0.0), coef(n, 0.0);
  const std::size_t len = cm.size();
  for (std::size_t k = 0; k < n; ++k) {
    // Left reflector, in place on column k from the diagonal down.
    double* col = cm.data() + k * m + k;
    const auto [tau_q, beta_q] = larfg(std::span<double>(col, m - k), lo, hi);
    d[k] = beta_q;
    v[0] = 1.0;
    for (std::size_t i = 1; i < m - k; ++i) v[i] = col[i];
    const std::size_t trailing = n - k - 1;
    if (tau_q != 0.0 && trailing > 0) {
      // w = (trailing columns)^T v, then each trailing column -= tau w_j v.
      const std::size_t start = (k + 1) * m + k;
      std::fill(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(trailing), 0.0);
      products::gemv_plain({cm.data() + start, len - start, v.data(), m - k, w.data(), trailing, trailing, m - k, m});
      for (std::size_t j = 0; j < trailing; ++j) w[j] = 0.0 - w[j] * tau_q;
      Kernels::axpy_rows(std::span<const double>(w.data(), trailing), std::span<const double>(v.data(), m - k),
                         std::span<double>(cm.data() + start, len - start), m, trailing, m - k);
    }
    if (trailing == 0) continue;
    // Right reflector on row k right of the diagonal, gathered across columns.
    for (std::size_t j = 0; j < trailing; ++j) u[j] = cm[(k + 1 + j) * m + k];
    const auto [tau_p, beta_p] = larfg(std::span<double>(u.data(), trailing), lo, hi);
    e[k] = beta_p;
    u[0] = 1.0;
    const std::size_t below = m - k - 1;
    if (tau_p != 0.0 && below > 0) {
      // y = (rows below k of the trailing columns) u, then column j -= tau u_j y.
      const std::size_t start = (k + 1) * m + k + 1;
      std::fill(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(below), 0.0);
      products::gemv_transposed({cm.data() + start, len - start, u.data(), trailing, y.data(), below, trailing, below, m});
      for (std::size_t j = 0; j < trailing; ++j) coef[j] = 0.0 - u[j] * tau_p;
      Kernels::axpy_rows(std::span<const double>(coef.data(), trailing), std::span<const double>(y.data(), below),
                         std::span<double>(cm.data() + start, len - start), m, trailing, below);
    }
  }
  return std::pair{std::move(d), std::move(e)};
}

}  // namespace sorn_ops::application::linalg::bidiagonal
