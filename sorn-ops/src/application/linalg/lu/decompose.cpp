// LU with partial pivoting, its solves and the inverse (see decompose.hpp,
// which names the LAPACK routines followed and the departures from them).
#include "sorn_ops/application/linalg/lu/decompose.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/application/linalg/common/product.hpp"
#include "sorn_ops/application/linalg/common/substitution.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "tavrel/core/spin.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::linalg::lu {

namespace {

using Kernels = domain::scalar::Scalar<double>;
using sorn::domain::error::fail;
using sorn::domain::error::SornError;

// The first row of strictly largest magnitude in column k, rows k .. n-1,
// and that magnitude.
std::pair<std::size_t, double> find_pivot(const common::Matrix& a, std::size_t k) {
  std::size_t p = k;
  double best = std::fabs(a.at(k, k));
  for (std::size_t i = k + 1; i < a.rows; ++i) {
    const double m = std::fabs(a.at(i, k));
    if (m > best) {
      p = i;
      best = m;
    }
  }
  return {p, best};
}

}  // namespace

void eliminate_below(common::Matrix& a, std::size_t k, std::vector<double>& alphas) {
  const std::size_t n = a.rows;
  const std::size_t below = n - k - 1;
  if (below == 0) return;
  const double d = a.at(k, k);
  alphas.resize(below);
  for (std::size_t i = k + 1; i < n; ++i) {
    const double l = a.at(i, k) / d;
    a.at(i, k) = l;
    alphas[i - k - 1] = 0.0 - l;
  }
  const std::size_t width = n - k - 1;
  const std::span<const double> pivot_row(a.row(k) + k + 1, width);
  const std::span<double> trailing = a.span().subspan((k + 1) * n + k + 1);
  Kernels::axpy_rows(alphas, pivot_row, trailing, n, below, width);
}

// ---------------------------------------------------------------- blocked factorization
//
// Every entry a_ij of the unblocked elimination is one chain
//     a_ij = fma(u_kj, -l_ik, a_ij)   for k = 0 .. min(i, j) - 1 ascending,
// each l_ik fixed once its column is reduced. The blocked form below keeps
// every chain and only regroups when its links run. Columns are split in
// halves recursively: the left half is reduced first, the rows of U to its
// right continue their chains over its steps in order, the rows below take
// those steps through one blocked product (common::gemm_update_strided),
// which runs C += A B per element as one fma chain over p ascending starting
// from C, and then the right half is reduced. Narrow panels run the steps
// themselves, restricted to their columns. Pivot choices read only fully
// reduced columns, and every row exchange reaches all columns before they
// are read again, so factors, permutation and sign are the same bits for
// every block size.

