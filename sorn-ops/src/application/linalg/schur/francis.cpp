// The Francis double-shift QR iteration: deflation tests, shifts, the bulge
// reflector and the sweep driver (see schur/francis.hpp).
//
// The routine followed is LAPACK's DLAHQR (Francis's implicit double-shift
// QR with a three-entry bulge): its deflation test with the Ahues–Tisseur
// refinement, its shifts and exceptional shifts, its start-row test and its
// sweep. The order of every floating-point operation here is fixed on
// purpose and the build never contracts a*b + c, so the iteration takes the
// same path on every processor.
//
// Departures from DLAHQR:
// - every left application of a sweep uses the column-by-column formula
//   (w = v·x, x -= v·(w·tau), unfused), however wide the block; wide blocks
//   once went through fused SIMD row AXPYs, which changed only last bits and
//   made them depend on the processor;
// - from order 96 on, a sweep's reflectors are taken 64 at a time: the chase
//   runs on the block the chunk touches and the rest of T (and Qᵀ) takes the
//   chunk afterwards, strip by strip, on the executor for large orders. Each
//   element sees the same reflectors in the same order with the same
//   formula, so the bits are those of applying each reflector at once (this
//   is the delayed update of LAPACK's DLAQR5, without its multi-bulge
//   chains and without accumulating the chunk into a matrix product, which
//   would reorder the sums);
// - Q is carried transposed, so its updates walk contiguous rows.
#include "sorn_ops/application/linalg/schur/francis.hpp"

#include <algorithm>
#include <bit>
#include <limits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "sorn_ops/application/linalg/common/common.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"
#include <sorn_base/fatal.hpp>

