// Householder QR, panel by panel, and the forming of Q and R (see
// decompose.hpp).
#include "sorn_ops/application/linalg/qr/decompose.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sorn_ops/application/linalg/reflector_block/accumulate.hpp"
#include "sorn_ops/application/linalg/scaling/gate.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::qr {

namespace {

using Kernels = domain::scalar::Scalar<double>;
using sorn::domain::error::fail;
using sorn::domain::error::SornError;

constexpr const char* FACTOR_OVERFLOW = "QR factor entry exceeds the scalar range";

// Q is formed from blocks of Q_GROUP reflections, and the panels are
// reduced on a column-major copy, from *_MIN_ROWS rows on when the matrix
// is tall (n <= m / 2), and from *_SQUARE_MIN_ROWS rows on whatever its
// shape; otherwise the one-reflection-at-a-time loop and the row passes
// over the small matrix cost less than the blocks' products and the
// copies. Interleaved in one process, median per call of qr (factor and
// Q), both row forms against both blocked: square 64 85 against 158 us,
// 72 111 against 213, 96 252 against 325, 127 826 against 932, 160 1218
// against 1037; and the other way for tall matrices: 100 x 20 124 against
// 58 us, 140 x 8 99 against 42, 60 x 10 33 against 18, 32 x 8 12.8
// against 9.6, 40 x 20 34 against 30 (even at 24 x 12, 8-16 % slower at
// 16 x 8 and 8 x 4). Each switch alone: Q blocked at 128 x 64, 128 x 96
// and 128 x 128 was 10-14 % faster, at square 96 13 % slower; the column
// panel 13-19 % slower at square 128 and 128 x 96, even at 128 x 64.
constexpr std::size_t Q_BLOCKED_MIN_ROWS = 32;
constexpr std::size_t Q_BLOCKED_SQUARE_MIN_ROWS = 112;
constexpr std::size_t Q_GROUP = 64;
constexpr std::size_t COLUMN_PANEL_MIN_ROWS = 32;
constexpr std::size_t COLUMN_PANEL_SQUARE_MIN_ROWS = 144;

bool blocked_pays(std::size_t m, std::size_t n, std::size_t min_rows, std::size_t square_min_rows) {
  return m >= min_rows && (m >= square_min_rows || 2 * n <= m);
}

// Rows j .. m-1, columns c0 .. c0+width-1 of `target` become H_j times
// themselves, v_j = (head, packed[j+1 .. m-1, j]), in two row-contiguous
// passes: w = tau (head row_j + sum_i v_i row_i), then row_j -= head w and
// row_i -= v_i w. `target` may be `packed` itself when c0 > j: column j is
// only read.
void reflect_rows(common::Matrix& target, const common::Matrix& packed, std::size_t j, double head, double tau,
                  std::size_t c0, std::size_t width, std::vector<double>& w) {
  if (width == 0) return;
  const std::size_t m = target.rows;
  const std::size_t rows = m - j;
  // w (width entries), then the negated vector (rows entries) as the
  // per-row coefficients of the second pass.
  w.assign(width + rows, 0.0);
  const std::span<double> ws(w.data(), width);
  const std::span<double> negated(w.data() + width, rows);
  Kernels::axpy_slice(std::span<const double>(target.row(j) + c0, width), ws, head);
  negated[0] = 0.0 - head;
  for (std::size_t i = j + 1; i < m; ++i) {
    Kernels::axpy_slice(std::span<const double>(target.row(i) + c0, width), ws, packed.at(i, j));
    negated[i - j] = 0.0 - packed.at(i, j);
  }
  for (double& value : ws) value *= tau;
  const std::span<double> block = target.span().subspan(j * target.cols + c0, (rows - 1) * target.cols + width);
  Kernels::axpy_rows(negated, ws, block, target.cols, rows, width);
}

// Column j's sum of squares left the range (entries beyond about 1e154, or
// a non-zero column below about 1e-154) although its norm need not. The
// reflection depends only on the column's direction, so it is built from the
// column scaled by 2^-c, c the exponent of its largest entry: the stored
// vector is v 2^-c and tau is tau 2^2c, the same reflection, and only beta is
// scaled back. A beta out of range is the overflow error.
Result<void> reduce_scaled_column(common::Matrix& a, std::size_t j, std::size_t k_end, double* heads, double* taus,
                                  std::vector<double>& w) {
  const std::size_t m = a.rows;
  double largest = 0.0;
  for (std::size_t i = j; i < m; ++i) largest = std::max(largest, std::fabs(a.at(i, j)));
  const int c = std::ilogb(largest);
  double sigma = 0.0;
  for (std::size_t i = j; i < m; ++i) {
    a.at(i, j) = std::scalbn(a.at(i, j), -c);
    sigma += a.at(i, j) * a.at(i, j);
  }
  const double alpha = a.at(j, j);
  const double beta = alpha > 0.0 ? -std::sqrt(sigma) : std::sqrt(sigma);
  const double v0 = alpha - beta;
  double s = v0 * v0;
  for (std::size_t i = j + 1; i < m; ++i) s += a.at(i, j) * a.at(i, j);
  const double tau = 2.0 / s;
  reflect_rows(a, a, j, v0, tau, j + 1, k_end - j - 1, w);
  a.at(j, j) = std::scalbn(beta, c);
  if (!std::isfinite(a.at(j, j))) return fail(SornError::overflow(FACTOR_OVERFLOW));
  heads[j] = v0;
  taus[j] = tau;
  return {};
}

// Reduces column j: its beta, head and tau, and its reflection of the
// panel's later columns.
Result<void> reduce_column(common::Matrix& a, std::size_t j, std::size_t k_end, double* heads, double* taus,
                           std::vector<double>& w) {
  const std::size_t m = a.rows;
  double sigma = 0.0;
  for (std::size_t i = j; i < m; ++i) sigma += a.at(i, j) * a.at(i, j);
  if (sigma == 0.0) {
    return fail(SornError::storage("QR pivot column " + std::to_string(j) + " has zero norm: matrix is rank-deficient"));
  }
  // Past max/8 the vector's squared norm (up to 4 sigma) could overflow.
  if (!(sigma >= std::numeric_limits<double>::min() && sigma <= std::numeric_limits<double>::max() / 8))
    return reduce_scaled_column(a, j, k_end, heads, taus, w);
  const double alpha = a.at(j, j);
  const double beta = alpha > 0.0 ? -std::sqrt(sigma) : std::sqrt(sigma);
  const double v0 = alpha - beta;
  double s = v0 * v0;
  for (std::size_t i = j + 1; i < m; ++i) s += a.at(i, j) * a.at(i, j);
  const double tau = 2.0 / s;
  // A vector whose squared norm overflows (tau = 0) would leave the column
  // unreflected while beta claims otherwise; one whose squared norm is
  // subnormal makes tau infinite. Either way the factors leave the range.
  if (!std::isfinite(s) || !std::isfinite(tau)) return fail(SornError::overflow(FACTOR_OVERFLOW));

  // The rest of the panel; the trailing columns wait for the block reflector.
  reflect_rows(a, a, j, v0, tau, j + 1, k_end - j - 1, w);
  a.at(j, j) = beta;
  heads[j] = v0;
  taus[j] = tau;
  return {};
}

// ---- a panel on a column-major copy ----------------------------------------------------------

double dot_of(const double* a, const double* b, std::size_t len) {
  return Kernels::dot_slice(std::span<const double>(a, len), std::span<const double>(b, len));
}

// Columns k0 .. k0+kb-1 of `a`, rows k0 .. m-1, reduced as reduce_column
// reduces them, on a column-major copy: every sum and update is a dot
// product or an AXPY over a contiguous column instead of a short row
// fragment per row. The same reflections, signs and errors; the sums run
// in the kernels' order.
Result<void> reduce_panel_by_columns(common::Matrix& a, std::size_t k0, std::size_t kb, double* heads, double* taus,
                                     std::vector<double>& cols) {
  const std::size_t m = a.rows;
  const std::size_t rows = m - k0;
  cols.resize(rows * kb);
  std::vector<double> scratch(kb);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* src = a.row(k0 + r) + k0;
    for (std::size_t c = 0; c < kb; ++c) cols[c * rows + r] = src[c];
  }
  for (std::size_t jj = 0; jj < kb; ++jj) {
    const std::size_t j = k0 + jj;
    double* x = cols.data() + jj * rows + jj;
    const std::size_t len = rows - jj;
    double sigma = dot_of(x, x, len);
    if (sigma == 0.0) {
      return fail(SornError::storage("QR pivot column " + std::to_string(j) + " has zero norm: matrix is rank-deficient"));
    }
    // As in reduce_column: a sum of squares out of range reflects the column
    // scaled by 2^-c (the same reflection), and only beta is scaled back.
    int c = 0;
    const bool scaled = !(sigma >= std::numeric_limits<double>::min() && sigma <= std::numeric_limits<double>::max() / 8);
    if (scaled) {
      c = std::ilogb(common::largest_magnitude(x, len));
      for (std::size_t i = 0; i < len; ++i) x[i] = std::scalbn(x[i], -c);
      sigma = dot_of(x, x, len);
    }
    const double alpha = x[0];
    const double beta = alpha > 0.0 ? -std::sqrt(sigma) : std::sqrt(sigma);
    const double v0 = alpha - beta;
    const double s = v0 * v0 + dot_of(x + 1, x + 1, len - 1);
    const double tau = 2.0 / s;
    if (!scaled && (!std::isfinite(s) || !std::isfinite(tau))) return fail(SornError::overflow(FACTOR_OVERFLOW));
    // The later columns' reflections are independent of each other: all
    // their dot products in one call, then all their updates in another.
    const std::size_t later = kb - jj - 1;
    if (later > 0) {
      double* const y0 = cols.data() + (jj + 1) * rows + jj;  // column jj+1 from row j; the next is rows on
      double* const coefficients = scratch.data();
      common::dot_rows(y0 + 1, rows, later, std::span<const double>(x + 1, len - 1), coefficients);
      for (std::size_t c = 0; c < later; ++c) {
        double* y = y0 + c * rows;
        const double w = (v0 * y[0] + coefficients[c]) * tau;
        y[0] -= w * v0;
        coefficients[c] = 0.0 - w;
      }
      Kernels::axpy_rows(std::span<const double>(coefficients, later), std::span<const double>(x + 1, len - 1),
                         std::span<double>(y0 + 1, (later - 1) * rows + len - 1), rows, later, len - 1);
    }
    x[0] = scaled ? std::scalbn(beta, c) : beta;
    if (scaled && !std::isfinite(x[0])) return fail(SornError::overflow(FACTOR_OVERFLOW));
    heads[j] = v0;
    taus[j] = tau;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    double* dst = a.row(k0 + r) + k0;
    for (std::size_t c = 0; c < kb; ++c) dst[c] = cols[c * rows + r];
  }
  return {};
}

}  // namespace