namespace {

// The pivot among c[from .. len-1], as find_pivot chooses it: the first of
// strictly largest magnitude, where a NaN never wins (it fails every
// comparison) unless it is c[from] itself, which then stays. `largest` is
// the largest magnitude among the range's other values (the packed maximum
// skips NaNs, the fused update reports NaN when it wrote one), or NaN, and
// then the plain comparison scan runs.
std::pair<std::size_t, double> column_pivot(const double* c, std::size_t from, std::size_t len, double largest) {
  if (std::isnan(largest)) {
    std::size_t p = from;
    double best = std::fabs(c[from]);
    for (std::size_t r = from + 1; r < len; ++r) {
      const double m = std::fabs(c[r]);
      if (m > best) {
        p = r;
        best = m;
      }
    }
    return {p, best};
  }
  std::size_t r = from;
  while (std::fabs(c[r]) != largest) ++r;
  return {r, largest};
}

// The look-ahead schedule's -L is kept by the thread between
// factorizations: a fresh buffer of this size would come from newly mapped
// memory and be page-faulted in by every call. Above KEEP_SCRATCH elements
// (4 MiB, about n²/2 for n = 1024) it is released when the call ends.
constexpr std::size_t KEEP_SCRATCH = std::size_t{1} << 19;

// The state one recursive factorization threads through its calls; the
// scratch vectors only grow, so the recursion allocates a few times in all.
struct Factoring {
  common::Matrix& a;
  std::vector<std::size_t>& perm;
  std::int8_t& sign;
  std::size_t leaf;
  std::vector<double> alphas, cols;
  // The panel's row exchanges, relative to its first row, in order.
  std::vector<std::size_t> exchanges;
  std::size_t failed = 0;
  // The columns a panel's row exchanges reach: all of them, or only those of
  // the enclosing panel when the look-ahead schedule applies them elsewhere.
  std::size_t lo = 0, hi = 0;
  // When set, each step's pivot row (absolute) is appended, in step order.
  std::vector<std::size_t>* pivots = nullptr;
};

// Columns per strip when a panel's row exchanges reach the other columns:
// a strip takes all of them while its pieces of the rows stay in cache.
constexpr std::size_t EXCHANGE_STRIP = 128;

// The exchanges of the panel k0 .. k1-1, in their order, applied to the
// columns lo .. hi-1 outside it: in strips of columns, each taking all of
// them in order, so the rows end where the immediate exchanges would put
// them. On the calling thread: a leaf's exchanges move at most a few
// hundred kilobytes, which the executor's fork and join cost more than
// they save. Split into strips across the workers wherever the trailing
// product was, det measured 740 us at order 256 (685 best, 15 interleaved
// rounds) against 682 us (643) alone, 1764 against 1735 us at 384, even
// at 512 and 1024.
void exchange_outside(common::Matrix& a, std::size_t k0, std::size_t k1, std::size_t lo, std::size_t hi,
                      const std::vector<std::size_t>& exchanges) {
  const std::size_t w = k1 - k0;
  bool any = false;
  for (std::size_t kk = 0; kk < w; ++kk) any = any || exchanges[kk] != kk;
  if (!any || hi - lo == w) return;
  const std::size_t left = (k0 - lo + EXCHANGE_STRIP - 1) / EXCHANGE_STRIP;
  const std::size_t right = (hi - k1 + EXCHANGE_STRIP - 1) / EXCHANGE_STRIP;
  for (std::size_t s = 0; s < left + right; ++s) {
    const std::size_t c0 = s < left ? lo + s * EXCHANGE_STRIP : k1 + (s - left) * EXCHANGE_STRIP;
    const std::size_t c1 = std::min(s < left ? k0 : hi, c0 + EXCHANGE_STRIP);
    for (std::size_t kk = 0; kk < w; ++kk) {
      const std::size_t p = exchanges[kk];
      if (p != kk) common::swap_runs(a.row(k0 + kk) + c0, a.row(k0 + p) + c0, c1 - c0);
    }
  }
}

// l[r] = c[r] / d and minus[r] = 0.0 - l[r] for r < len. The divisions
// are the panel's slowest step and independent of one another: two per
// iteration, which the compiler pairs into one packed division.
void divide_below(double* c, double* minus, std::size_t len, double d) {
  std::size_t r = 0;
  for (; r + 2 <= len; r += 2) {
    const double l0 = c[r] / d, l1 = c[r + 1] / d;
    c[r] = l0;
    c[r + 1] = l1;
    minus[r] = 0.0 - l0;
    minus[r + 1] = 0.0 - l1;
  }
  if (r < len) {
    c[r] = c[r] / d;
    minus[r] = 0.0 - c[r];
  }
}

// Rows k0 .. n-1 over panel columns k0 .. k1-1, on a column-major copy of
// the panel so that the pivot search, the divisions and every update run
// along contiguous columns: entry (r, c) becomes fma(-l_rk, u_kc, a_rc)
// with the same two factors as in the row sweep (a product is rounded once
// whatever the operand order), so the bits do not change.
// Exchanges act on the panel copy at once and on the rest of the rows after
// the panel (nothing reads those columns meanwhile), so the multipliers
// travel with their rows. False with `failed` set at an exactly zero pivot
// column (the matrix is then dropped, exchanges pending).
bool factor_panel(Factoring& f, std::size_t k0, std::size_t k1) {
  common::Matrix& a = f.a;
  std::vector<double>& cols = f.cols;
  std::vector<double>& alphas = f.alphas;
  const std::size_t n = a.rows, h = n - k0, w = k1 - k0;
  cols.resize(w * h);
  f.exchanges.resize(w);
  common::transpose(a.row(k0) + k0, n, h, w, cols.data(), h);
  // The largest magnitude of the next pivot column's candidates, handed on by
  // the update that wrote them (NaN: not known).
  double largest = std::isnan(cols[0]) ? cols[0] : common::largest_magnitude(cols.data(), h);
  for (std::size_t kk = 0; kk < w; ++kk) {
    double* ck = cols.data() + kk * h;
    const auto [p, best] = column_pivot(ck, kk, h, largest);
    if (best == 0.0) {
      f.failed = k0 + kk;
      return false;
    }
    f.exchanges[kk] = p;
    if (f.pivots != nullptr) f.pivots->push_back(k0 + p);
    if (p != kk) {
      for (std::size_t c = 0; c < w; ++c) std::swap(cols[c * h + kk], cols[c * h + p]);
      std::swap(f.perm[k0 + kk], f.perm[k0 + p]);
      f.sign = static_cast<std::int8_t>(-f.sign);
    }
    const std::size_t below = h - kk - 1;
    if (below == 0) continue;
    const double d = ck[kk];
    alphas.resize(below);
    divide_below(ck + kk + 1, alphas.data(), below, d);
    // The next pivot column first, its update fused with its maximum.
    for (std::size_t c = kk + 1; c < w; ++c) {
      double* cc = cols.data() + c * h;
      if (c == kk + 1) {
        largest = common::axpy_largest_magnitude(alphas.data(), cc + kk + 1, below, cc[kk]);
      } else {
        Kernels::axpy_slice(alphas, std::span<double>(cc + kk + 1, below), cc[kk]);
      }
    }
  }
  common::transpose(cols.data(), h, w, h, a.row(k0) + k0, n);
  exchange_outside(a, k0, k1, f.lo, f.hi, f.exchanges);
  return true;
}

// Rows r0 .. r1-1 over columns c0 .. c1-1 take the steps k0 .. k1-1 (all
// before r0) through one product, C += (-L) U, with U and C read in place and
// -L formed as the elimination forms its multipliers, 0.0 - l (so even a zero
// multiplier's signed-zero product is the sweep's), as L is packed.
void update_block(common::Matrix& a, std::size_t k0, std::size_t k1, std::size_t r0, std::size_t r1, std::size_t c0,
                  std::size_t c1) {
  common::gemm_update_minus(a.row(r0) + k0, a.cols, a.row(k0) + c0, a.cols, a.row(r0) + c0, a.cols, r1 - r0, c1 - c0,
                            k1 - k0);
}

// Rows k0 .. k1-1 over columns c0 .. c1-1 (right of the reduced columns
// k0 .. k1-1): row r takes the steps k0 .. r-1 in order, exactly as the
// unblocked sweeps would have. Halved recursively: the upper rows first,
// then their steps on the lower rows through one product, then the lower
// rows' own steps; at most `leaf` rows run the row sweeps.
void finish_rows(common::Matrix& a, std::size_t k0, std::size_t k1, std::size_t c0, std::size_t c1,
                 std::size_t leaf, std::vector<double>& alphas) {
  const std::size_t n = a.rows;
  if (k1 - k0 > leaf) {
    const std::size_t mid = k0 + (k1 - k0) / 2;
    finish_rows(a, k0, mid, c0, c1, leaf, alphas);
    update_block(a, k0, mid, mid, k1, c0, c1);
    finish_rows(a, mid, k1, c0, c1, leaf, alphas);
    return;
  }
  const std::size_t width = c1 - c0;
  for (std::size_t k = k0; k + 1 < k1; ++k) {
    const std::size_t rows = k1 - k - 1;
    alphas.resize(rows);
    for (std::size_t i = 0; i < rows; ++i) alphas[i] = 0.0 - a.at(k + 1 + i, k);
    Kernels::axpy_rows(alphas, std::span<const double>(a.row(k) + c0, width), a.span().subspan((k + 1) * n + c0),
                       n, rows, width);
  }
}

// Columns k0 .. k1-1 over rows k0 .. n-1, recursively: the left half, then
// its steps on the right half (its rows of U, then the rows below through
// one product), then the right half. Panels of at most `leaf` columns run
// the unblocked steps. False at an exactly zero pivot column.
bool factor_columns(Factoring& f, std::size_t k0, std::size_t k1) {
  if (k1 - k0 <= f.leaf) return factor_panel(f, k0, k1);
  const std::size_t mid = k0 + (k1 - k0) / 2;
  if (!factor_columns(f, k0, mid)) return false;
  finish_rows(f.a, k0, mid, mid, k1, f.leaf, f.alphas);
  update_block(f.a, k0, mid, mid, f.a.rows, mid, k1);
  return factor_columns(f, mid, k1);
}

// Below this order the recursion's copies cost more than the products save
// and the row sweeps run alone. Panels of LEAF columns keep the column-major
// copy within the level-1 cache for the orders where the panel time
// matters; the inverse's substitutions use blocks of PANEL rows, from
// INVERSE_BLOCKED_FROM on. Both forms give the same bits. Interleaved in
// one process, median per call, row sweeps against blocked: det at 32 7.8
// against 10.3 us, 48 12.5 against 13.8, 56 and 64 within 5 % either way
// (solve even), 80 42 against 33, 96 93 against 71, 127 217 against 122. The
// inverse's blocked substitutions alone: even at 64 and 80, 45 us slower at
// 72 (a panel of 64 rows and one of 8), 71 us faster at 96.
constexpr std::size_t BLOCKED_FROM = 64;
constexpr std::size_t INVERSE_BLOCKED_FROM = 96;
constexpr std::size_t LEAF = 16;
constexpr std::size_t PANEL = 64;
// With workers, from this order the look-ahead schedule runs. Its panels
// are about n / (LOOKAHEAD_PANEL_SHARE · P) columns wide for P threads, in
// whole register tiles of 16, between LOOKAHEAD_PANEL_MIN and
// LOOKAHEAD_PANEL_MAX: the panels are the schedule's serial chain, whose
// length grows with their width, while the updates beside them shrink with
// more threads; wider panels make the updates' products more efficient. det
// by panel width, interleaved in one process, median ms:
//   8 threads  384: blocked 1.45, 32 1.21, 64 1.49
//              512: 32 2.65, 48 2.90, 64 3.29
//              768: 32 5.78, 48 6.22, 64 6.69, 96 7.19
//             1024: 32 10.6, 40 10.0, 48 10.2, 64 11.5, 96 12.4
//             2048: 32 63.3, 48 51.7, 64 48.2, 80 49.9, 96 51.0, 128 54.2
//             4096: 64 301, 96 243, 128 239
//   4 threads  384: blocked 1.43, 32 1.15, 48 1.31
//              512: blocked 3.13, 32 3.20, 48 2.70, 96 3.42
//             1024: 32 17.7, 48 12.3, 96 12.1
//   2 threads  320: blocked 1.12, 48 1.10, 64 1.07
//              384: blocked 1.53, 48 1.25, 64 1.19
//              512: blocked 3.22, 64 2.88, 80 2.86, 128 3.32
//             1024: 64 12.6, 80 12.1, 96 11.6, 128 11.2
// At 256 the blocked recursion stays faster (8 threads: 0.62 against 0.66
// ms with panels of 32).
constexpr std::size_t LOOKAHEAD_FROM = 320;
constexpr std::size_t LOOKAHEAD_PANEL_SHARE = 3;
constexpr std::size_t LOOKAHEAD_PANEL_MIN = 32;
constexpr std::size_t LOOKAHEAD_PANEL_MAX = 128;

std::size_t lookahead_panel(std::size_t n, std::size_t threads) {
  const std::size_t width = n / (LOOKAHEAD_PANEL_SHARE * std::max<std::size_t>(threads, 1));
  return std::clamp<std::size_t>((width + 8) / 16 * 16, LOOKAHEAD_PANEL_MIN, LOOKAHEAD_PANEL_MAX);
}

// How long a participant spins on an unmet dependency before it sleeps.
// The waits that matter are for the panel chain, up to about a quarter of
// a millisecond, and a sleeper woken through the futex takes tens of
// microseconds on this VM to run again (more on a busy machine), each wake
// on the schedule's critical path.
// det, 8 threads, interleaved processes, medians per call, against a spin
// of 200 PAUSEs (2.2 us at the 11 ns a PAUSE takes here), quiet machine:
// order 320 1.46-1.59 -> 0.79-0.81 ms, 384 1.92-2.00 -> 1.10, 512
// 2.91-3.10 -> 1.95, 1024 8.98-9.12 -> 7.2; 50 and 100 us kept half the
// loss or more. With eight busy processes on the eight processors, 384
// 50.4 -> 5.4 ms (1024 even at 93 ms; 1 ms of spin 62 ms). With four Python
// threads calling det at once (more participants than processors), even at
// 384 and 1024, where 1 ms of spin was 15-25 % slower.
constexpr std::uint64_t WAIT_SPIN_NS = 250'000;
// PAUSEs between two readings of the clock in that spin: about 0.35 us
// against some 20 ns a reading.
constexpr std::size_t WAIT_CLOCK_PERIOD = 32;

}  // namespace

