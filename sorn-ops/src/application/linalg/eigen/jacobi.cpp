// The classical Jacobi symmetric eigensolver (see eigen/jacobi.hpp).
//
// ---- the method and where this solver departs from it ----
//
// The method is C. G. J. Jacobi's (1846) in its classical form, as
// H. H. Goldstine, F. J. Murray and J. von Neumann stated it for computers
// (1959) and Golub and Van Loan give it (Matrix Computations, "the classical
// Jacobi algorithm"): every step annihilates the off-diagonal entry of
// largest magnitude with one plane rotation of A from both sides, and
// accumulates the rotation into V. The rotation angle is the one-step
// θ = ½·atan2(2·apq, aqq − app), not the tangent formula of Rutishauser's
// Handbook routine, and the diagonal is updated from c² and s² directly.
// Departures:
// - convergence is decided entry by entry and relative to the diagonal:
//   (i, k) is negligible when |A[i,k]| <= ε·max(√|A[i,i]|·√|A[k,k]|, ε·‖A‖_F)
//   (the relative test of Demmel and Veselić, with an absolute floor), and
//   the pivot is the largest entry that is not yet negligible;
// - A is first scaled by an exact power of two so that no intermediate can
//   overflow or underflow, and the eigenvalues are scaled back at the end;
// - the rotation count is bounded by ROTATIONS_PER_ORDER_SQUARED·n²;
// - the solver is not wholly serial: from RotationLog's PARALLEL_MIN_ORDER
//   on, the eigenvector rotations are applied on the executor's workers
//   while the calling thread rotates A, with bits that do not depend on
//   the number of threads.
//
// ---- how it is laid out ----
//
// A is symmetrised once and from then on only its upper triangle (and the
// diagonal) is read or written: a rotation updates A[k,p] and A[k,q] where
// they lie in that triangle, so the result equals that of a full symmetric
// update without paying for the mirrored half. The pivot is not searched
// for: every row keeps its candidate, and one vector scan over the rows'
// candidates names the winner (eigen/rotation.hpp), with the full scan's
// pivot every time; after a rotation the rows are tested against their
// candidates on whole vectors, and only the rows that fail are repaired. The
// eigenvectors are accumulated as the rows of Vᵀ, so that a rotation updates
// two contiguous rows there too, and those rotations wait in a log that is
// applied block by block; V is formed by one transpose at the end, together
// with the ascending order.
#include "sorn_ops/application/linalg/eigen/jacobi.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/application/linalg/eigen/rotation.hpp"
#include "sorn_ops/application/linalg/scaling/gate.hpp"
#include "sorn_ops/application/linalg/scaling/norm_ratio.hpp"
#include "sorn_ops/domain/scalar/lanes.hpp"
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