std::size_t panel_width(std::size_t m, std::size_t n) noexcept { return m >= 256 ? 32 : std::max<std::size_t>(n, 1); }

Result<QrDecomposition> qr_decompose_panels(const sorn::ArrayView<double, 2>& view, std::size_t nb) {
  const std::uint64_t m = view.shape()[0];
  const std::uint64_t n = view.shape()[1];
  if (n > m) {
    const std::array<std::uint64_t, 2> lhs{m, n};
    const std::array<std::uint64_t, 2> rhs{n, n};
    return fail(SornError::shape_mismatch(lhs, rhs));
  }
  QrDecomposition d{common::dense_copy(view), sorn::VecStorage<double>::zeroed(n), sorn::VecStorage<double>::zeroed(n)};
  if (auto finite = common::require_finite(d.packed.span(), "QR"); !finite) return fail(std::move(finite).error());

  std::vector<double> w;
  const bool by_columns = blocked_pays(m, n, COLUMN_PANEL_MIN_ROWS, COLUMN_PANEL_SQUARE_MIN_ROWS);
  for (std::size_t k0 = 0; k0 < n; k0 += nb) {
    const std::size_t k_end = std::min<std::size_t>(n, k0 + nb);
    if (by_columns) {
      if (auto ok = reduce_panel_by_columns(d.packed, k0, k_end - k0, d.heads.data(), d.taus.data(), w); !ok) {
        return fail(std::move(ok).error());
      }
    }
    for (std::size_t j = by_columns ? k_end : k0; j < k_end; ++j) {
      if (auto ok = reduce_column(d.packed, j, k_end, d.heads.data(), d.taus.data(), w); !ok) {
        return fail(std::move(ok).error());
      }
    }
    reflector_block::apply_panel(d.packed.span(), m, n, k0, k_end - k0, d.heads.span(), d.taus.span());
  }
  return d;
}