SornError SingularPivot::error() const {
  return SornError::storage("LU pivot column " + std::to_string(column) + " is exactly zero: matrix is singular");
}

namespace {

// What every elimination starts from: the checked row-major copy, the
// identity permutation and sign +1.
struct Working {
  common::Matrix a;
  std::vector<std::size_t> perm;
  std::int8_t sign = 1;

  Factorization factors() && {
    return LuDecomposition{std::move(a).into_array("square factor storage"), std::move(perm), sign};
  }
};

Result<Working> working_copy(const sorn::ArrayView<double, 2>& view) {
  if (auto square = common::require_square(view); !square) return fail(std::move(square).error());
  auto copied = common::dense_finite_copy(view, "LU");
  if (!copied) return fail(std::move(copied).error());
  const std::size_t n = copied->rows;
  Working w{std::move(*copied), std::vector<std::size_t>(n), 1};
  for (std::size_t i = 0; i < w.perm.size(); ++i) w.perm[i] = i;
  return w;
}

}  // namespace

Result<Factorization> lu_factor_blocked(const sorn::ArrayView<double, 2>& view, std::size_t block) {
  auto working = working_copy(view);
  if (!working) return fail(std::move(working).error());
  common::Matrix& a = working->a;
  std::vector<std::size_t>& perm = working->perm;
  std::int8_t& sign = working->sign;
  const std::size_t n = a.rows;
  if (block == 0) {
    // The unblocked row sweeps, one per step over the whole trailing matrix.
    std::vector<double> alphas;
    for (std::size_t k = 0; k < n; ++k) {
      const auto [p, magnitude] = find_pivot(a, k);
      if (magnitude == 0.0) return Factorization{SingularPivot{k}};
      if (p != k) {
        // Whole rows, so the multipliers already stored move with them.
        common::swap_runs(a.row(k), a.row(p), n);
        std::swap(perm[k], perm[p]);
        sign = static_cast<std::int8_t>(-sign);
      }
      eliminate_below(a, k, alphas);
    }
  } else {
    Factoring f{a, perm, sign, block, {}, {}, {}, 0, 0, n};
    f.cols.reserve(std::min(block, n) * n);
    if (!factor_columns(f, 0, n)) return Factorization{SingularPivot{f.failed}};
  }
  return std::move(*working).factors();
}