namespace sorn_ops::application::linalg::eigen {

namespace {

using sorn::Result;
using sorn::SornError;
using sorn::domain::error::fail;
using sorn_ops::domain::scalar::lanes::F64x2;
using sorn_ops::domain::scalar::lanes::I64x2;
using sorn_ops::domain::scalar::lanes::load;
using sorn_ops::domain::scalar::lanes::magnitude;
using sorn_ops::domain::scalar::lanes::splat;
using sorn_ops::domain::scalar::lanes::store;

// The rotation budget per entry of the matrix: classical Jacobi needs a few
// rotations per off-diagonal pair (about 2.2·n² on random matrices of order
// 256 to 1024), so 32·n² is only ever reached by a matrix that does not
// converge.
constexpr std::uint64_t ROTATIONS_PER_ORDER_SQUARED = 32;

// amax · √(Σ (a / amax)²) in row-major order; 0 for a zero matrix.
double frobenius(std::span<const double> a, double amax) {
  if (amax == 0.0) return 0.0;
  double s = 0.0;
  for (double v : a) {
    const double r = v / amax;
    s += r * r;
  }
  return amax * std::sqrt(s);
}

Result<void> check_finite(const common::Matrix& a) {
  const std::size_t t = common::first_non_finite(a.span());
  if (t == a.values.size()) return {};
  return fail(SornError::invalid_input("symmetric eigensolver input has a non-finite entry at (" +
                                       std::to_string(t / a.cols) + ", " + std::to_string(t % a.cols) + ")"));
}

// The first pair (i, j), i < j, whose mirror images differ by more than
// (n + 2)·ε·‖A‖_F. The comparison runs on the entries times 2^-k, k the
// exponent of the largest magnitude: exact wherever nothing leaves the
// normal range, so it decides every pair as the unscaled comparison would,
// except that ‖A‖_F can no longer overflow to infinity and accept any pair.
Result<void> check_symmetric(const common::Matrix& a) {
  const std::size_t n = a.rows;
  const double amax = common::largest_magnitude(a.data(), a.values.size());
  if (amax == 0.0) return {};
  const int k = common::exponent_of(amax);
  std::vector<double> s(a.values.begin(), a.values.end());
  common::scale_pow2(std::span<double>(s), -k);
  const double x = frobenius(s, common::scale_pow2(amax, -k));
  const double tol = static_cast<double>(n + 2) * common::machine().eps * x;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j)
      if (std::fabs(s[i * n + j] - s[j * n + i]) > tol)
        return fail(SornError::invalid_input("symmetric eigensolver input is not symmetric at (" + std::to_string(i) +
                                             ", " + std::to_string(j) + ")"));
  return {};
}

// The exponent e by which A is divided so that no rotation intermediate can
// overflow (squares of entries up to the norm) or lose the convergence test
// to underflow.
Result<int> balancing_exponent_of(std::span<const double> a) {
  const double amax = common::largest_magnitude(a.data(), a.size());
  if (amax == 0.0) return 0;
  const auto& c = common::machine();
  const int r = scaling::norm_ratio_log2(a, amax);
  const double lo = common::scale_pow2(c.safmin, 52);
  const double hi = common::scale_pow2(c.fmax, -r - 1);
  if (lo > hi)
    return fail(SornError::overflow(
        "the matrix order exceeds the scalar's exponent range: its bounded intermediates cannot be kept finite"));
  return scaling::balancing_exponent(amax, lo, hi).value_or(0);
}

std::uint64_t rotation_limit(std::size_t n) {
  std::uint64_t sq, l;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(n), static_cast<std::uint64_t>(n), &sq) ||
      __builtin_mul_overflow(sq, ROTATIONS_PER_ORDER_SQUARED, &l))
    return UINT64_MAX;
  return std::max<std::uint64_t>(l, 1);
}

// Doubles per cache line.
constexpr std::size_t LINE_DOUBLES = 8;

// The rotations of Vᵀ, applied late, in column blocks, and beside the
// rotation of A. No rotation of Vᵀ feeds back into A or the pivot search, so
// they wait in a log; applying a full log runs the whole log over one block
// of columns of Vᵀ before the next block, which keeps that block in cache
// instead of streaming two full rows of a large Vᵀ per rotation. From
// PARALLEL_MIN_ORDER on, a full log is applied by the executor's workers
// while the calling thread rotates A on and fills the next log; the next
// log waits for that. Every element still receives the same rotations in
// the same order, whichever thread applies them, so the bits are those of
// rotating at once.
class RotationLog {
 public:
  // Vᵀ holds n×n values, row i at vt.row(i). A log never holds more than
  // `limit` rotations, the solver's budget, nor more than n² below
  // PARALLEL_MIN_ORDER: a small matrix reserves a small log instead of a
  // full one it would map and unmap on every call, and there Vᵀ stays in
  // the level-1 cache, so a log applied a few times costs nothing more.
  RotationLog(common::Matrix& vt, std::size_t n, std::uint64_t limit) : vt_(vt), n_(n) {
    const std::uint64_t small = n < PARALLEL_MIN_ORDER ? std::max<std::uint64_t>(SMALL_LOG_MIN, n * n) : CAPACITY;
    filling_.reserve(static_cast<std::size_t>(std::min({CAPACITY, limit, small})));
    // Block edges sit on cache-line edges of Vᵀ (its row stride is whole
    // lines), so that two threads never write to one line: the buffer
    // itself may start inside a line.
    const std::size_t misalign = reinterpret_cast<std::uintptr_t>(vt.data()) % 64 / sizeof(double);
    lead_ = std::min(n, (LINE_DOUBLES - misalign) % LINE_DOUBLES);
    blocks_ = std::max<std::size_t>(1, (n - lead_ + BLOCK_COLUMNS - 1) / BLOCK_COLUMNS);
  }