Result<QrDecomposition> qr_decompose(const sorn::ArrayView<double, 2>& a) {
  return qr_decompose_panels(a, panel_width(a.shape()[0], a.shape()[1]));
}

common::Matrix QrDecomposition::form_q() const {
  const std::size_t m = packed.rows;
  const std::size_t n = packed.cols;
  if (blocked_pays(m, n, Q_BLOCKED_MIN_ROWS, Q_BLOCKED_SQUARE_MIN_ROWS)) return form_q_blocked();
  common::Matrix q = common::Matrix::identity(m);
  std::vector<double> d;
  for (std::size_t j = n; j-- > 0;) {
    const double tau = taus[j];
    if (tau == 0.0) continue;
    const double head = heads[j];
    if (j == m - 1) {
      // The last column of a square matrix: a 1 x 1 reflection of row j.
      double* row = q.row(j);
      for (std::size_t c = 0; c < m; ++c) row[c] = row[c] - head * row[c] * tau * head;
      continue;
    }
    // Applied backward from the identity, H_j meets rows and columns j ..
    // m-1 only: every other entry of those rows is still exactly zero.
    reflect_rows(q, packed, j, head, tau, j, m - j, d);
  }
  return q;
}

common::Matrix QrDecomposition::form_q_blocked() const {
  const std::size_t m = packed.rows;
  const std::size_t n = packed.cols;
  common::Matrix q = common::Matrix::identity(m);
  // Groups of Q_GROUP reflections, last group first: Q <- (H_j0 ... H_j1-1) Q.
  // Before the group is applied Q differs from the identity only in rows
  // and columns j1 .. m-1, so the group meets rows and columns j0 .. m-1.
  for (std::size_t g = (n + Q_GROUP - 1) / Q_GROUP; g-- > 0;) {
    const std::size_t j0 = g * Q_GROUP;
    const std::size_t kb = std::min(n, j0 + Q_GROUP) - j0;
    const auto block = reflector_block::qr_panel_block(packed.span(), m, n, j0, kb, heads.span(), taus.span());
    reflector_block::apply_left(block, reflector_block::Order::Forward, q.row(j0) + j0, m, m - j0);
  }
  return q;
}