// ---------------------------------------------------------------- look-ahead schedule
//
// On all cores the recursion leaves its narrow work serial: the panels and
// the products of their first few columns are too small to split. Here the
// columns go in blocks of `nb`, and the elimination becomes a list of items
// taken in order by every participant of one parallel loop:
//     P(0); then for each step k: [U(k, k+1), P(k+1)], U(k, k+2) .. U(k, last);
//     then the left exchanges X(j).
// P(k) factors panel k (rows k0 .. n-1, the recursion above, its exchanges
// kept inside the panel) and keeps -L below it; U(k, j) brings column block
// j through step k: the panel's exchanges in order, the rows of U (the
// recursion's row sweeps) and one product for the rows below. The item
// holding P(k+1) begins with U(k, k+1), so the next panel is factored while
// the other participants finish step k on the remaining blocks. X(j) gives
// the L columns of block j the exchanges of the later panels.
//
// Every item does a fixed computation, and it starts only when what it
// reads is final: P(k) and U(k, j) wait for block k (or j) to have taken
// steps 0 .. k-1, U(k, j) for panel k. Exchanging a block's rows before a
// step's updates instead of between them changes nothing (a step's update of
// a row reads only that row and the pivot row, which no later exchange
// moves), so the factors, permutation and sign are the unblocked ones bit
// for bit, whoever runs an item and when. Items are claimed in list order,
// which is an order of their dependencies: a participant that waits waits on
// items already claimed by running participants, so one participant alone
// finishes the list, and any number of them does too.