  void push(std::size_t p, std::size_t q, double c, double s) {
    filling_.push_back(jostra::simd::PlaneRotation{p, q, c, s});
  }
  bool full() const { return filling_.size() == filling_.capacity(); }

  // Calls more() on the calling thread, which rotates A and fills the log
  // anew, while the rotations logged so far are applied to Vᵀ; returns when
  // both are done.
  template <class F>
  void apply_beside(const F& more) {
    // The second log is made when the first fills, once per solve: most
    // small matrices converge before that.
    if (applying_.capacity() < filling_.capacity()) applying_.reserve(filling_.capacity());
    applying_.swap(filling_);
    filling_.clear();
    const std::uint64_t units = 1 + blocks_;
    auto run = [&](std::uint64_t first, std::uint64_t count) {
      for (std::uint64_t u = first; u < first + count; ++u) {
        if (u == 0) {
          more();
        } else {
          apply(applying_, static_cast<std::size_t>(u - 1));
        }
      }
    };
    if (n_ < PARALLEL_MIN_ORDER) {
      run(0, units);
    } else {
      infrastructure::parallel::schedule_unit_shares(
          units, std::min<std::uint64_t>(units, infrastructure::parallel::parallel_capacity()), run);
    }
  }

  // Applies what is logged, on the calling thread.
  void flush() {
    for (std::size_t b = 0; b < blocks_; ++b) apply(filling_, b);
    filling_.clear();
  }

 private:
  void apply(const std::vector<jostra::simd::PlaneRotation>& log, std::size_t b) {
    const std::size_t j0 = b == 0 ? 0 : lead_ + b * BLOCK_COLUMNS;
    const std::size_t j1 = std::min(n_, lead_ + (b + 1) * BLOCK_COLUMNS);
    common::rotate_row_pairs(vt_.data() + j0, vt_.cols, j1 - j0, log.data(), log.size());
  }

  // 64 columns: two 512-byte row pieces per rotation, and a block of Vᵀ of
  // at most 512 KiB up to order 1024, which stays in a core's L2 beside the
  // lines of A that the rotations' column sides bring in.
  static constexpr std::size_t BLOCK_COLUMNS = 64;
  // Enough rotations to reuse each block's lines many times over: classical
  // Jacobi visits every row about once per n/2 rotations, so 8192 rotations
  // come back to each piece of a block some 16 times at order 1024 (1024
  // rotations measured 10 to 15 % slower there, from order 512 on).
  static constexpr std::size_t CAPACITY = 8192;
  // The order from which full logs go to the workers: there a log takes
  // the calling thread some milliseconds of rotations of A, far more than
  // handing out the blocks costs, and its application is 10 to 15 % of
  // the solve that the workers take off the calling thread.
  static constexpr std::size_t PARALLEL_MIN_ORDER = 128;
  // The smallest log below PARALLEL_MIN_ORDER: 16 rotations take 512 bytes,
  // which the C heap serves from its small bins. An order-4 solve needs
  // about as many; a request of a kilobyte or more first makes the heap
  // merge its free small chunks. Order 4, interleaved in one process:
  // 3.0-3.2 us a solve with a log of 512 rotations, 2.6-2.9 us with 16.
  static constexpr std::uint64_t SMALL_LOG_MIN = 16;
  common::Matrix& vt_;
  std::size_t n_;
  std::size_t lead_;
  std::size_t blocks_;
  std::vector<jostra::simd::PlaneRotation> filling_;
  std::vector<jostra::simd::PlaneRotation> applying_;
};

