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
#include "sorn_ops/application/linalg/householder/reflector.hpp"
#include "sorn_ops/application/linalg/common/matvec.hpp"
#include "sorn_ops/application/linalg/common/product.hpp"
#include "sorn_ops/application/linalg/scaling/norm_ratio.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::bidiagonal {

namespace {

using Kernels = domain::scalar::Scalar<double>;

// Panels of PANEL steps accumulate their updates and apply them to the
// trailing block as one product, while at least PANEL_MIN_ORDER columns
// remain, or, on a tall trailing block (at least TALL_MIN_ROWS rows and
// twice as many rows as columns), while at least TALL_MIN_COLUMNS remain;
// narrower blocks and the last columns go one step at a time. A tall block
// pays sooner: a step makes four passes over it, a panel's step two, split
// over the executor once the block is large, and the panel's product
// reaches all cores. singular_values, interleaved in one process, panels
// against steps on the calling thread (median ratio, all eight processors
// / one processor):
// 2000x200 0.65 / 0.88, 3000x300 0.64 / 0.90, 4000x100 0.72 / 0.95,
// 10000x120 0.71 / 0.89, 1000x150 0.86 / 0.88, 2000x100 0.87 / 0.96,
// 800x100 1.03 / 1.02. With 48 or 64 columns, or 256 rows, short tails
// of one or two panels lost: 10000x50 1.32 on one processor, 2000x64 1.06
// to 1.13, 500x100 1.03 to 1.14; and 48 columns lost again once large steps
// were split too (STEP_SPLIT_MIN_BYTES; all processors: 20000x50 1.32,
// 10000x64, 10000x80 and 4000x64 even).
constexpr std::size_t PANEL = 32;
constexpr std::size_t PANEL_MIN_ORDER = 192;
constexpr std::size_t TALL_MIN_ROWS = 512;
constexpr std::size_t TALL_MIN_COLUMNS = 96;

bool panels_pay(std::size_t rows, std::size_t cols) {
  if (cols >= PANEL_MIN_ORDER) return true;
  return cols >= TALL_MIN_COLUMNS && rows >= TALL_MIN_ROWS && rows >= 2 * cols;
}

// ---- the column-major copy ----------------------------------------------------------

// cm[j*m + i] = A[i, j], in an owned array's buffer: recycled from call to
// call, where a fresh one would be faulted in page by page every time.
sorn::VecStorage<double> column_major_copy(const sorn::ArrayView<double, 2>& a, std::size_t m, std::size_t n) {
  auto cm = sorn::VecStorage<double>::for_overwrite(m * n);
  if (auto block = a.c_contiguous_slice()) {
    common::transpose(block->data(), n, m, n, cm.data(), m);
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

// ---- one step at a time ----------------------------------------------------------------

namespace {

// Work buffers of the reduction, zero-filled once.
struct StepBuffers {
  std::vector<double> v, w, u, y, coef;
  StepBuffers(std::size_t m, std::size_t n) : v(m, 0.0), w(n, 0.0), u(n, 0.0), y(m, 0.0), coef(n, 0.0) {}
};

// A single step's two products and two column updates go to the executor
// once the block they pass over reaches STEP_SPLIT_MIN_BYTES: past a core's
// 2 MiB level-2 cache the four passes stream from the shared cache at one
// core's bandwidth, while a smaller block stays in the calling core's level
// 2 from pass to pass and splitting it moves it between cores every pass.
// Every element is one chain whichever thread computes it (matvec.hpp), so
// the bits are those of the calling thread alone. singular_values,
// interleaved in one process, all eight processors, medians: split at 2 MiB
// against never 20000x50 0.77, 10000x100 0.90, 100x10000 0.93, 4000x64
// 1.01 (svd: 20000x50 0.79, 10000x100 0.92); at 2 MiB against 4 MiB
// 6000x80 0.88, 3000x100 0.91, 8000x64 0.96; at 1 MiB against 2 MiB 4000x64
// 1.39, 3000x100 1.07; every step split 4000x64 1.16 to 1.22.
constexpr std::size_t STEP_SPLIT_MIN_BYTES = std::size_t{2} << 20;

// Column j of the block at out (column stride `stride`) += alphas[j] x, on
// the executor when `split`.
void update_columns(bool split, std::span<const double> alphas, std::span<const double> x, std::span<double> out,
                    std::size_t stride, std::size_t cols, std::size_t len) {
  if (split) return common::matvec::axpy_rows_split(alphas, x, out, stride, cols, len);
  Kernels::axpy_rows(alphas, x, out, stride, cols, len);
}

// A reflector generator `gen` is called as gen.left(k, x) for column k from
// the diagonal down and gen.right(k, x) for row k right of the diagonal:
// it returns (tau, beta) of I - tau v v^T mapping x onto (beta, 0, ...) and
// leaves the whole vector v in x (v[0] included); tau = 0 is no reflection.

// Steps k_begin .. n-1, each applying its two reflections to the whole
// trailing block at once.
template <class Gen>
void unblocked_steps(sorn::VecStorage<double>& cm, std::size_t m, std::size_t n, std::size_t k_begin, Gen& gen,
                     std::vector<double>& d, std::vector<double>& e) {
  StepBuffers b(m, n);
  std::vector<double>& v = b.v;
  std::vector<double>& w = b.w;
  std::vector<double>& u = b.u;
  std::vector<double>& y = b.y;
  std::vector<double>& coef = b.coef;
  const std::size_t len = cm.size();
  for (std::size_t k = k_begin; k < n; ++k) {
    // Left reflector, in place on column k from the diagonal down.
    double* col = cm.data() + k * m + k;
    const auto [tau_q, beta_q] = gen.left(k, std::span<double>(col, m - k));
    d[k] = beta_q;
    for (std::size_t i = 0; i < m - k; ++i) v[i] = col[i];
    const std::size_t trailing = n - k - 1;
    if (tau_q != 0.0 && trailing > 0) {
      // w = (trailing columns)^T v, then each trailing column -= tau w_j v.
      const std::size_t start = (k + 1) * m + k;
      std::fill(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(trailing), 0.0);
      const bool split = (m - k) * trailing * sizeof(double) >= STEP_SPLIT_MIN_BYTES;
      const common::matvec::Gemv g{cm.data() + start, len - start, v.data(), m - k, w.data(), trailing, trailing, m - k, m};
      if (split) {
        common::matvec::gemv_plain_split(g);
      } else {
        common::matvec::gemv_plain(g);
      }
      for (std::size_t j = 0; j < trailing; ++j) w[j] = 0.0 - w[j] * tau_q;
      update_columns(split, std::span<const double>(w.data(), trailing), std::span<const double>(v.data(), m - k),
                     std::span<double>(cm.data() + start, len - start), m, trailing, m - k);
    }
    if (trailing == 0) continue;
    // Right reflector on row k right of the diagonal, gathered across columns.
    for (std::size_t j = 0; j < trailing; ++j) u[j] = cm[(k + 1 + j) * m + k];
    const auto [tau_p, beta_p] = gen.right(k, std::span<double>(u.data(), trailing));
    e[k] = beta_p;
    const std::size_t below = m - k - 1;
    if (tau_p != 0.0 && below > 0) {
      // y = (rows below k of the trailing columns) u, then column j -= tau u_j y.
      const std::size_t start = (k + 1) * m + k + 1;
      std::fill(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(below), 0.0);
      const bool split = below * trailing * sizeof(double) >= STEP_SPLIT_MIN_BYTES;
      const common::matvec::Gemv g{cm.data() + start, len - start, u.data(), trailing, y.data(), below, trailing, below, m};
      if (split) {
        common::matvec::gemv_transposed_split(g);
      } else {
        common::matvec::gemv_transposed(g);
      }
      for (std::size_t j = 0; j < trailing; ++j) coef[j] = 0.0 - u[j] * tau_p;
      update_columns(split, std::span<const double>(coef.data(), trailing), std::span<const double>(y.data(), below),
                     std::span<double>(cm.data() + start, len - start), m, trailing, below);
    }
  }
}

// ---- panels of reflections ----------------------------------------------------------------

// y[i] += sum_j A[i, j] x[j] (A rows x cols, row stride lda); large ones on
// the executor.
void gemv_plain(const double* a, const double* x, double* y, std::size_t rows, std::size_t cols, std::size_t lda) {
  if (rows == 0 || cols == 0) return;
  common::matvec::gemv_plain_split({a, (rows - 1) * lda + cols, x, cols, y, rows, rows, cols, lda});
}

// y[j] += sum_i A[i, j] x[i]; large ones on the executor.
void gemv_transposed(const double* a, const double* x, double* y, std::size_t rows, std::size_t cols,
                     std::size_t lda) {
  if (rows == 0 || cols == 0) return;
  common::matvec::gemv_transposed_split({a, (rows - 1) * lda + cols, x, rows, y, cols, rows, cols, lda});
}

// out[j] += alphas[q] x[q * x_stride + j] for q = 0 .. count - 1, folded in
// q order, each term one fused multiply-add: the bits of count AXPY calls
// in a row, in one kernel call and one pass over out (2 to 5 % of a
// singular_values call at orders 256 to 1024), split over the executor
// once x is large (a tall panel's columns), as are the panel's dot products
// below: singular_values, eight processors, interleaved, against both on
// the calling thread, 20000x100 0.82, 10000x200 0.87, 6000x100 0.95,
// 10000x120 0.97, 3000x300 even. Callers subtract by passing negated
// weights.
void fold(const double* x, std::size_t x_stride, const double* alphas, std::size_t count, double* out,
          std::size_t len) {
  common::matvec::fold_split(x, x_stride, alphas, count, out, len);
}

// w[p] = -(a + p * stride) . b over len entries, p < count.
void negated_dots(const double* a, std::size_t stride, const double* b, std::size_t len, std::size_t count,
                  double* w) {
  common::matvec::dots_split(a, stride, b, len, count, w);
  for (std::size_t p = 0; p < count; ++p) w[p] = 0.0 - w[p];
}

// The panel's accumulated updates: with U the left vectors (columns of the
// panel, unit leading entries) and V the right ones (rows of `vr`), the
// trailing block is A - U Y^T - X V^T once the panel is done; until then
// each step brings only its own column and row up to date.
struct Panel {
  std::size_t nb;
  std::vector<double> x;   // nb columns of m entries: x[p * m + r]
  std::vector<double> y;   // nb columns of n entries: y[p * n + c]
  std::vector<double> vr;  // nb rows of n entries: vr[p * n + c]
  std::vector<double> w;   // the negated weights of one fold (at most nb)
  Panel(std::size_t m, std::size_t n, std::size_t width)
      : nb(width), x(width * m), y(width * n), vr(width * n), w(width) {}
};

// Steps k0 .. k0 + nb - 1 (n - k0 > nb), then the rank-2nb update of the
// trailing block as one product.
template <class Gen>
void panel_steps(sorn::VecStorage<double>& cm, std::size_t m, std::size_t n, std::size_t k0, Panel& pn, Gen& gen,
                 std::vector<double>& d, std::vector<double>& e) {
  const std::size_t nb = pn.nb;
  const std::size_t M = m - k0;
  const std::size_t N = n - k0;
  auto colp = [&](std::size_t c) { return cm.data() + (k0 + c) * m + k0; };
  auto xcol = [&](std::size_t p) { return pn.x.data() + p * m; };
  auto ycol = [&](std::size_t p) { return pn.y.data() + p * n; };
  auto vrow = [&](std::size_t p) { return pn.vr.data() + p * n; };
  std::fill(pn.x.begin(), pn.x.end(), 0.0);
  std::fill(pn.y.begin(), pn.y.end(), 0.0);
  std::fill(pn.vr.begin(), pn.vr.end(), 0.0);
  double* w = pn.w.data();
  for (std::size_t i = 0; i < nb; ++i) {
    // Column i brought up to date: minus U Y[i, :]^T and X V[:, i].
    double* u = colp(i) + i;
    const std::size_t lu = M - i;
    for (std::size_t p = 0; p < i; ++p) w[p] = 0.0 - ycol(p)[i];
    fold(colp(0) + i, m, w, i, u, lu);
    for (std::size_t p = 0; p < i; ++p) w[p] = 0.0 - vrow(p)[i];
    fold(xcol(0) + i, m, w, i, u, lu);
    const auto [tau_q, beta_q] = gen.left(k0 + i, std::span<double>(u, lu));
    d[k0 + i] = beta_q;
    // Y[:, i] = tau_q (A^T u - Y (U^T u) - V (X^T u)) over columns i+1 ..
    // Without a reflection (tau_q = 0) it stays the zeros it was cleared to:
    // u is then the column itself, whose leading entry times the entries of
    // A may overflow although the product is multiplied by zero.
    double* yi = ycol(i) + i + 1;
    const std::size_t ly = N - i - 1;
    if (tau_q != 0.0) {
      gemv_plain(colp(i + 1) + i, u, yi, ly, lu, m);
      negated_dots(colp(0) + i, m, u, lu, i, w);
      fold(ycol(0) + i + 1, n, w, i, yi, ly);
      negated_dots(xcol(0) + i, m, u, lu, i, w);
      fold(vrow(0) + i + 1, n, w, i, yi, ly);
      for (std::size_t c = 0; c < ly; ++c) yi[c] *= tau_q;
    }
    // Row i brought up to date: minus Y U[i, :]^T (u's own leading entry
    // included) and V^T X[i, :]^T.
    double* z = vrow(i) + i + 1;
    for (std::size_t c = 0; c < ly; ++c) z[c] = colp(i + 1 + c)[i];
    for (std::size_t p = 0; p <= i; ++p) w[p] = 0.0 - colp(p)[i];
    fold(ycol(0) + i + 1, n, w, i + 1, z, ly);
    for (std::size_t p = 0; p < i; ++p) w[p] = 0.0 - xcol(p)[i];
    fold(vrow(0) + i + 1, n, w, i, z, ly);
    const auto [tau_p, beta_p] = gen.right(k0 + i, std::span<double>(z, ly));
    e[k0 + i] = beta_p;
    // X[:, i] = tau_p (A v - U (Y^T v) - X (V^T v)) over rows i+1 .., left
    // at zero without a reflection (as Y above).
    double* xi = xcol(i) + i + 1;
    const std::size_t lx = M - i - 1;
    if (tau_p != 0.0) {
      gemv_transposed(colp(i + 1) + i + 1, z, xi, ly, lx, m);
      negated_dots(ycol(0) + i + 1, n, z, ly, i + 1, w);
      fold(colp(0) + i + 1, m, w, i + 1, xi, lx);
      negated_dots(vrow(0) + i + 1, n, z, ly, i, w);
      fold(xcol(0) + i + 1, m, w, i, xi, lx);
      for (std::size_t r = 0; r < lx; ++r) xi[r] *= tau_p;
    }
  }
  // Trailing columns c >= nb, rows r >= nb: column c -= U Y[c, :]^T + X V[:, c],
  // one product L R with L = -(Y | V^T) rows and R = (U | X)^T.
  const std::size_t count = N - nb;
  const std::size_t len = M - nb;
  std::vector<double> l(count * 2 * nb);
  std::vector<double> r(2 * nb * len);
  for (std::size_t c = 0; c < count; ++c) {
    for (std::size_t p = 0; p < nb; ++p) {
      l[c * 2 * nb + p] = 0.0 - ycol(p)[nb + c];
      l[c * 2 * nb + nb + p] = 0.0 - vrow(p)[nb + c];
    }
  }
  for (std::size_t p = 0; p < nb; ++p) {
    std::copy_n(colp(p) + nb, len, r.data() + p * len);
    std::copy_n(xcol(p) + nb, len, r.data() + (nb + p) * len);
  }
  common::gemm_update(l.data(), r.data(), colp(nb) + nb, m, count, len, 2 * nb, "bidiagonal panel update");
}

// Panels while they pay (panels_pay), then single steps.
template <class Gen>
void reduce_in_panels(sorn::VecStorage<double>& cm, std::size_t m, std::size_t n, Gen& gen, std::vector<double>& d,
                      std::vector<double>& e) {
  std::size_t k = 0;
  if (panels_pay(m, n)) {
    Panel pn(m, n, PANEL);
    for (; panels_pay(m - k, n - k); k += PANEL) panel_steps(cm, m, n, k, pn, gen, d, e);
  }
  unblocked_steps(cm, m, n, k, gen, d, e);
}

// larfg's vectors, v = (1, x[1..]).
struct LarfgGen {
  double lo;
  double hi;
  std::pair<double, double> left(std::size_t, std::span<double> x) const { return unit_head(x); }
  std::pair<double, double> right(std::size_t, std::span<double> x) const { return unit_head(x); }
  std::pair<double, double> unit_head(std::span<double> x) const {
    const auto r = larfg(x, lo, hi);
    if (!x.empty()) x[0] = 1.0;
    return r;
  }
};

// The scaled reflectors of the full factorization, recorded for U and V.
struct RecordingGen {
  ReflectorSet& left_set;
  ReflectorSet& right_set;
  std::pair<double, double> left(std::size_t k, std::span<double> x) { return make(left_set, k, x); }
  std::pair<double, double> right(std::size_t k, std::span<double> x) { return make(right_set, k + 1, x); }
  static std::pair<double, double> make(ReflectorSet& set, std::size_t first, std::span<double> x) {
    auto h = householder::reflector(x);
    if (!h) return {0.0, x.empty() ? 0.0 : x[0]};
    std::copy(h->v.span().begin(), h->v.span().end(), x.begin());
    set.push(first, h->v.span(), h->tau);
    return {h->tau, h->beta};
  }
};

}  // namespace

// ---- the reduction ------------------------------------------------------------------------

RecordedReduction reduce_recorded_colmajor(const common::Matrix& a) {
  const std::size_t m = a.rows;
  const std::size_t n = a.cols;
  auto cm = sorn::VecStorage<double>::for_overwrite(m * n);
  common::transpose(a.data(), n, m, n, cm.data(), m);
  RecordedReduction out{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), {m, {}, {}}, {n, {}, {}}};
  out.left.reserve(n, n * m - n * (n - 1) / 2);
  out.right.reserve(n, n == 0 ? 0 : (n - 1) * n / 2);
  RecordingGen gen{out.left, out.right};
  reduce_in_panels(cm, m, n, gen, out.d, out.e);
  return out;
}

Result<std::pair<std::vector<double>, std::vector<double>>> bidiagonal_diag_colmajor(
    const sorn::ArrayView<double, 2>& a) {
  const std::size_t m = a.shape()[0];
  const std::size_t n = a.shape()[1];
  if (m < n) {
    const std::array<std::uint64_t, 2> lhs{m, n};
    const std::array<std::uint64_t, 2> rhs{n, n};
    return sorn::domain::error::fail(sorn::SornError::shape_mismatch(lhs, rhs));
  }
  sorn::VecStorage<double> cm = column_major_copy(a, m, n);
  const auto& mc = common::machine();
  const double lo = (1.0 + mc.eps) * std::sqrt(mc.safmin);
  // Room for the sum of m squares below the overflow threshold.
  const double hi = (1.0 - mc.eps) * std::sqrt(common::scale_pow2(mc.fmax, -scaling::ceil_log2(std::max<std::size_t>(m, 1))));
  LarfgGen gen{lo, hi};
  std::vector<double> d(n, 0.0), e(n, 0.0);
  reduce_in_panels(cm, m, n, gen, d, e);
  return std::pair{std::move(d), std::move(e)};
}

}  // namespace sorn_ops::application::linalg::bidiagonal