namespace {

enum class ItemKind : std::uint8_t { Panel, Update, Left };

struct Item {
  ItemKind kind;
  std::uint32_t k, j;
};

struct Lookahead {
  common::Matrix& a;
  std::vector<std::size_t>& perm;
  std::int8_t& sign;
  std::size_t nb, blocks;
  std::vector<Item> items;
  // Per panel: the pivot row (absolute) of each step, and -L below the panel
  // (dense, rows k1 .. n-1 by the panel's columns) at minus_at[k].
  std::vector<std::vector<std::size_t>> pivots;
  std::vector<double>& minus_l;
  std::vector<std::size_t> minus_at;
  // Per column block: the steps (in panels) it has taken.
  std::unique_ptr<std::atomic<std::size_t>[]> applied;
  // Panels factored; release after P(k) has written its factors, its pivots
  // and -L, acquire by the items that read them.
  std::atomic<std::size_t> factored{0};
  std::atomic<std::size_t> next{0};
  // Set at a zero pivot column (`singular`, written before the release).
  std::atomic<bool> stop{false};
  std::size_t singular = 0;

  std::size_t first(std::size_t b) const { return b * nb; }
  std::size_t last(std::size_t b) const { return std::min(a.rows, (b + 1) * nb); }

  bool wait_for(const std::atomic<std::size_t>& count, std::size_t target) const;
  static void raise(std::atomic<std::size_t>& count, std::size_t value);
  void halt(std::size_t column);
  void stop_all();
  bool panel(Factoring& f, std::size_t k);
  bool update(Factoring& f, std::size_t k, std::size_t j);
  void left(std::size_t j);
  void participate(Factoring& f);
  void run_items(Factoring& f);
};

// Until count reaches target (acquire: pairs with the release in `raise`);
// false once the factorization has stopped.
bool Lookahead::wait_for(const std::atomic<std::size_t>& count, std::size_t target) const {
  // A spin covers the waits of the panel chain (WAIT_SPIN_NS); past it the
  // thread sleeps, so that a wait that outlasts it leaves the processor to
  // the participants it waits for.
  std::chrono::steady_clock::time_point start;
  bool spinning = true;
  for (std::size_t spin = 0;; ++spin) {
    const std::size_t seen = count.load(std::memory_order_acquire);
    if (seen >= target) return !stop.load(std::memory_order_acquire);
    if (stop.load(std::memory_order_acquire)) return false;
    // The clock is read only once there is something to wait for.
    if (spin == 0) {
      start = std::chrono::steady_clock::now();
    } else if (spinning && spin % WAIT_CLOCK_PERIOD == 0) {
      spinning = std::chrono::steady_clock::now() - start < std::chrono::nanoseconds(WAIT_SPIN_NS);
    }
    if (spinning) {
      tavrel::core::cpu_relax();
    } else {
      count.wait(seen, std::memory_order_acquire);
    }
  }
}

void Lookahead::raise(std::atomic<std::size_t>& count, std::size_t value) {
  count.store(value, std::memory_order_release);
  count.notify_all();
}

void Lookahead::halt(std::size_t column) {
  singular = column;
  stop_all();
}

void Lookahead::stop_all() {
  stop.store(true, std::memory_order_release);
  // Every count changes, so that no sleeper keeps waiting for a value that
  // will not come: it wakes, and sees `stop` (release: ordered after it).
  factored.fetch_add(1, std::memory_order_release);
  factored.notify_all();
  for (std::size_t j = 0; j < blocks; ++j) {
    applied[j].fetch_add(1, std::memory_order_release);
    applied[j].notify_all();
  }
}

bool Lookahead::panel(Factoring& f, std::size_t k) {
  if (!wait_for(applied[k], k)) return false;
  const std::size_t n = a.rows, k0 = first(k), k1 = last(k), w = k1 - k0;
  f.lo = k0;
  f.hi = k1;
  f.pivots = &pivots[k];
  if (!factor_columns(f, k0, k1)) {
    halt(f.failed);
    return false;
  }
  // -L as the elimination forms its multipliers' negation, 0.0 - l.
  double* out = minus_l.data() + minus_at[k];
  for (std::size_t r = k1; r < n; ++r) {
    const double* row = a.row(r) + k0;
    for (std::size_t c = 0; c < w; ++c) out[(r - k1) * w + c] = 0.0 - row[c];
  }
  raise(factored, k + 1);
  return true;
}

bool Lookahead::update(Factoring& f, std::size_t k, std::size_t j) {
  if (!wait_for(factored, k + 1) || !wait_for(applied[j], k)) return false;
  const std::size_t n = a.rows, k0 = first(k), k1 = last(k), c0 = first(j), c1 = last(j);
  for (std::size_t s = k0; s < k1; ++s) {
    const std::size_t p = pivots[k][s - k0];
    if (p != s) common::swap_runs(a.row(s) + c0, a.row(p) + c0, c1 - c0);
  }
  finish_rows(a, k0, k1, c0, c1, f.leaf, f.alphas);
  common::gemm_update_serial(minus_l.data() + minus_at[k], k1 - k0, a.row(k0) + c0, n, a.row(k1) + c0, n, n - k1,
                             c1 - c0, k1 - k0);
  raise(applied[j], k + 1);
  return true;
}

void Lookahead::left(std::size_t j) {
  const std::size_t c0 = first(j), c1 = last(j);
  for (std::size_t k = j + 1; k < blocks; ++k) {
    for (std::size_t s = first(k); s < last(k); ++s) {
      const std::size_t p = pivots[k][s - first(k)];
      if (p != s) common::swap_runs(a.row(s) + c0, a.row(p) + c0, c1 - c0);
    }
  }
}

// A participant whose item fails (an allocation refused, say) never
// raises the count that the others may be waiting for: it stops them all
// before its error goes on to the loop, which reports it once every
// participant has returned.
void Lookahead::participate(Factoring& f) {
  try {
    run_items(f);
  } catch (...) {
    stop_all();
    throw;
  }
}

void Lookahead::run_items(Factoring& f) {
  for (;;) {
    // Relaxed: the claim only hands out an index; what the item reads is
    // ordered by its own waits.
    const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
    if (i >= items.size() || stop.load(std::memory_order_acquire)) return;
    const Item item = items[i];
    bool ok = true;
    switch (item.kind) {
      case ItemKind::Panel:
        ok = (item.k == 0 || update(f, item.k - 1, item.k)) && panel(f, item.k);
        break;
      case ItemKind::Update:
        ok = update(f, item.k, item.j);
        break;
      case ItemKind::Left:
        ok = wait_for(factored, blocks);
        if (ok) left(item.j);
        break;
    }
    if (!ok) return;
  }
}

}  // namespace