// Rows ahead of the column side that are asked for early: it reads one
// line per row, a stride the hardware prefetchers do not follow.
constexpr std::size_t PREFETCH_ROWS = 16;

// The rotation in the plane (p, q), p < q, that zeroes A[p,q]: its cosine
// and sine, with A's new diagonal pair and the zeroed pivot written.
struct Plane {
  double c, s;
};

Plane annihilate(common::Matrix& a, std::size_t p, std::size_t q) {
  const double app = a.at(p, p), aqq = a.at(q, q), apq = a.at(p, q);
  const double theta = 0.5 * std::atan2(2.0 * apq, aqq - app);
  const double c = std::cos(theta), s = std::sin(theta);
  const double t = c * s + c * s;
  a.at(p, p) = aqq * (s * s) + (app * (c * c) - apq * t);
  a.at(q, q) = aqq * (c * c) + (app * (s * s) + apq * t);
  a.at(p, q) = 0.0;
  a.at(q, p) = 0.0;
  return Plane{c, s};
}

// Orders from which the rows' candidates are tested after the column side
// of a rotation, on whole vectors of rows, instead of inside it while each
// row's new values are in registers: from order 64 on the column side no
// longer fits the level-1 cache and a lean loop over it pays; below, the
// second pass costs more (order 32 measured 6 % slower with it).
constexpr std::size_t DEFERRED_TEST_MIN_ORDER = 64;

// The deferred column side two rows at a time, on SSE2 pairs: the same
// operations on each entry as the scalar loops below, so the same bits, in
// about half the instructions (the strided entries are loaded and stored one
// by one either way). Both run downwards from the given row and return the
// row below which the scalar loop takes over (at most one row is left).
// Measured at order 256 and not kept: the same loops run upwards, so that
// the candidates' test meets the oldest of these stores first (even), and
// that test made inside the loops with a branch-free append of the failing
// rows, in place of the test's own vector pass (13 % slower); prefetching
// 8 or 32 rows ahead instead of 16 measured even at orders 256 and 1024,
// and so did a second prefetch into the level-2 cache 64 rows ahead
// (orders 256 and 512, interleaved in one process; at order 1024, where A
// no longer fits that cache, 7.4 against 7.2 s, one process per build, four
// rounds): on this core a software prefetch holds a level-1 fill buffer
// whatever cache it names, and the column side already keeps them all
// busy (the prefetches themselves wait for one); the vector test of the
// rows' candidates reading `changed` entry by entry, so that each load is
// served from one of these stores, measured 6 to 8 % slower.
//
// p < k < q: A[p,k] along row p, A[k,q] down column q. Row p's largest
// magnitude is kept per lane, the smaller row winning ties as in the scalar
// loop, starting from (between, between_at) as given, and the lanes are
// merged by the same rule back into them, for the scalar loop to go on.
std::size_t column_pairs_between(double* data, std::size_t ld, std::size_t p, std::size_t q, double c, double s,
                                 double* changed, double& between, std::size_t& between_at) {
  const F64x2 cc = splat(c), ss = splat(s);
  double* const rp = data + p * ld;
  F64x2 best = splat(between);
  I64x2 best_at = {static_cast<long long>(between_at), static_cast<long long>(between_at)};
  std::size_t k = q;
  for (; k >= p + 3; k -= 2) {
    // Lane 0 is row k - 2, lane 1 row k - 1.
    const std::size_t r = k - 2;
    if (r >= PREFETCH_ROWS) {
      __builtin_prefetch(data + (r - PREFETCH_ROWS) * ld + q, 1);
      __builtin_prefetch(data + (r + 1 - PREFETCH_ROWS) * ld + q, 1);
    }
    double* y0 = data + r * ld + q;
    double* y1 = y0 + ld;
    const F64x2 x = load(rp + r), y = F64x2{*y0, *y1};
    const F64x2 xn = cc * x - ss * y, yn = y * cc + x * ss;
    store(rp + r, xn);
    *y0 = yn[0];
    *y1 = yn[1];
    const F64x2 mp = magnitude(xn);
    const I64x2 wins = mp >= best;
    const I64x2 at = {static_cast<long long>(r), static_cast<long long>(r + 1)};
    best_at = (wins & at) | (~wins & best_at);
    best = mp >= best ? mp : best;
    store(changed + r, magnitude(yn));
  }
  const bool second = best[1] > best[0] || (best[1] == best[0] && best_at[1] < best_at[0]);
  between = second ? best[1] : best[0];
  between_at = static_cast<std::size_t>(second ? best_at[1] : best_at[0]);
  return k;
}