namespace sorn_ops::application::linalg::schur::francis {

namespace {

namespace common = linalg::common;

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

// Reflectors per chunk of a sweep: the chase's serial block grows with it,
// the number of deferred passes (and fork-joins) shrinks with it.
constexpr std::size_t SWEEP_CHUNK = 64;
// Orders from which sweeps are taken in chunks; below, one chunk is the
// whole sweep and every reflector is applied everywhere at once.
constexpr std::size_t CHUNKED_MIN_ORDER = 96;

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

// ---- the two reflector loops every update goes through ---------------------

namespace {

// Rows r .. r+len-1 of columns j0 .. j1-1 become H times themselves, column
// by column: w = ((0 + v0·T[r,j]) + v1·T[r+1,j]) + v2·T[r+2,j], w = w·tau,
// then T[r+i,j] -= vi·w. The same arithmetic as the right application to a
// row, so a transposed matrix gets exactly the right application's result.
void reflect_columns(double* m, std::size_t stride, const bulge::BulgeReflector& refl, std::size_t r,
                     std::size_t j0, std::size_t j1) {
  if (j1 <= j0) return;
  common::reflect_rows_columnwise(m + r * stride + j0, stride, refl.len, j1 - j0, refl.v[0], refl.v[1], refl.v[2],
                                  refl.tau);
}

// Columns k .. k+len-1 of rows i0 .. i1-1 become themselves times H, row by
// row with the formula above. The rows are independent chains, so the loop
// keeps several in flight.
void reflect_rows(double* m, std::size_t stride, const bulge::BulgeReflector& refl, std::size_t k, std::size_t i0,
                  std::size_t i1) {
  const double v0 = refl.v[0], v1 = refl.v[1], v2 = refl.v[2], tau = refl.tau;
  double* row = m + i0 * stride + k;
  // The two lengths in separate loops: the row walk is the hot loop of a
  // sweep, and with the length fixed every row is three loads and stores.
  if (refl.len == 3) {
    for (std::size_t i = i0; i < i1; ++i, row += stride) {
      double w = ((0.0 + v0 * row[0]) + v1 * row[1]) + v2 * row[2];
      w = w * tau;
      row[0] -= v0 * w;
      row[1] -= v1 * w;
      row[2] -= v2 * w;
    }
  } else {
    for (std::size_t i = i0; i < i1; ++i, row += stride) {
      double w = (0.0 + v0 * row[0]) + v1 * row[1];
      w = w * tau;
      row[0] -= v0 * w;
      row[1] -= v1 * w;
    }
  }
}

void check_rows(std::span<const double> t, std::size_t r, std::size_t len, std::size_t stride, std::size_t c1) {
  if ((r + len - 1) * stride + c1 >= t.size() || c1 >= stride)
    sorn_base::fatal("invariant: bulge rows " + std::to_string(r) + ".." + std::to_string(r + len - 1) +
                     " lie inside the matrix");
}

}  // namespace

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

void apply_left(std::span<double> t, const BulgeReflector& refl, std::size_t r, std::size_t stride, std::size_t c0,
                std::size_t c1) {
  if (c1 < c0) return;
  check_rows(t, r, refl.len, stride, c1);
  reflect_columns(t.data(), stride, refl, r, c0, c1 + 1);
}

void accumulate(std::span<double> qt, const BulgeReflector& refl, std::size_t k, std::size_t n) {
  check_rows(qt, k, refl.len, n, n - 1);
  reflect_columns(qt.data(), n, refl, k, 0, n);
}

// The reflector from the right on columns k .. k+len-1 of rows r0 .. r1 of a
// row-major matrix with row stride `stride`.
void apply_right(std::span<double> m, const BulgeReflector& refl, std::size_t stride, std::size_t k, std::size_t r0,
                 std::size_t r1) {
  const std::size_t len = refl.len;
  if (r1 * stride + k + len - 1 >= m.size() || k + len > stride)
    sorn_base::fatal("invariant: bulge columns " + std::to_string(k) + ".." + std::to_string(k + len - 1) +
                     " lie inside the matrix");
  reflect_rows(m.data(), stride, refl, k, r0, r1 + 1);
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

// The start row of a sweep: the lowest m whose bulge would not disturb a
// negligible T[m, m-1], so that the sweep can start inside the window; and
// whether it stopped there on that test (the two-small flag).
struct Start {
  std::size_t m;
  bool two_small;
  shift::BulgeColumn x;
};

Start start_row(std::span<const double> t, std::size_t n, std::size_t l, std::size_t hi,
                const shift::Shifts& shifts, const Setup& c) {
  std::size_t m = hi - 2;
  shift::BulgeColumn x = shift::first_column(t, n, m, shifts);
  while (m > l) {
    const double lhs = std::fabs(t[at(t, n, m, m - 1)]) * (std::fabs(x.x1) + std::fabs(x.x2));
    const double rhs = c.eps * std::fabs(x.x0) *
                       (std::fabs(t[at(t, n, m - 1, m - 1)]) + std::fabs(t[at(t, n, m, m)]) +
                        std::fabs(t[at(t, n, m + 1, m + 1)]));
    if (lhs <= rhs) return {m, true, x};
    --m;
    x = shift::first_column(t, n, m, shifts);
  }
  return {m, false, x};
}

// One reflector of a sweep as the deferred updates replay it: it acts on
// rows (from the left) or columns (from the right) k .. k+len-1.
struct Logged {
  std::size_t k;
  bulge::BulgeReflector refl;
};

// What a chunk of a sweep leaves for later: its reflectors, the columns
// right of the chase's block (left products on rows k .. k+len-1), the rows
// above it (right products on columns k .. k+len-1) and the rows of Qᵀ.
struct Deferred {
  std::span<double> t;
  std::size_t n;
  std::span<const Logged> log;
  std::size_t col_begin, col_end;  // T's columns for the left products
  std::size_t row_begin, row_end;  // T's rows for the right products
  std::size_t chunk_begin, chunk_end;  // T's columns the chunk's reflectors touch
  double* qt;                      // Qᵀ, or null
};

// The reflectors of `log`, in order, from the left on rows k .. k+len-1 of
// columns j0 .. j1-1 of the row-major matrix m (row stride `stride`): the
// direct formula of the narrow left application for every column.
void replay_left(double* m, std::size_t stride, std::span<const Logged> log, std::size_t j0, std::size_t j1) {
  for (const Logged& r : log) reflect_columns(m, stride, r.refl, r.k, j0, j1);
}

// The reflectors of `log`, in order, from the right on columns k ..
// k+len-1 of rows i0 .. i1-1, columns c0 .. c1-1 holding every k .. k+len-1.
// The block is transposed into `work` first, so each reflector becomes the
// left product of the column formula on contiguous rows: the same
// arithmetic on every element, now across rows in vector lanes.
void replay_right(double* m, std::size_t stride, std::span<const Logged> log, std::size_t i0, std::size_t i1,
                  std::size_t c0, std::size_t c1, std::vector<double>& work) {
  const std::size_t rows = i1 - i0, cols = c1 - c0;
  work.resize(rows * cols);
  double* const block = m + i0 * stride + c0;
  common::transpose(block, stride, rows, cols, work.data(), rows);
  for (const Logged& r : log) reflect_columns(work.data(), rows, r.refl, r.k - c0, 0, rows);
  common::transpose(work.data(), rows, cols, rows, block, stride);
}

// Columns per strip of a deferred left product and rows per block of a
// deferred right one: a strip of a 64-reflector chunk is 66 rows of 2 KiB,
// at home in the level-2 cache while the chunk's reflectors pass over it.
constexpr std::size_t STRIP_COLUMNS = 256;
constexpr std::size_t BLOCK_ROWS = 128;
// Reflector-row (or -column) updates below which a chunk's deferred work
// stays on the calling thread.
constexpr std::size_t PARALLEL_MIN_UPDATES = std::size_t{1} << 15;

void run_deferred(const Deferred& d) {
  if (d.log.empty()) return;
  const std::size_t left_cols = d.col_end - d.col_begin;
  const std::size_t right_rows = d.row_end - d.row_begin;
  const std::size_t q_cols = d.qt != nullptr ? d.n : 0;
  const std::size_t left_strips = (left_cols + STRIP_COLUMNS - 1) / STRIP_COLUMNS;
  const std::size_t right_blocks = (right_rows + BLOCK_ROWS - 1) / BLOCK_ROWS;
  const std::size_t q_strips = (q_cols + STRIP_COLUMNS - 1) / STRIP_COLUMNS;
  double* t = d.t.data();
  // Tasks touch disjoint parts (columns right of the chase's block, rows
  // above it, Qᵀ) and each replays the log in order, so the bits do not
  // depend on how the tasks are spread.
  auto task = [&](std::size_t i) {
    if (i < left_strips) {
      const std::size_t j0 = d.col_begin + i * STRIP_COLUMNS;
      return replay_left(t, d.n, d.log, j0, std::min(j0 + STRIP_COLUMNS, d.col_end));
    }
    i -= left_strips;
    if (i < right_blocks) {
      const std::size_t r0 = d.row_begin + i * BLOCK_ROWS;
      thread_local std::vector<double> work;
      return replay_right(t, d.n, d.log, r0, std::min(r0 + BLOCK_ROWS, d.row_end), d.chunk_begin, d.chunk_end,
                          work);
    }
    i -= right_blocks;
    const std::size_t j0 = i * STRIP_COLUMNS;
    replay_left(d.qt, d.n, d.log, j0, std::min(j0 + STRIP_COLUMNS, q_cols));
  };
  const std::size_t tasks = left_strips + right_blocks + q_strips;
  const std::size_t updates = d.log.size() * (left_cols + right_rows + q_cols);
  if (tasks >= 2 && updates >= PARALLEL_MIN_UPDATES) {
    tavrel::parallel::for_each_index_with(
        tasks, [&](std::uint64_t i) { task(static_cast<std::size_t>(i)); }, tavrel::parallel::LoopPolicy::Parallel);
    return;
  }
  for (std::size_t i = 0; i < tasks; ++i) task(i);
}

// One double-shift sweep over the window [l, hi] (hi - l >= 2), its
// reflectors taken `chunk` at a time (0: all at once, each applied
// everywhere before the next is formed).
//
// The chase of a chunk needs only the block of rows and columns its
// reflectors touch: the left products go as far right as the last column
// the chunk's right products touch, the right products start at the
// chunk's first row. What lies right of that block (up to the window's end,
// or T's last column with Q) and above it (from the window's top, or row 0
// with Q), and Qᵀ, is read by no later step of the chunk; it receives the
// chunk's reflectors afterwards, in their order, before the next chunk
// starts. Every element thus sees the same reflectors in the same order
// with the same formula as when each reflector is applied at once.
void sweep(std::span<double> t, std::size_t n, std::optional<std::span<double>> qt, std::size_t l, std::size_t hi,
           const shift::Shifts& shifts, const Setup& c, std::size_t chunk, std::vector<Logged>& log) {
  const Start st = start_row(t, n, l, hi, shifts, c);
  shift::BulgeColumn x = st.x;
  const std::size_t c1 = qt ? n - 1 : hi;
  const std::size_t r0 = qt ? 0 : l;
  const std::size_t step = chunk == 0 ? hi : chunk;
  for (std::size_t k0 = st.m; k0 < hi; k0 += step) {
    const std::size_t k1 = std::min(k0 + step, hi);
    // The chase's block: columns up to e, rows from k0 (all columns and rows
    // when the chunk is the whole sweep and nothing is deferred).
    const std::size_t e = chunk == 0 ? c1 : std::min(k1 + 1, hi);
    const std::size_t top = chunk == 0 ? r0 : k0;
    log.clear();
    for (std::size_t k = k0; k < k1; ++k) {
      const std::size_t len = k + 1 < hi ? 3 : 2;
      if (auto refl = bulge::stack_reflector(x, len, c.rtmin, c.rtmax)) {
        if (k > st.m) {
          t[at(t, n, k, k - 1)] = refl->beta;
          t[at(t, n, k + 1, k - 1)] = 0.0;
          if (len == 3) t[at(t, n, k + 2, k - 1)] = 0.0;
        } else if (st.two_small) {
          const std::size_t idx = at(t, n, k, k - 1);
          t[idx] = (1.0 - refl->tau) * t[idx];
        }
        bulge::apply_left(t, *refl, k, n, k, e);
        bulge::apply_right(t, *refl, n, k, top, std::min(k + len, hi));
        if (chunk == 0 && qt) bulge::accumulate(*qt, *refl, k, n);
        log.push_back({k, *refl});
      }
      if (k + 1 < hi) {
        x.x0 = t[at(t, n, k + 1, k)];
        x.x1 = t[at(t, n, k + 2, k)];
        x.x2 = k + 3 <= hi ? t[at(t, n, k + 3, k)] : 0.0;
      }
    }
    if (chunk == 0) continue;
    run_deferred({t, n, log, e + 1, c1 + 1, r0, k0, k0, std::min(k1 + 1, hi) + 1, qt ? qt->data() : nullptr});
  }
}

}  // namespace

sorn::Result<void> iterate(std::span<double> t, std::size_t n, std::optional<std::span<double>> qt) {
  return iterate_chunked(t, n, qt, n >= CHUNKED_MIN_ORDER ? SWEEP_CHUNK : 0);
}

sorn::Result<void> iterate_chunked(std::span<double> t, std::size_t n, std::optional<std::span<double>> qt,
                                   std::size_t chunk) {
  if (n < 3 || t.size() != n * n || (qt && qt->size() != n * n))
    sorn_base::fatal("invariant: the Francis iteration runs on an order-3-or-more square matrix");
  const Setup c = make_setup(t, n);
  std::vector<Logged> log;
  log.reserve(chunk == 0 ? n : chunk);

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
    sweep(t, n, qt, l, hi, shifts, c, chunk, log);
    relaxed = it >= 19;
    ++it;
  }
  return {};
}

}  // namespace sorn_ops::application::linalg::schur::francis