Result<Factorization> lu_factor_lookahead(const sorn::ArrayView<double, 2>& view, std::size_t panel,
                                          std::size_t participants) {
  auto working = working_copy(view);
  if (!working) return fail(std::move(working).error());
  Working& w = *working;
  const std::size_t n = w.a.rows;
  if (n == 0) return std::move(w).factors();

  const std::size_t nb = std::max<std::size_t>(panel, 1), blocks = (n + nb - 1) / nb;
  thread_local std::vector<double> minus_l;
  struct Release {
    ~Release() {
      if (minus_l.capacity() > KEEP_SCRATCH) std::vector<double>().swap(minus_l);
    }
  } release;
  Lookahead s{w.a, w.perm, w.sign, nb, blocks, {}, std::vector<std::vector<std::size_t>>(blocks), minus_l, {}, {}};
  s.applied = std::make_unique<std::atomic<std::size_t>[]>(blocks);
  for (std::size_t j = 0; j < blocks; ++j) s.applied[j].store(0, std::memory_order_relaxed);
  std::size_t total = 0;
  s.minus_at.resize(blocks);
  for (std::size_t k = 0; k < blocks; ++k) {
    s.minus_at[k] = total;
    total += (n - s.last(k)) * (s.last(k) - s.first(k));
    s.pivots[k].reserve(s.last(k) - s.first(k));
  }
  minus_l.resize(total);
  s.items.push_back({ItemKind::Panel, 0, 0});
  for (std::uint32_t k = 0; k + 1 < blocks; ++k) {
    s.items.push_back({ItemKind::Panel, k + 1, 0});
    for (std::uint32_t j = k + 2; j < blocks; ++j) s.items.push_back({ItemKind::Update, k, j});
  }
  for (std::uint32_t j = 0; j + 1 < blocks; ++j) s.items.push_back({ItemKind::Left, 0, j});

  const auto body = [&](std::uint64_t) {
    // Each participant's own scratch for the panels and row sweeps it runs.
    Factoring f{w.a, w.perm, w.sign, LEAF, {}, {}, {}, 0, 0, n};
    s.participate(f);
  };
  const std::size_t threads = std::clamp<std::size_t>(participants, 1, blocks);
  if (threads == 1) {
    body(0);
  } else {
    tavrel::parallel::for_each_index_with(threads, body, tavrel::parallel::LoopPolicy::Parallel);
  }
  if (s.stop.load(std::memory_order_acquire)) return Factorization{SingularPivot{s.singular}};
  return std::move(*working).factors();
}