// k < p: A[k,p] and A[k,q] in row k, with the larger new magnitude of the
// two in changed[k].
std::size_t column_pairs_above(double* data, std::size_t ld, std::size_t p, std::size_t q, double c, double s,
                               double* changed) {
  const F64x2 cc = splat(c), ss = splat(s);
  std::size_t k = p;
  for (; k >= 2; k -= 2) {
    // Lane 0 is row k - 2, lane 1 row k - 1.
    const std::size_t r = k - 2;
    if (r >= PREFETCH_ROWS) {
      const double* ahead = data + (r - PREFETCH_ROWS) * ld;
      __builtin_prefetch(ahead + p, 1);
      __builtin_prefetch(ahead + q, 1);
      __builtin_prefetch(ahead + ld + p, 1);
      __builtin_prefetch(ahead + ld + q, 1);
    }
    double* r0 = data + r * ld;
    double* r1 = r0 + ld;
    const F64x2 x = F64x2{r0[p], r1[p]}, y = F64x2{r0[q], r1[q]};
    const F64x2 xn = cc * x - ss * y, yn = y * cc + x * ss;
    r0[p] = xn[0];
    r1[p] = xn[1];
    r0[q] = yn[0];
    r1[q] = yn[1];
    const F64x2 mx = magnitude(xn), my = magnitude(yn);
    store(changed + r, mx > my ? mx : my);
  }
  return k;
}

