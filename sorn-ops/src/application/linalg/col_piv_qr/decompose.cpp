// Column-pivoted QR (see decompose.hpp).
#include "sorn_ops/application/linalg/col_piv_qr/decompose.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>

#include "sorn_ops/application/linalg/common/matvec.hpp"
#include "sorn_ops/application/linalg/common/product.hpp"
#include "sorn_ops/application/linalg/householder/deferred.hpp"
#include "sorn_ops/application/linalg/householder/reflector.hpp"
#include "sorn_ops/application/linalg/reflector_block/accumulate.hpp"
#include "sorn_ops/application/linalg/scaling/gate.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::col_piv_qr {

namespace {

using sorn::domain::error::fail;
using Kernels = domain::scalar::Scalar<double>;

// Panels of PANEL columns from BLOCKED_MIN_ORDER = min(m, n) on, and for
// matrices of TALL_MIN_ROWS rows or more with at most two columns for every
// three rows; otherwise the one-column form is faster. The one-column form
// recomputes every trailing sum of squares at each step, which costs most
// where the columns are long. Interleaved in one process, median per call,
// one column against panels: 120 x 12 87 against 53 us, 100 x 20 158
// against 101, 24 x 12 16.0 against 11.8, 16 x 8 10.5 against 9.3, 80 x 50
// 165 against 134, 200 x 48 706 against 451; the other way at 8 x 4 (4.7
// against 5.5), at squares below 44 (32: 57 against 72 us) and for wide
// matrices (48 x 96 107 against 123 us); squares of 48-63 gain 5-10 %.
constexpr std::size_t PANEL = 32;
constexpr std::size_t BLOCKED_MIN_ORDER = 64;
constexpr std::size_t TALL_MIN_ROWS = 16;
// The downdating error bound: |downdated - recomputed| <= DOWNDATE_BOUND (rows
// + steps + 2)(steps + 1) u S, S the column's sum of squares at the panel
// start, u = 2^-53. Each reflection changes a column's sum of squares by at
// most a small multiple of rows u S (backward stability of a Householder
// application, block form included); the sums and subtractions add rows u S
// and steps u S. The factor leaves an order of magnitude of room over the
// constants of those bounds.
constexpr double DOWNDATE_BOUND = 32.0;
constexpr double UNIT_ROUNDOFF = 0x1p-53;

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

void set_identity_perm(std::vector<std::uint64_t>& perm) {
  for (std::size_t c = 0; c < perm.size(); ++c) perm[c] = c;
}

// 1e-12 times the largest column norm over all rows (0 for no rows).
double tolerance(const common::Matrix& a, std::vector<double>& s) {
  double tol = 0.0;
  if (a.rows == 0) return tol;
  column_squares(a, 0, 0, s);
  for (double value : s) tol = std::max(tol, std::sqrt(value));
  return tol * 1e-12;
}

// ---- one column at a time ------------------------------------------------------------

Result<ColPivQrDecomposition> factor_by_columns(common::Matrix a) {
  const std::size_t m = a.rows;
  const std::size_t n = a.cols;
  common::Matrix q = common::Matrix::identity(m);
  std::vector<std::uint64_t> perm(n);
  set_identity_perm(perm);
  std::vector<double> s;
  const double tol = tolerance(a, s);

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

// ---- panels ----------------------------------------------------------------------------

// g[c] += sum_i x[i] a[i*lda + c] for rows i < rows and c < cols: one fused
// chain per element in increasing i, split over the executor when large.
void transposed_product(const double* a, std::size_t lda, std::size_t rows, std::size_t cols, const double* x,
                        double* g) {
  if (rows == 0 || cols == 0) return;
  common::matvec::gemv_transposed_split({a, (rows - 1) * lda + cols, x, rows, g, cols, rows, cols, lda});
}

// One panel's reflections: V (rows x PANEL, row-major, zero above each
// vector's first entry) holds the vectors of the steps taken so far, and Ft
// (PANEL x width, width = n - k0) row l holds tau_l times the updated
// trailing block's transposed product with v_l, so that the block as it
// would be after those steps is A0 - V F^T.
struct Panel {
  std::size_t k0 = 0;
  std::size_t rows = 0;
  std::size_t width = 0;
  std::vector<double> v;
  std::vector<double> ft;
  std::vector<double> taus;

  double& vat(std::size_t i, std::size_t l) { return v[(i - k0) * PANEL + l]; }
  double& fat(std::size_t l, std::size_t c) { return ft[l * width + (c - k0)]; }
};

// The reflections of every panel, for forming Q at the end.
struct LoggedPanel {
  std::size_t k0;
  std::size_t kb;
  std::vector<double> v;  // (m - k0) x kb
  std::vector<double> taus;
};

struct PanelState {
  common::Matrix& a;
  std::vector<std::uint64_t>& perm;
  double tol;
  std::vector<double> nu;   // downdated sums of squares, column c at c - k0
  std::vector<double> ref;  // the sums at the panel start
  std::vector<double> column, g, z;
};

// Column p's rows j .. m-1 brought up to date with the panel's `steps`
// reflections (written back), and their sum of squares in increasing row
// order.
double update_pivot_column(PanelState& st, Panel& pl, std::size_t j, std::size_t p, std::size_t steps) {
  common::Matrix& a = st.a;
  double f[PANEL];
  for (std::size_t l = 0; l < steps; ++l) f[l] = pl.fat(l, p);
  double s = 0.0;
  for (std::size_t i = j; i < a.rows; ++i) {
    double value = a.at(i, p);
    const double* vrow = &pl.vat(i, 0);
    for (std::size_t l = 0; l < steps; ++l) value -= vrow[l] * f[l];
    a.at(i, p) = value;
    s += value * value;
  }
  return s;
}

// The pivot of step j (steps taken in the panel so far): the first column
// of largest sum, or none when the bounds leave more than one candidate.
std::optional<std::size_t> choose_pivot(const PanelState& st, const Panel& pl, std::size_t j, std::size_t steps) {
  const std::size_t n = st.a.cols;
  std::size_t best = j;
  for (std::size_t c = j + 1; c < n; ++c) {
    if (st.nu[c - pl.k0] > st.nu[best - pl.k0]) best = c;
  }
  if (steps == 0) return best;  // exact sums: the first largest
  const double factor = DOWNDATE_BOUND * static_cast<double>(pl.rows + steps + 2) *
                        static_cast<double>(steps + 1) * UNIT_ROUNDOFF;
  double floor = -1.0;
  for (std::size_t c = j; c < n; ++c) floor = std::max(floor, st.nu[c - pl.k0] - factor * st.ref[c - pl.k0]);
  std::size_t candidates = 0;
  for (std::size_t c = j; c < n; ++c) {
    if (st.nu[c - pl.k0] + factor * st.ref[c - pl.k0] >= floor) ++candidates;
  }
  if (candidates > 1) return std::nullopt;
  return best;
}

void swap_panel_columns(PanelState& st, Panel& pl, std::size_t j, std::size_t p, std::size_t steps) {
  if (p == j) return;
  swap_columns(st.a, j, p);
  std::swap(st.perm[j], st.perm[p]);
  std::swap(st.nu[j - pl.k0], st.nu[p - pl.k0]);
  std::swap(st.ref[j - pl.k0], st.ref[p - pl.k0]);
  for (std::size_t l = 0; l < steps; ++l) std::swap(pl.fat(l, j), pl.fat(l, p));
}

// Step `steps` of the panel on column j: its reflection, F's row for it, the
// pivot row brought up to date and the trailing sums downdated by its
// squares.
void reflect_pivot(PanelState& st, Panel& pl, std::size_t j, std::size_t steps) {
  common::Matrix& a = st.a;
  const std::size_t m = a.rows;
  const std::size_t n = a.cols;
  st.column.resize(m - j);
  for (std::size_t i = j; i < m; ++i) st.column[i - j] = a.at(i, j);
  const auto h = householder::reflector(st.column);
  // No reflection (H = I): a zero vector with tau 0 keeps the panel uniform.
  const double tau = h ? h->tau : 0.0;
  for (std::size_t i = j; i < m; ++i) pl.vat(i, steps) = h ? h->v[i - j] : 0.0;
  pl.taus[steps] = tau;
  if (h) a.at(j, j) = h->beta;
  const std::size_t tail = n - j - 1;
  if (tail == 0) return;
  // F row: tau (A0^T v - F V^T v) over the trailing columns, A0 the rows
  // j .. m-1 not yet updated.
  st.g.assign(tail, 0.0);
  if (h) {
    transposed_product(a.row(j) + j + 1, n, m - j, tail, h->v.data(), st.g.data());
    st.z.assign(steps, 0.0);
    if (steps > 0) transposed_product(&pl.vat(j, 0), PANEL, m - j, steps, h->v.data(), st.z.data());
    for (std::size_t l = 0; l < steps; ++l) {
      Kernels::axpy_slice(std::span<const double>(&pl.fat(l, j + 1), tail), st.g, 0.0 - st.z[l]);
    }
    for (double& value : st.g) value *= tau;
  }
  std::copy(st.g.begin(), st.g.end(), &pl.fat(steps, j + 1));
  // Row j of the trailing block after the panel's reflections so far.
  const std::span<double> row(a.row(j) + j + 1, tail);
  for (std::size_t l = 0; l <= steps; ++l) {
    const double vjl = pl.vat(j, l);
    if (vjl != 0.0) Kernels::axpy_slice(std::span<const double>(&pl.fat(l, j + 1), tail), row, 0.0 - vjl);
  }
  for (std::size_t c = j + 1; c < n; ++c) st.nu[c - pl.k0] -= a.at(j, c) * a.at(j, c);
}

// Rows and columns k0 + kb .. of A become A0 - V F^T, as one product.
void update_trailing(common::Matrix& a, Panel& pl, std::size_t kb) {
  const std::size_t first = pl.k0 + kb;
  if (kb == 0 || first >= a.rows || first >= a.cols) return;
  const std::size_t w = a.cols - first;
  std::vector<double> b(kb * w);
  for (std::size_t l = 0; l < kb; ++l) std::copy_n(&pl.fat(l, first), w, b.data() + l * w);
  common::gemm_update_minus(&pl.vat(first, 0), PANEL, b.data(), w, a.row(first) + first, a.cols, a.rows - first, w,
                            kb);
}

// Q = (H of panel 0) (H of panel 1) ..., accumulated backward from the
// identity so each panel meets rows and columns k0 .. m-1 only.
common::Matrix form_q(std::size_t m, const std::vector<LoggedPanel>& panels) {
  common::Matrix q = common::Matrix::identity(m);
  for (auto it = panels.rbegin(); it != panels.rend(); ++it) {
    const std::size_t rows = m - it->k0;
    const auto block = reflector_block::make_block(it->v, rows, it->kb, it->taus);
    reflector_block::apply_left(block, reflector_block::Order::Forward, q.row(it->k0) + it->k0, m, rows);
  }
  return q;
}

Result<ColPivQrDecomposition> factor_by_panels(common::Matrix a) {
  const std::size_t m = a.rows;
  const std::size_t n = a.cols;
  std::vector<std::uint64_t> perm(n);
  set_identity_perm(perm);
  PanelState st{a, perm, 0.0, {}, {}, {}, {}, {}};
  st.tol = tolerance(a, st.nu);
  std::vector<LoggedPanel> panels;
  Panel pl;
  const std::size_t k = std::min(m, n);
  bool stopped = false;
  for (std::size_t k0 = 0; k0 < k && !stopped;) {
    pl.k0 = k0;
    pl.rows = m - k0;
    pl.width = n - k0;
    pl.v.assign(pl.rows * PANEL, 0.0);
    pl.ft.assign(PANEL * pl.width, 0.0);
    pl.taus.assign(PANEL, 0.0);
    column_squares(a, k0, k0, st.nu);
    st.ref = st.nu;
    const std::size_t limit = std::min(PANEL, k - k0);
    std::size_t steps = 0;
    for (; steps < limit; ++steps) {
      const std::size_t j = k0 + steps;
      const auto p = choose_pivot(st, pl, j, steps);
      if (!p) break;
      const double s = steps == 0 ? st.nu[*p - k0] : update_pivot_column(st, pl, j, *p, steps);
      if (std::sqrt(s) <= st.tol) {
        // Column p already holds its rows j .. m-1 after the panel's
        // reflections: the trailing product below must leave it as it is
        // instead of subtracting V F^T a second time.
        for (std::size_t l = 0; l < steps; ++l) pl.fat(l, *p) = 0.0;
        stopped = true;
        break;
      }
      swap_panel_columns(st, pl, j, *p, steps);
      reflect_pivot(st, pl, j, steps);
    }
    update_trailing(a, pl, steps);
    if (steps > 0) {
      LoggedPanel logged{k0, steps, std::vector<double>(pl.rows * steps), {pl.taus.begin(), pl.taus.begin() + steps}};
      for (std::size_t r = 0; r < pl.rows; ++r) std::copy_n(&pl.v[r * PANEL], steps, &logged.v[r * steps]);
      panels.push_back(std::move(logged));
    }
    k0 += steps;
  }
  common::Matrix q = form_q(m, panels);
  for (std::size_t i = 1; i < m; ++i) std::fill(a.row(i), a.row(i) + std::min(i, n), 0.0);
  return ColPivQrDecomposition{std::move(q), std::move(a), std::move(perm), m, n};
}

}  // namespace

std::size_t panel_width(std::size_t m, std::size_t n) noexcept {
  const bool tall = m >= TALL_MIN_ROWS && 2 * m >= 3 * n;
  return std::min(m, n) >= BLOCKED_MIN_ORDER || tall ? PANEL : 1;
}

Result<ColPivQrDecomposition> factor_panels(const sorn::ArrayView<double, 2>& view, std::size_t nb) {
  common::Matrix a = common::dense_copy(view);
  if (auto finite = common::require_finite(a.span(), "ColPivQR"); !finite) return fail(std::move(finite).error());
  if (nb <= 1) return factor_by_columns(std::move(a));
  return factor_by_panels(std::move(a));
}

Result<ColPivQrDecomposition> factor(const sorn::ArrayView<double, 2>& view) {
  return factor_panels(view, panel_width(view.shape()[0], view.shape()[1]));
}

Result<ColPivQrDecomposition> col_piv_qr(const sorn::ArrayView<double, 2>& view) {
  auto gate = scaling::balanced_col_piv_qr(view);
  if (!gate) return fail(std::move(gate).error());
  auto d = factor(scaling::matrix_of(*gate).view());
  const std::int32_t e = scaling::exponent_to_restore(*gate);
  if (!d || e == 0) return d;
  if (auto ok = scaling::restore_checked(d->r.span(), e, "R entry exceeds the scalar range"); !ok) {
    return fail(std::move(ok).error());
  }
  return d;
}

}  // namespace sorn_ops::application::linalg::col_piv_qr