Result<Factorization> lu_factor(const sorn::ArrayView<double, 2>& view) {
  const std::uint64_t rows = view.shape()[0];
  if (rows >= LOOKAHEAD_FROM) {
    const std::uint64_t workers = tavrel::parallel::worker_count();
    if (workers > 0) return lu_factor_lookahead(view, lookahead_panel(rows, workers + 1), workers + 1);
  }
  return lu_factor_blocked(view, rows >= BLOCKED_FROM ? LEAF : 0);
}

namespace {

Result<LuDecomposition> factors_or_error(Result<Factorization>&& outcome) {
  if (!outcome) return fail(std::move(outcome).error());
  if (const auto* singular = std::get_if<SingularPivot>(&*outcome)) return fail(singular->error());
  return std::get<LuDecomposition>(std::move(*outcome));
}

}  // namespace

Result<LuDecomposition> lu_decompose_blocked(const sorn::ArrayView<double, 2>& view, std::size_t block) {
  return factors_or_error(lu_factor_blocked(view, block));
}

Result<LuDecomposition> lu_decompose(const sorn::ArrayView<double, 2>& view) {
  return factors_or_error(lu_factor(view));
}

void LuDecomposition::solve_in_place(std::span<double> x) const {
  const std::size_t n = order();
  if (x.size() < n) {
    sorn_base::fatal("LU solve: right-hand side of length " + std::to_string(x.size()) + " for order " +
                     std::to_string(n));
  }
  const std::span<double> xs = x.first(n);
  const double* f = factors.data();
  // L y = P b: unit diagonal, no division.
  for (std::size_t i = 1; i < n; ++i) {
    xs[i] = xs[i] - Kernels::dot_slice(std::span<const double>(f + i * n, i), xs.first(i));
  }
  // U x = y.
  for (std::size_t i = n; i-- > 0;) {
    const std::size_t rest = n - i - 1;
    const double s = Kernels::dot_slice(std::span<const double>(f + i * n + i + 1, rest), xs.subspan(i + 1, rest));
    xs[i] = (xs[i] - s) / f[i * n + i];
  }
}