// One rotation of the tracked solver.
//
// Only the upper triangle is kept current: A[k,p] lives at (k,p) for k < p
// and at (p,k) above, and likewise for q, so a rotation touches p + q
// strided entries (the part that costs the most) instead of the 2n of a
// full symmetric update. Each strided entry is loaded, rotated and stored in
// one pass. Each row's pivot candidate is then repaired from its new values:
// in the same pass while they are in registers, or, from
// DEFERRED_TEST_MIN_ORDER on, after it from their magnitudes kept in
// `changed` (room for n values; `scratch` likewise). From that order on the
// new candidates of rows p and q also come from the passes that write them,
// not from a scan of the two rows afterwards.
//
// The column side stays on the calling thread. Shared among helper threads
// (each taking the rows of a fixed band, with the repairs of those rows, and
// handing its share back through a spinning slot per rotation) it was slower
// at every order tried: 512 took 2.4-2.6 s against 1.5 s alone with one to
// three helpers, 1024 14.3-14.9 s against 13.8 s (8-core AVX-512 server, one
// process per build, same bits). Entry {k, p} is rotated by whichever
// thread's band holds k when p is a pivot and by the one holding p when k
// is, so about half the lines a rotation touches were last written in
// another core's cache; the handoff alone costs 0.2-0.5 us a rotation.
//
// Nor is it cheaper to leave the column side to the rows that receive it.
// With A kept whole, rows p and q hold every pair a rotation changes, so a
// rotation can write those two rows only, contiguous, and log itself; each
// other row then replays the rotations it missed, entry by entry and in
// order (the same bits), when it is read next: at its own pivot turn or
// when its candidate is repaired. Order 1024 took 7.5-7.6 s that way
// against 6.8-6.9 s (one process per build, three and four rounds): every
// rotation still costs about n pair updates in the replays, scalar (the
// pairs lie at scattered columns) at 1.2 to 1.6 ns each with the row in
// the level-1 cache, and some five rows a rotation are brought up to date (its
// two and about three repaired). A tiled A, 2 rows by 4 columns to a cache
// line, which halves the lines of the column side and doubles those of the
// row side, was slower in a model of these loops: 4.6 against 3.8 us a
// rotation at order 1024, 1.07 against 0.98 us at 256. Panels of eight
// columns (a panel's lines back to back, row after row) would make the
// column side two sequential streams, but its lines are as many, and the
// row side and the repaired rows would become the strided ones: in a model
// of the column side alone a sequential line cost 1.7-1.9 ns against 2.5 ns
// strided at order 1024 and the same 1.0-1.2 ns at 256, about what the row
// side and the repairs, some 0.4·n lines a rotation, would then cost more.
template <bool Deferred>
void rotate(common::Matrix& a, RotationLog& vt, std::size_t p, std::size_t q, rotation::PivotTracker& tracker,
            double* changed, std::uint64_t* scratch) {
  const std::size_t n = a.rows, ld = a.cols;
  const auto [c, s] = annihilate(a, p, q);
  double* const data = a.data();
  double* const rp = a.row(p);
  double* const rq = a.row(q);
  const std::span<const double> all = a.span();
  tracker.diagonal_changed(all, p, q);
  // k > q: both entries in rows p and q; on the deferred path also where
  // each row's part there first takes its largest magnitude.
  std::size_t beyond[2] = {0, 0};
  if constexpr (Deferred) {
    common::plane_rotate_first_largest(rp + q + 1, rq + q + 1, n - q - 1, c, s, beyond);
  } else {
    common::plane_rotate(rp + q + 1, rq + q + 1, n - q - 1, c, s);
  }
  // p < k < q: A[p,k] along row p, A[k,q] down column q; then k < p:
  // A[k,p] and A[k,q] in row k. On the deferred path row p's largest
  // magnitude between p and q is kept on the way down, ties going to the
  // smaller k, so that row p needs no second pass.
  double between = 0.0;
  std::size_t between_at = p + 1;
  std::size_t k = q;
  if constexpr (Deferred) k = column_pairs_between(data, ld, p, q, c, s, changed, between, between_at);
  for (; k-- > p + 1;) {
    if (k >= PREFETCH_ROWS) __builtin_prefetch(data + (k - PREFETCH_ROWS) * ld + q, 1);
    const double x = rp[k], y = data[k * ld + q];
    const double xn = c * x - s * y, yn = y * c + x * s;
    rp[k] = xn;
    data[k * ld + q] = yn;
    if constexpr (Deferred) {
      const double mp = std::fabs(xn);
      between_at = mp >= between ? k : between_at;
      between = mp >= between ? mp : between;
      changed[k] = std::fabs(yn);
    } else {
      tracker.row_changed(all, k, p, q, 0.0, std::fabs(yn));
    }
  }
  k = p;
  if constexpr (Deferred) k = column_pairs_above(data, ld, p, q, c, s, changed);
  for (; k-- > 0;) {
    if (k >= PREFETCH_ROWS) {
      const double* ahead = data + (k - PREFETCH_ROWS) * ld;
      __builtin_prefetch(ahead + p, 1);
      __builtin_prefetch(ahead + q, 1);
    }
    double* rk = data + k * ld;
    const double x = rk[p], y = rk[q];
    const double xn = c * x - s * y, yn = y * c + x * s;
    rk[p] = xn;
    rk[q] = yn;
    const double mx = std::fabs(xn), my = std::fabs(yn);
    if constexpr (Deferred) {
      changed[k] = mx > my ? mx : my;
    } else {
      tracker.row_changed(all, k, p, q, mx, my);
    }
  }
  if constexpr (Deferred) {
    tracker.rows_changed(all, changed, p, q, scratch);
    // Row p's first largest: between p and q (A[p,q] is now zero) unless
    // the part beyond q holds a strictly larger magnitude. When the row is
    // all zero any of its columns serves.
    const std::size_t first_beyond_p = q + 1 + beyond[0];
    const bool beyond_wins = q + 1 < n && std::fabs(rp[first_beyond_p]) > between;
    tracker.rows_rotated(all, p, q, beyond_wins ? first_beyond_p : between_at, q + 1 + beyond[1]);
  } else {
    // Short rows: scanning them again costs less than the fused search.
    tracker.rows_rotated(all, p, q);
  }
  vt.push(p, q, c, s);
}

