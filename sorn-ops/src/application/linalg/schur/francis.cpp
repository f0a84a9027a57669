// The Francis double-shift QR iteration: deflation tests, shifts, the bulge
// reflector and the sweep driver (see schur/francis.hpp).
//
// The order of every floating-point operation here is fixed on purpose: the
// deflation tests and shift formulas are the classical small-bulge ones, and
// the build never contracts a*b + c, so the iteration takes the same path on
// every processor except where the SIMD row AXPYs of wide left applications
// fuse their multiply-adds.
#include "sorn_ops/application/linalg/schur/francis.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include <sorn_base/fatal.hpp>

namespace sorn_ops::application::linalg::schur::francis {

namespace {

namespace common = linalg::common;
using domain::scalar::Scalar;

[[noreturn, gnu::cold, gnu::noinline]] void index_outside(std::size_t i, std::size_t j, std::size_t n) {
  sorn_base::fatal("invariant: Francis index (" + std::to_string(i) + ", " + std::to_string(j) +
                   ") lies inside the order-" + std::to_string(n) + " matrix");
}

// T[i, j], checked: an index outside T is a broken invariant of the caller.
inline std::size_t at(std::span<const double> t, std::size_t n, std::size_t i, std::size_t j) {
  const std::size_t idx = i * n + j;
  if (i >= n || j >= n || idx >= t.size()) [[unlikely]]
    index_outside(i, j, n);
  return idx;
}

// Number of bits needed for x - 1: the exponent of the smallest power of two
// >= x (x >= 1).
inline int ceil_log2(std::size_t x) {
  return x <= 1 ? 0 : 64 - std::countl_zero(static_cast<std::uint64_t>(x - 1));
}

// Columns up to which the left application goes column by column; wider
// blocks pay for two passes through the scratch row but run as SIMD AXPYs.
constexpr std::size_t DIRECT_COLUMNS = 31;
// Orders whose scratch row fits the fixed buffer (no allocation per call).
constexpr std::size_t FIXED_SCRATCH = 128;

}  // namespace

// ---- deflation ------------------------------------------------------------------

namespace deflation {

double run_floor(std::span<const double> t, std::size_t n) {
  const double safmin = common::machine().safmin;
  double amax = 0.0;
  for (double v : t.first(n * n)) {
    const double a = std::fabs(v);
    if (a > amax) amax = a;  // NaN never compares greater
  }
  if (amax == 0.0 || !std::isfinite(amax)) return safmin;
  const int e = common::exponent_of(amax);
  const int l = ceil_log2(n);
  const double f = std::min(common::scale_pow2(safmin, l + 52), common::machine().eps);
  return std::max(common::scale_pow2(f, e - l), safmin);
}

double neighbourhood_scale(std::span<const double> t, std::size_t n, std::size_t k) {
  const double a = k >= 2 ? std::fabs(t[at(t, n, k - 1, k - 2)]) : 0.0;
  const double b = k + 1 < n ? std::fabs(t[at(t, n, k + 1, k)]) : 0.0;
  return (std::fabs(t[at(t, n, k, k)]) + std::fabs(t[at(t, n, k - 1, k - 1)])) + (a + b);
}

bool negligible_subdiagonal(std::span<const double> t, std::size_t n, std::size_t k, bool relaxed, double floor) {
  const double eps = common::machine().eps;
  const double h = std::fabs(t[at(t, n, k, k - 1)]);
  if (h <= floor) return true;
  if (relaxed) return h <= eps * neighbourhood_scale(t, n, k);
  const double tkk = t[at(t, n, k, k)];
  const double tpp = t[at(t, n, k - 1, k - 1)];
  double tst = std::fabs(tkk) + std::fabs(tpp);
  if (tst == 0.0) {
    const double a = k >= 2 ? std::fabs(t[at(t, n, k - 1, k - 2)]) : 0.0;
    const double b = k + 1 < n ? std::fabs(t[at(t, n, k + 1, k)]) : 0.0;
    tst = a + b;
  }
  if (h > eps * tst) return false;
  // Ahues–Tisseur: compare the subdiagonal against the conditioning of the
  // 2×2 block it couples, not only against the block's size.
  const double up = std::fabs(t[at(t, n, k - 1, k)]);
  const double ab = std::max(h, up);
  const double ba = std::min(h, up);
  const double diff = std::fabs(tpp - tkk);
  const double aa = std::max(std::fabs(tkk), diff);
  const double bb = std::min(std::fabs(tkk), diff);
  const double s = ab + aa;
  return (ab / s) * ba <= std::max(floor, ((aa / s) * bb) * eps);
}

}  // namespace deflation

double smallest_relative_subdiagonal(std::span<const double> t, std::size_t n, std::size_t l, std::size_t hi) {
  double best = std::numeric_limits<double>::infinity();
  for (std::size_t k = l + 1; k <= hi; ++k)
    best = std::min(best, std::fabs(t[at(t, n, k, k - 1)]) / deflation::neighbourhood_scale(t, n, k));
  return best;
}

// ---- shifts ---------------------------------------------------------------------

namespace shift {

BulgeColumn first_column(std::span<const double> t, std::size_t n, std::size_t m, const Shifts& sh) {
  const double h11 = t[at(t, n, m, m)];
  const double h12 = t[at(t, n, m, m + 1)];
  const double h21 = t[at(t, n, m + 1, m)];
  const double h22 = t[at(t, n, m + 1, m + 1)];
  const double h32 = t[at(t, n, m + 2, m + 1)];
  // Divided by s first so that the products below cannot overflow.
  const double s = std::fabs(h21) + (std::fabs(sh.im2) + std::fabs(h11 - sh.re2));
  const double h21s = h21 / s;
  BulgeColumn x;
  x.x0 = (((h11 - sh.re2) / s) * (h11 - sh.re1) + h12 * h21s) - sh.im1 * (sh.im2 / s);
  x.x1 = (((h11 + h22) - sh.re1) - sh.re2) * h21s;
  x.x2 = h32 * h21s;
  const double s2 = std::fabs(x.x2) + (std::fabs(x.x1) + std::fabs(x.x0));
  if (s2 > 0.0) {
    x.x0 /= s2;
    x.x1 /= s2;
    x.x2 /= s2;
  }
  return x;
}

// The two shifts from a 2×2 block (h11 h12; h21 h22): its eigenvalues when
// they are complex, otherwise its eigenvalue nearer h22 taken twice.
Shifts of_block(double h11, double h12, double h21, double h22) {
  const double s = ((std::fabs(h12) + std::fabs(h11)) + std::fabs(h21)) + std::fabs(h22);
  if (s == 0.0) return {0.0, 0.0, 0.0, 0.0};
  const double h11s = h11 / s, h12s = h12 / s, h21s = h21 / s, h22s = h22 / s;
  const double tr = (h11s + h22s) * 0.5;
  const double det = (h22s - tr) * (h11s - tr) - h21s * h12s;
  const double rtdisc = std::sqrt(std::fabs(det));
  if (det >= 0.0) {
    const double im = rtdisc * s;
    return {tr * s, im, tr * s, -im};
  }
  const double p = tr + rtdisc;
  const double q = tr - rtdisc;
  const double r = std::fabs(p - h22s) <= std::fabs(q - h22s) ? p : q;
  return {r * s, 0.0, r * s, 0.0};
}

}  // namespace shift

// ---- the bulge reflector --------------------------------------------------------

namespace bulge {

std::optional<BulgeReflector> stack_reflector(const shift::BulgeColumn& x, std::size_t len, double rtmin,
                                              double rtmax) {
  if (x.x1 == 0.0 && (len == 2 || x.x2 == 0.0)) return std::nullopt;
  double amax = std::max(std::fabs(x.x0), std::fabs(x.x1));
  if (len == 3) amax = std::max(amax, std::fabs(x.x2));
  // Squares of entries outside [rtmin, rtmax] could leave the double range:
  // scale by the leading power of two first (exact), and β back afterwards.
  int e = 0;
  if (std::isfinite(amax) && amax != 0.0 && (amax < rtmin || amax > rtmax)) e = common::exponent_of(amax);
  double y0 = x.x0, y1 = x.x1, y2 = len == 3 ? x.x2 : 0.0;
  if (e != 0) {
    y0 = common::scale_pow2(y0, -e);
    y1 = common::scale_pow2(y1, -e);
    y2 = common::scale_pow2(y2, -e);
  }
  double sq = y1 * y1 + y0 * y0;
  if (len == 3) sq = sq + y2 * y2;
  const double norm = std::sqrt(sq);
  const double beta = y0 < 0.0 ? norm : -norm;
  BulgeReflector r;
  r.len = len;
  r.v[0] = 1.0;
  r.v[1] = y1 / (y0 - beta);
  r.v[2] = len == 3 ? y2 / (y0 - beta) : 0.0;
  r.tau = (beta - y0) / beta;
  r.beta = e != 0 ? common::scale_pow2(beta, e) : beta;
  return r;
}

namespace {

void check_rows(std::span<const double> t, std::size_t r, std::size_t len, std::size_t stride, std::size_t c1) {
  if ((r + len - 1) * stride + c1 >= t.size() || c1 >= stride)
    sorn_base::fatal("invariant: bulge rows " + std::to_string(r) + ".." + std::to_string(r + len - 1) +
                     " lie inside the matrix");
}

// Column by column: w = ((0 + v0·T[r,j]) + v1·T[r+1,j]) + v2·T[r+2,j], then
// T[r+i,j] -= vi·(w·tau). The same arithmetic as the right application to
// a row, so a transposed matrix gets exactly the right application's result.
void apply_left_columns(std::span<double> t, const BulgeReflector& refl, std::size_t r, std::size_t stride,
                        std::size_t c0, std::size_t c1) {
  const double v0 = refl.v[0], v1 = refl.v[1], v2 = refl.v[2], tau = refl.tau;
  double* r0 = t.data() + r * stride;
  double* r1 = r0 + stride;
  if (refl.len == 3) {
    double* r2 = r1 + stride;
    for (std::size_t j = c0; j <= c1; ++j) {
      double w = ((0.0 + v0 * r0[j]) + v1 * r1[j]) + v2 * r2[j];
      w = w * tau;
      r0[j] -= v0 * w;
      r1[j] -= v1 * w;
      r2[j] -= v2 * w;
    }
  } else {
    for (std::size_t j = c0; j <= c1; ++j) {
      double w = (0.0 + v0 * r0[j]) + v1 * r1[j];
      w = w * tau;
      r0[j] -= v0 * w;
      r1[j] -= v1 * w;
    }
  }
}

}  // namespace

void apply_left(std::span<double> t, const BulgeReflector& refl, std::size_t r, std::size_t stride, std::size_t c0,
                std::size_t c1, std::span<double> scratch) {
  if (c1 < c0) return;
  const std::size_t len = refl.len;
  check_rows(t, r, len, stride, c1);
  if (c1 - c0 < DIRECT_COLUMNS) return apply_left_columns(t, refl, r, stride, c0, c1);
  const std::size_t width = c1 - c0 + 1;
  if (scratch.size() < width) sorn_base::fatal("invariant: bulge scratch row holds the block width");
  std::span<double> w = scratch.first(width);
  std::fill(w.begin(), w.end(), 0.0);
  for (std::size_t i = 0; i < len; ++i)
    Scalar<double>::axpy_slice(std::span<const double>(t.subspan((r + i) * stride + c0, width)), w, refl.v[i]);
  for (double& x : w) x *= refl.tau;
  // The rows' updates T[r+i, c0..c1] += (0 - vi)·w in one row-update call.
  const double minus_v[3] = {0.0 - refl.v[0], 0.0 - refl.v[1], 0.0 - refl.v[2]};
  Scalar<double>::axpy_rows(std::span<const double>(minus_v, len), std::span<const double>(w),
                            t.subspan(r * stride + c0), stride, len, width);
}

void accumulate(std::span<double> qt, const BulgeReflector& refl, std::size_t k, std::size_t n) {
  check_rows(qt, k, refl.len, n, n - 1);
  apply_left_columns(qt, refl, k, n, 0, n - 1);
}

// The reflector from the right on columns k .. k+len-1 of rows r0 .. r1 of a
// row-major matrix with row stride `stride`.
void apply_right(std::span<double> m, const BulgeReflector& refl, std::size_t stride, std::size_t k, std::size_t r0,
                 std::size_t r1) {
  const std::size_t len = refl.len;
  if (r1 * stride + k + len - 1 >= m.size() || k + len > stride)
    sorn_base::fatal("invariant: bulge columns " + std::to_string(k) + ".." + std::to_string(k + len - 1) +
                     " lie inside the matrix");
  const double v0 = refl.v[0], v1 = refl.v[1], v2 = refl.v[2], tau = refl.tau;
  double* row = m.data() + r0 * stride + k;
  // The two lengths in separate loops: the row walk is the hot loop of a
  // sweep, and with the length fixed every row is three loads and stores.
  if (len == 3) {
    for (std::size_t i = r0; i <= r1; ++i, row += stride) {
      double w = ((0.0 + v0 * row[0]) + v1 * row[1]) + v2 * row[2];
      w = w * tau;
      row[0] -= v0 * w;
      row[1] -= v1 * w;
      row[2] -= v2 * w;
    }
  } else {
    for (std::size_t i = r0; i <= r1; ++i, row += stride) {
      double w = (0.0 + v0 * row[0]) + v1 * row[1];
      w = w * tau;
      row[0] -= v0 * w;
      row[1] -= v1 * w;
    }
  }
}

}  // namespace bulge

// ---- the driver -----------------------------------------------------------------

namespace {

// Constants of one call.
struct Setup {
  double eps;
  double rtmin;
  double rtmax;
  double floor;
  std::uint64_t itmax;
};

Setup make_setup(std::span<const double> t, std::size_t n) {
  Setup s;
  s.eps = common::machine().eps;
  const double rs = std::sqrt(common::machine().safmin);
  s.rtmin = rs + s.eps * rs;
  const double rl = std::sqrt(common::machine().fmax * 0.25);
  s.rtmax = rl - s.eps * rl;
  s.floor = deflation::run_floor(t, n);
  s.itmax = 30 * static_cast<std::uint64_t>(std::max<std::size_t>(10, n));
  return s;
}

// The shift source of sweep number `sweep` (1-based) of the window [l, hi]:
// exceptional shifts every tenth sweep break cycles of the standard ones.
shift::Shifts sweep_shifts(std::span<const double> t, std::size_t n, std::size_t l, std::size_t hi,
                           std::uint64_t sweep) {
  if (sweep % 20 == 0) {
    const double s = std::fabs(t[at(t, n, hi, hi - 1)]) + std::fabs(t[at(t, n, hi - 1, hi - 2)]);
    const double h11 = 0.75 * s + t[at(t, n, hi, hi)];
    return shift::of_block(h11, -0.4375 * s, s, h11);
  }
  if (sweep % 10 == 0) {
    const double s = std::fabs(t[at(t, n, l + 1, l)]) + std::fabs(t[at(t, n, l + 2, l + 1)]);
    const double h11 = 0.75 * s + t[at(t, n, l, l)];
    return shift::of_block(h11, -0.4375 * s, s, h11);
  }
  return shift::of_block(t[at(t, n, hi - 1, hi - 1)], t[at(t, n, hi - 1, hi)], t[at(t, n, hi, hi - 1)],
                         t[at(t, n, hi, hi)]);
}

// One double-shift sweep over the window [l, hi] (hi - l >= 2).
void sweep(std::span<double> t, std::size_t n, std::optional<std::span<double>> qt, std::size_t l, std::size_t hi,
           const shift::Shifts& shifts, const Setup& c, std::span<double> scratch) {
  // Start row: the lowest m whose bulge would not disturb a negligible
  // T[m, m-1], so that the sweep can start inside the window.
  std::size_t m = hi - 2;
  shift::BulgeColumn x = shift::first_column(t, n, m, shifts);
  bool two_small = false;
  while (m > l) {
    const double lhs = std::fabs(t[at(t, n, m, m - 1)]) * (std::fabs(x.x1) + std::fabs(x.x2));
    const double rhs = c.eps * std::fabs(x.x0) *
                       (std::fabs(t[at(t, n, m - 1, m - 1)]) + std::fabs(t[at(t, n, m, m)]) +
                        std::fabs(t[at(t, n, m + 1, m + 1)]));
    if (lhs <= rhs) {
      two_small = true;
      break;
    }
    --m;
    x = shift::first_column(t, n, m, shifts);
  }

  const std::size_t c1 = qt ? n - 1 : hi;
  const std::size_t r0 = qt ? 0 : l;
  for (std::size_t k = m; k < hi; ++k) {
    const std::size_t len = k + 1 < hi ? 3 : 2;
    if (auto refl = bulge::stack_reflector(x, len, c.rtmin, c.rtmax)) {
      if (k > m) {
        t[at(t, n, k, k - 1)] = refl->beta;
        t[at(t, n, k + 1, k - 1)] = 0.0;
        if (len == 3) t[at(t, n, k + 2, k - 1)] = 0.0;
      } else if (two_small) {
        const std::size_t idx = at(t, n, k, k - 1);
        t[idx] = (1.0 - refl->tau) * t[idx];
      }
      bulge::apply_left(t, *refl, k, n, k, c1, scratch);
      bulge::apply_right(t, *refl, n, k, r0, std::min(k + len, hi));
      if (qt) bulge::accumulate(*qt, *refl, k, n);
    }
    if (k + 1 < hi) {
      x.x0 = t[at(t, n, k + 1, k)];
      x.x1 = t[at(t, n, k + 2, k)];
      x.x2 = k + 3 <= hi ? t[at(t, n, k + 3, k)] : 0.0;
    }
  }
}

}  // namespace

sorn::Result<void> iterate(std::span<double> t, std::size_t n, std::optional<std::span<double>> qt) {
  if (n < 3 || t.size() != n * n || (qt && qt->size() != n * n))
    sorn_base::fatal("invariant: the Francis iteration runs on an order-3-or-more square matrix");
  const Setup c = make_setup(t, n);

  std::array<double, FIXED_SCRATCH> fixed{};
  std::vector<double> heap;
  std::span<double> scratch(fixed);
  if (n > FIXED_SCRATCH) {
    heap.assign(n, 0.0);
    scratch = heap;
  }

  std::size_t hi = n - 1;
  std::uint64_t it = 0;
  bool relaxed = false;
  for (;;) {
    // Deflation search from the bottom of the window.
    std::size_t l = 0;
    bool found = false;
    for (std::size_t k = hi; k >= 1; --k) {
      if (deflation::negligible_subdiagonal(t, n, k, relaxed, c.floor)) {
        l = k;
        found = true;
        t[at(t, n, k, k - 1)] = 0.0;
        break;
      }
    }
    if (l == hi || l + 1 == hi) {
      if (l == hi) {
        hi -= 1;
      } else if (found) {
        // A 2×2 block converged; hi - 2 cannot wrap since l >= 1 here.
        hi -= 2;
      } else {
        break;  // only the top 2×2 block is left
      }
      if (hi == 0) break;
      it = 0;
      relaxed = false;
      continue;
    }
    if (it == c.itmax)
      return sorn::domain::error::fail(
          sorn::SornError::convergence(c.itmax, smallest_relative_subdiagonal(t, n, l, hi), c.eps));
    const shift::Shifts shifts = sweep_shifts(t, n, l, hi, it + 1);
    sweep(t, n, qt, l, hi, shifts, c, scratch);
    relaxed = it >= 19;
    ++it;
  }
  return {};
}

}  // namespace sorn_ops::application::linalg::schur::francis