Result<sorn::Array<double, 1>> LuDecomposition::solve(const sorn::ArrayView<double, 1>& b) const {
  const std::size_t n = order();
  const std::uint64_t len = b.shape()[0];
  if (len != n) {
    const std::array<std::uint64_t, 1> lhs{len};
    const std::array<std::uint64_t, 1> rhs{n};
    return fail(SornError::shape_mismatch(lhs, rhs));
  }
  sorn::Array<double, 1> x = sorn::Array<double, 1>::from_elem(n, 0.0);
  double* xs = x.data();
  if (auto run = b.c_contiguous_slice(); run && b.strides()[0] == 1) {
    for (std::size_t i = 0; i < n; ++i) xs[i] = (*run)[perm[i]];
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      auto value = b.get(perm[i]);
      if (!value) return fail(std::move(value).error());
      xs[i] = *value;
    }
  }
  solve_in_place(x.as_slice());
  return x;
}

// ---------------------------------------------------------------- inverse
//
// All n right-hand sides at once: X starts as P (row i holds the unit vector
// perm[i]), and each substitution step is one row-AXPY sweep over whole rows
// of X instead of n short dot products, so the work runs at the row kernels'
// speed. Each entry of X receives the same terms as in a column-by-column
// solve, in a different order: X_ic is one fma chain over the steps k (
// ascending in L Y = P, descending in U X = Y, then the division by u_ii).
// In blocks of rows (common/substitution.hpp), the steps of a block reach
// the rows outside it through one tiled_gemm product, whose per-element
// chain over p ascending is the same chain when p runs over the steps in
// their order, and the columns go in slabs on the executor.

namespace {

// L Y = P (unit diagonal): rows below k lose l_ik times row k.
void forward_rows(const double* f, common::Matrix& x, std::size_t k0, std::size_t k1, std::vector<double>& alphas) {
  const std::size_t n = x.rows;
  for (std::size_t k = k0; k + 1 < k1; ++k) {
    const std::size_t below = k1 - k - 1;
    alphas.resize(below);
    for (std::size_t i = 0; i < below; ++i) alphas[i] = 0.0 - f[(k + 1 + i) * n + k];
    Kernels::axpy_rows(alphas, std::span<const double>(x.row(k), n), x.span().subspan((k + 1) * n, below * n), n,
                       below, n);
  }
}

// U X = Y within rows k0 .. k1-1: row k is final once divided by u_kk; rows
// k0 .. k-1 lose u_ik times it.
void backward_rows(const double* f, common::Matrix& x, std::size_t k0, std::size_t k1, std::vector<double>& alphas) {
  const std::size_t n = x.rows;
  for (std::size_t k = k1; k-- > k0;) {
    const double pivot = f[k * n + k];
    double* row = x.row(k);
    for (std::size_t c = 0; c < n; ++c) row[c] = row[c] / pivot;
    const std::size_t above = k - k0;
    if (above == 0) continue;
    alphas.resize(above);
    for (std::size_t i = 0; i < above; ++i) alphas[i] = 0.0 - f[(k0 + i) * n + k];
    Kernels::axpy_rows(alphas, std::span<const double>(row, n), x.span().subspan(k0 * n, above * n), n, above, n);
  }
}

}  // namespace

Result<sorn::Array<double, 2>> inverse_of_blocked(const LuDecomposition& lu, std::size_t block) {
  const std::size_t n = lu.order();
  const double* f = lu.factors.data();
  if (block != 0) {
    // The same chains, with the columns in slabs on the executor.
    common::Matrix x = common::Matrix::zeros(n, n);
    const common::TriangularPair pair{n, {f, n, 1}, true, {f, n, 1}, lu.perm};
    common::inverse_by_slabs(pair, block, x.data());
    return std::move(x).into_array("square inverse storage");
  }
  // Unblocked: the row sweeps of each pass over all rows.
  common::Matrix x = common::Matrix::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) x.at(i, lu.perm[i]) = 1.0;
  std::vector<double> alphas;
  forward_rows(f, x, 0, n, alphas);
  backward_rows(f, x, 0, n, alphas);
  const std::array<std::uint64_t, 2> shape{n, n};
  return sorn::Array<double, 2>::from_vec(shape, std::move(x.values));
}

Result<sorn::Array<double, 2>> inverse_of(const LuDecomposition& lu) {
  return inverse_of_blocked(lu, lu.order() >= INVERSE_BLOCKED_FROM ? PANEL : 0);
}

Result<sorn::Array<double, 2>> inv_blocked(const sorn::ArrayView<double, 2>& a, std::size_t block) {
  auto lu = lu_decompose(a);
  if (!lu) return fail(std::move(lu).error());
  return inverse_of_blocked(*lu, block);
}

Result<sorn::Array<double, 2>> inv(const sorn::ArrayView<double, 2>& a) {
  auto lu = lu_decompose(a);
  if (!lu) return fail(std::move(lu).error());
  return inverse_of(*lu);
}

}  // namespace sorn_ops::application::linalg::lu