// The rotation as the method states it, for the reference solver: both
// triangles of A and both rows of Vᵀ at once, every entry by the same
// formula as in the tracked solver.
void rotate_plain(common::Matrix& a, common::Matrix& vt, std::size_t p, std::size_t q) {
  const std::size_t n = a.rows;
  const auto [c, s] = annihilate(a, p, q);
  for (std::size_t k = 0; k < n; ++k) {
    if (k == p || k == q) continue;
    const double x = a.at(k, p), y = a.at(k, q);
    a.at(k, p) = a.at(p, k) = c * x - s * y;
    a.at(k, q) = a.at(q, k) = y * c + x * s;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const double x = vt.at(p, k), y = vt.at(q, k);
    vt.at(p, k) = c * x - s * y;
    vt.at(q, k) = y * c + x * s;
  }
}

// The rotation loops; Vᵀ accumulates the rotations. Each returns the pivot
// left after `limit` rotations (none when A converged).
rotation::Pivot run_tracked(common::Matrix& a, common::Matrix& vt, std::uint64_t limit, double floor) {
  const std::size_t n = a.rows;
  rotation::PivotTracker pivots(a.span(), n, a.cols, floor);
  RotationLog log(vt, n, limit);
  // The new magnitudes of the column side, and the rows they displace.
  const bool deferred = n >= DEFERRED_TEST_MIN_ORDER;
  std::vector<double> changed(deferred ? n : 0);
  std::vector<std::uint64_t> scratch(deferred ? n : 0);
  std::uint64_t it = 0;
  bool converged = false;
  // Rotates A until the log is full, A has converged or the budget is spent.
  auto rotate_on = [&] {
    while (!log.full() && it < limit) {
      const rotation::Pivot piv = pivots.current();
      if (!piv.found) {
        converged = true;
        return;
      }
      if (deferred) {
        rotate<true>(a, log, piv.p, piv.q, pivots, changed.data(), scratch.data());
      } else {
        rotate<false>(a, log, piv.p, piv.q, pivots, changed.data(), scratch.data());
      }
      ++it;
    }
  };
  rotate_on();
  while (!converged && it < limit) log.apply_beside(rotate_on);
  log.flush();
  return pivots.current();
}

rotation::Pivot run_full_scan(common::Matrix& a, common::Matrix& vt, std::uint64_t limit, double floor) {
  std::vector<double> d(a.rows);
  for (std::uint64_t it = 0; it < limit; ++it) {
    const rotation::Pivot piv = rotation::largest_unconverged(a.span(), a.rows, d, floor);
    if (!piv.found) return piv;
    rotate_plain(a, vt, piv.p, piv.q);
  }
  return rotation::largest_unconverged(a.span(), a.rows, d, floor);
}

// The row stride of the working copies of A and Vᵀ: the order rounded up to
// whole cache lines, and then an odd number of lines. The column side of a
// rotation walks one entry per row; with a stride of an even number of lines
// (any power of two from order 64 on) those entries fall into a fraction of
// the cache sets, so a column of A or a block of Vᵀ no longer fits in cache,
// and every few rows a load waits on the store of an earlier row that shares
// its 4 KiB page offset. An odd number of lines visits every set and repeats
// a page offset only every 64 rows.

std::size_t padded_stride(std::size_t n) {
  const std::size_t lines = (n + LINE_DOUBLES - 1) / LINE_DOUBLES;
  return (lines | 1) * LINE_DOUBLES;
}

// The n×n values of `a` (row stride n) at row stride `ld`; the padding is
// never read.
common::Matrix with_stride(const common::Matrix& a, std::size_t ld) {
  const std::size_t n = a.rows;
  common::Matrix w = common::Matrix::zeros(n, ld);
  for (std::size_t i = 0; i < n; ++i) std::copy(a.row(i), a.row(i) + n, w.row(i));
  return w;
}