common::Matrix QrDecomposition::take_r() && {
  common::Matrix r = std::move(packed);
  for (std::size_t i = 1; i < r.rows; ++i) std::fill_n(r.row(i), std::min(i, r.cols), 0.0);
  return r;
}

namespace {

// Q and R of `a`, with the overflow error when a factor leaves the range.
Result<std::pair<common::Matrix, common::Matrix>> plain_factors(const sorn::ArrayView<double, 2>& a) {
  auto d = qr_decompose(a);
  if (!d) return fail(std::move(d).error());
  common::Matrix q = d->form_q();
  common::Matrix r = std::move(*d).take_r();
  // Finite input must never come back as inf or NaN: an overflow inside the
  // updates or the accumulation is reported instead.
  if (common::first_non_finite(r.span()) != r.span().size() ||
      common::first_non_finite(q.span()) != q.span().size()) {
    return fail(SornError::overflow(FACTOR_OVERFLOW));
  }
  return std::pair{std::move(q), std::move(r)};
}

}  // namespace

Result<QrFactors> qr(const sorn::ArrayView<double, 2>& a) {
  auto plain = plain_factors(a);
  if (!plain && plain.error().get_if<SornError::Overflow>() != nullptr) {
    // The updates of entries near the top of the range overflowed although R
    // may well be in range: a reflector built from one column meets the
    // large entries of another. Q is the same for A D, D = diag(2^-c_j)
    // (each reflector depends on its column's direction only, and every
    // update of column j scales with it, exactly), and column j of R scales
    // by 2^-c_j; so the factorization runs again with every column's
    // largest entry in [1, 2) and R's columns are scaled back. Only an R
    // that is itself out of range is the error.
    common::Matrix scaled = common::dense_copy(a);
    const std::size_t m = scaled.rows, n = scaled.cols;
    std::vector<double> largest(n, 0.0);
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) largest[j] = std::max(largest[j], std::fabs(scaled.at(i, j)));
    std::vector<int> exponents(n, 0);
    for (std::size_t j = 0; j < n; ++j) exponents[j] = largest[j] > 0.0 ? std::ilogb(largest[j]) : 0;
    if (std::any_of(exponents.begin(), exponents.end(), [](int e) { return e != 0; })) {
      for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = 0; j < n; ++j) scaled.at(i, j) = common::scale_pow2(scaled.at(i, j), -exponents[j]);
      const sorn::Array<double, 2> input =
          std::move(scaled).into_array("invariant: a copy of a view keeps its shape and length");
      // Any failure of the second run leaves the first run's verdict.
      auto rerun = plain_factors(input.view());
      if (!rerun) return fail(std::move(plain).error());
      common::Matrix& r = rerun->second;
      for (std::size_t i = 0; i < r.rows; ++i) {
        for (std::size_t j = 0; j < r.cols; ++j) {
          r.at(i, j) = common::scale_pow2(r.at(i, j), exponents[j]);
          if (!std::isfinite(r.at(i, j))) return fail(SornError::overflow(FACTOR_OVERFLOW));
        }
      }
      plain = std::move(rerun);
    }
  }
  if (!plain) return fail(std::move(plain).error());
  return QrFactors{std::move(plain->first).into_array("Q shape matches storage"),
                   std::move(plain->second).into_array("R shape matches storage")};
}

}  // namespace sorn_ops::application::linalg::qr