// w ascending (stable), V's columns permuted alike; w scaled back by 2^e.
Result<SymmetricEigen> ordered(const common::Matrix& a, const common::Matrix& vt, int e) {
  const std::size_t n = a.rows;
  sorn::VecStorage<double> w = sorn::VecStorage<double>::zeroed(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = a.at(i, i);
  if (auto ok = scaling::restore_checked(w.span(), e, "Jacobi eigensolver: an eigenvalue exceeds the scalar range"); !ok)
    return fail(std::move(ok).error());
  std::vector<std::size_t> idx(n);
  std::iota(idx.begin(), idx.end(), 0);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t x, std::size_t y) { return w[x] < w[y]; });
  sorn::VecStorage<double> sorted = sorn::VecStorage<double>::zeroed(n);
  common::Matrix v = common::Matrix::zeros(n, n);
  for (std::size_t j = 0; j < n; ++j) {
    sorted[j] = w[idx[j]];
    const double* col = vt.row(idx[j]);
    for (std::size_t k = 0; k < n; ++k) v.at(k, j) = col[k];
  }
  return SymmetricEigen{common::into_vector(std::move(sorted)),
                        std::move(v).into_array("eigenvector shape matches storage")};
}

}  // namespace

sorn::Result<SymmetricEigen> symmetric_eigen_jacobi_with_search(const sorn::ArrayView<double, 2>& view,
                                                                PivotSearch search) {
  if (auto ok = common::require_square(view); !ok) return fail(std::move(ok).error());
  common::Matrix a = common::dense_copy(view);
  const std::size_t n = a.rows;
  if (auto ok = check_finite(a); !ok) return fail(std::move(ok).error());
  if (auto ok = check_symmetric(a); !ok) return fail(std::move(ok).error());
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) a.at(j, i) = a.at(i, j);

  auto e = balancing_exponent_of(a.span());
  if (!e) return fail(std::move(e).error());
  if (*e != 0) common::scale_pow2(a.span(), -*e);

  const double amax = common::largest_magnitude(a.data(), a.values.size());
  const double f = frobenius(a.span(), amax);
  const double floor = common::machine().eps * f;
  const std::uint64_t limit = rotation_limit(n);

  // The full scan reads A at stride n; the tracked search takes the padded
  // copies from order LINE_DOUBLES + 1 on (a shorter row is within one
  // line, where padding spreads nothing and costs two copies). All give the
  // same bits: no entry's arithmetic sees the stride.
  const std::size_t ld = search == PivotSearch::full_scan || n <= LINE_DOUBLES ? n : padded_stride(n);
  if (ld != n) a = with_stride(a, ld);
  common::Matrix vt = ld == n ? common::Matrix::identity(n) : with_stride(common::Matrix::identity(n), ld);
  const rotation::Pivot left =
      search == PivotSearch::full_scan ? run_full_scan(a, vt, limit, floor) : run_tracked(a, vt, limit, floor);
  if (left.found) return fail(SornError::convergence(limit, left.value / f, common::machine().eps));
  return ordered(a, vt, *e);
}

// Up to this order the full scan is the faster search: its n²/2 entries
// cost less than keeping the rows' candidates, and rotating Vᵀ at once less
// than the log. Bits are the same either way. Interleaved in one process,
// random symmetric matrices, tracked against full scan: order 4 2.66 against
// 2.20 us, 8 16.1 against 10.3 us, 12 54 against 45 us, 13 and 14 even, 16
// 112 against 123 us, 32 0.73 against 1.30 ms.
constexpr std::size_t FULL_SCAN_MAX_ORDER = 12;

sorn::Result<SymmetricEigen> symmetric_eigen_jacobi_with_tolerance(const sorn::ArrayView<double, 2>& a) {
  const bool small = static_cast<std::size_t>(a.shape()[0]) <= FULL_SCAN_MAX_ORDER;
  return symmetric_eigen_jacobi_with_search(a, small ? PivotSearch::full_scan : PivotSearch::tracked);
}

}  // namespace sorn_ops::application::linalg::eigen
