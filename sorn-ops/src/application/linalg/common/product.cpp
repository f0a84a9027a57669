// Block products of the blocked factorizations (see common/product.hpp).
//
// These are the level-3 BLAS updates the blocked LAPACK routines call: DGEMM
// with alpha = 1 or -1 and beta = 1, and for `gemm_update_upper` the
// one-triangle update of DGEMMT. Where they depart:
// - Each element is one fused multiply-add chain over p ascending from its
//   previous value (the tiled kernel's contract), not the reference DGEMM's
//   separately rounded products and sums; the chain's order is fixed, so no
//   split of the rows changes a bit.
// - No alpha is ever multiplied in: callers ask for C -= A B as C += (-A) B,
//   forming each -a as 0.0 - a (exact), so every step is one rounding of
//   c - a b.
// - The upper update works in whole blocks of TASK_ROWS rows, each from its
//   first row's diagonal entry rightward, so a few entries below the
//   diagonal receive products too (the caller ignores them) where DGEMMT
//   touches the triangle only: one parallel loop instead of ragged rows.
//
// `gemm_update`: row ranges are the unit of parallel work: each range is one `tiled_gemm`
// call over its rows (B is packed once per range), or, in a strided block,
// one serial blocked product that reads the range where it lies, so ranges
// share nothing but the read-only A and B. `gemm_update_strided`: the
// matrix layer's blocked product, whose tasks pack A and B themselves.
#include "sorn_ops/application/linalg/common/product.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "jostra/simd/kernel_scratch.hpp"
#include "jostra/simd/kernel_table.hpp"
#include "jostra/simd/tiling/blocked_gemm.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/application/matrix/dispatch.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "sorn_ops/domain/scalar/lanes.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::linalg::common {

namespace {

using Kernels = domain::scalar::Scalar<double>;
namespace runtime = tavrel::executor::schedule::runtime;

// Rows per parallel task: a multiple of every register tile's row count (3),
// small enough that eight threads share a 1024-row update evenly, large
// enough that each task's B panel is streamed over many rows.
constexpr std::size_t TASK_ROWS = 48;

struct Product {
  const double* a;
  const double* b;
  double* c;
  std::size_t ldc, m, w, k;
  const char* what;

  void rows(std::size_t r0, std::size_t r1) const {
    const std::size_t rows = r1 - r0;
    if (ldc != w) {
      // The blocked product packs its operands itself: a dense copy of C's
      // rows in and out would only add two passes over them.
      gemm_update_serial(a + r0 * k, k, b, w, c + r0 * ldc, ldc, rows, w, k);
      return;
    }
    run(std::span<const double>(a + r0 * k, rows * k), std::span<const double>(b, k * w),
        std::span<double>(c + r0 * w, rows * w), rows);
  }

  void run(std::span<const double> as, std::span<const double> bs, std::span<double> cs, std::size_t rows) const {
    if (Kernels::tiled_gemm(as, bs, cs, rows, w, k) != jostra::simd::SimdError::Success) {
      sorn_base::fatal(std::string(what) + ": product dimensions rejected");
    }
  }
};

void run_product(const Product& p) {
  const std::size_t m = p.m, w = p.w, k = p.k;
  if (matrix::product_thread_count(matrix::ProductRoute::Gemm, m, k, w, sizeof(double)) <= 1) return p.rows(0, m);
  const std::size_t tasks = (m + TASK_ROWS - 1) / TASK_ROWS;
  // A chunk of consecutive tasks is one call over all its rows.
  const runtime::IndexBody body{[](const void* context, std::uint64_t start, std::uint64_t end) {
                                  const auto& q = *static_cast<const Product*>(context);
                                  q.rows(start * TASK_ROWS, std::min<std::size_t>(end * TASK_ROWS, q.m));
                                },
                                &p};
  tavrel::parallel::detail::run_or_fail(tasks, body, "tavrel global executor: for_each_index_with");
}

// One row task of the upper update: rows r0 .. r1-1 over the columns from
// r0 on, every operand read where it lies.
struct UpperProduct {
  const double* a;
  const double* b;
  double* c;
  std::size_t ldc, m, k;

  void task(std::size_t t) const {
    const std::size_t r0 = t * TASK_ROWS, r1 = std::min(m, r0 + TASK_ROWS);
    gemm_update_serial(a + r0 * k, k, b + r0, m, c + r0 * ldc + r0, ldc, r1 - r0, m - r0, k);
  }
};

}  // namespace

void gemm_update_upper(const double* a, const double* b, double* c, std::size_t ldc, std::size_t m, std::size_t k) {
  if (m == 0 || k == 0) return;
  const UpperProduct p{a, b, c, ldc, m, k};
  const std::size_t tasks = (m + TASK_ROWS - 1) / TASK_ROWS;
  // Half the square's products: the cost model's threads for an m x m/2 block.
  if (matrix::product_thread_count(matrix::ProductRoute::Gemm, m, k, m / 2 + 1, sizeof(double)) <= 1) {
    for (std::size_t t = 0; t < tasks; ++t) p.task(t);
    return;
  }
  const runtime::IndexBody body{[](const void* context, std::uint64_t start, std::uint64_t end) {
                                  const auto& q = *static_cast<const UpperProduct*>(context);
                                  for (std::uint64_t t = start; t < end; ++t) q.task(t);
                                },
                                &p};
  tavrel::parallel::detail::run_or_fail(tasks, body, "tavrel global executor: for_each_index_with");
}

namespace {

// The lower update's grid: strips of LOWER_STRIP columns, rows in blocks of
// LOWER_ROWS (whole register tiles of every family); strip s takes the row
// blocks from its first column down. A unit is one (strip, row block) pair.
constexpr std::size_t LOWER_STRIP = LOWER_UPDATE_SPILL + 1;
constexpr std::size_t LOWER_ROWS = 48;
static_assert(LOWER_STRIP % LOWER_ROWS == 0, "a strip starts on a row block");

// FAILED: the copy raised an error (the rows made ready first can need
// memory), so the piece will never be READY.
enum : std::uint8_t { PACK_FREE = 0, PACK_COPYING = 1, PACK_READY = 2, PACK_FAILED = 3 };

// PAUSEs a task spins on a piece another task is copying before it yields
// its processor between checks (a piece takes microseconds to copy).
constexpr std::size_t WAIT_SPINS = 256;

namespace lanes = sorn_ops::domain::scalar::lanes;

// C -= L (L D)ᵀ in the packed operands of the tile kernels: for every k
// block (the family's KC, ascending), A's row blocks as -l (row stride kc)
// and B's strips as panels of NR columns of l d (row p of a panel at
// p * NR). Each packed piece is copied once, by the first unit that needs
// it; a unit that finds it being copied copies pieces nobody has claimed
// meanwhile, then waits for that running copy (so a task never waits for
// one that has not started, and tasks run one after another still finish).
// Claiming is a relaxed compare-exchange FREE -> COPYING; the copier
// publishes READY with a release store, which pairs with the acquire load
// of every reader before it reads the piece.
struct LowerUpdate {
  const jostra::simd::GemmPiecesF64& pieces;
  const double* l;
  std::size_t ldl;
  const double* scale;
  double* c;
  std::size_t ldc, m, w, k;
  std::size_t kblocks, row_blocks, strips, panels_per_strip, units;
  double* apack;
  double* bpack;
  const LowerRowsFirst* first;       // rows of L made ready on first use, or nullptr
  std::size_t preps;                 // row blocks to make ready (0 without `first`)
  std::atomic<std::uint8_t>* state;  // row blocks to make ready, A pieces (kb, rb), then B pieces (kb, s)
  std::atomic<std::size_t> next{0};
  // Pieces offered to tasks that wait for a copy (relaxed: only spreads the
  // claims, which the state bytes order).
  std::atomic<std::size_t> helped{0};

  std::size_t kc_of(std::size_t kb) const { return std::min(pieces.kc, k - kb * pieces.kc); }
  // Packed A of k block kb: row r at apack + kb * kc * m + r * kc (every
  // block but the last is kc wide, so the offset is a product).
  double* a_piece(std::size_t kb, std::size_t rb) const {
    return apack + kb * pieces.kc * m + rb * LOWER_ROWS * kc_of(kb);
  }
  double* b_piece(std::size_t kb, std::size_t s) const {
    return bpack + (kb * strips + s) * panels_per_strip * pieces.nr * pieces.kc;
  }

  std::size_t a_index(std::size_t kb, std::size_t rb) const { return preps + kb * row_blocks + rb; }
  std::size_t b_index(std::size_t kb, std::size_t s) const { return preps + kblocks * row_blocks + kb * strips + s; }

  void copy_a(std::size_t kb, std::size_t rb) {
    if (preps != 0) ready(rb);
    const std::size_t pc = kb * pieces.kc, kc = kc_of(kb);
    const std::size_t r0 = rb * LOWER_ROWS, r1 = std::min(m, r0 + LOWER_ROWS);
    double* dst = a_piece(kb, rb);
    for (std::size_t r = r0; r < r1; ++r, dst += kc) {
      const double* src = l + r * ldl + pc;
      std::size_t p = 0;
      // 0.0 - l is exact and turns every zero into +0.0, as a negation in
      // the elimination's own difference would.
      for (; p + 2 <= kc; p += 2) lanes::store(dst + p, lanes::splat(0.0) - lanes::load(src + p));
      for (; p < kc; ++p) dst[p] = 0.0 - src[p];
    }
  }

  void copy_b(std::size_t kb, std::size_t s) {
    // The strip's columns are rows of L of the strip's row blocks.
    for (std::size_t rb = s * (LOWER_STRIP / LOWER_ROWS); preps != 0 && rb < std::min(preps, (s + 1) * (LOWER_STRIP / LOWER_ROWS)); ++rb)
      ready(rb);
    const std::size_t pc = kb * pieces.kc, kc = kc_of(kb), nr = pieces.nr;
    double* panel = b_piece(kb, s);
    for (std::size_t q = 0; q < panels_per_strip; ++q, panel += kc * nr) {
      const std::size_t j0 = s * LOWER_STRIP + q * nr;
      const std::size_t width = j0 < std::min(w, (s + 1) * LOWER_STRIP)
                                    ? std::min({nr, w - j0, (s + 1) * LOWER_STRIP - j0})
                                    : 0;
      transpose_into(l + j0 * ldl + pc, width, kc, scale ? scale + pc : nullptr, panel);
    }
  }

  // panel[p * NR + t] = src[t * ldl + p] (times d_p) for t < width, p < kc;
  // zeros past width (they feed only lanes that are never stored).
  void transpose_into(const double* src, std::size_t width, std::size_t kc, const double* d, double* panel) const {
    const std::size_t nr = pieces.nr;
    for (std::size_t p = 0; p < kc; ++p) std::fill(panel + p * nr + width, panel + (p + 1) * nr, 0.0);
    transpose(src, ldl, width, kc, panel, nr, d);
  }

  // Piece `index`: the row blocks to make ready, then A's (kb, rb), then
  // B's (kb, s).
  void copy_piece(std::size_t index) {
    if (index < preps) {
      const std::size_t r0 = index * LOWER_ROWS;
      return first->run(first->context, r0, std::min(m, r0 + LOWER_ROWS));
    }
    index -= preps;
    const std::size_t a_pieces = kblocks * row_blocks;
    if (index < a_pieces) return copy_a(index / row_blocks, index % row_blocks);
    index -= a_pieces;
    copy_b(index / strips, index % strips);
  }

  bool claim(std::size_t index) const {
    std::uint8_t expected = PACK_FREE;
    return state[index].compare_exchange_strong(expected, PACK_COPYING, std::memory_order_relaxed);
  }

  void copy_claimed(std::size_t index) {
    try {
      copy_piece(index);
    } catch (...) {
      // Its waiters would spin for ever on a piece that never becomes
      // ready: they see FAILED and give up as well, and the loop reports
      // this error once every task has returned.
      state[index].store(PACK_FAILED, std::memory_order_release);
      throw;
    }
    state[index].store(PACK_READY, std::memory_order_release);  // pairs with the acquire in ready()
  }

  void ready(std::size_t index) {
    std::atomic<std::uint8_t>& st = state[index];
    if (st.load(std::memory_order_acquire) == PACK_READY) return;
    if (claim(index)) return copy_claimed(index);
    // Another task is working on this piece right now. Meanwhile take
    // pieces nobody has claimed yet (the rows to make ready first, then B's
    // strips: every unit of a strip needs its B), then wait for the running
    // one: a bounded wait, since a piece waits only for pieces listed
    // before it in this order, never in a cycle.
    const std::size_t a_pieces = kblocks * row_blocks, b_pieces = kblocks * strips, all = preps + a_pieces + b_pieces;
    for (std::size_t spins = 0;;) {
      const std::uint8_t now = st.load(std::memory_order_acquire);
      if (now == PACK_READY) break;
      // No report of its own: the task whose copy failed carries the error.
      if (now == PACK_FAILED) throw sorn_base::FatalError("a lower update's packed piece failed in another task");
      const std::size_t h = helped.fetch_add(1, std::memory_order_relaxed);
      if (h >= all) {
        // On a busy machine the copier may have lost its processor: after
        // a short spin, give the processor up between checks.
        if (++spins < WAIT_SPINS) {
          __builtin_ia32_pause();
        } else {
          std::this_thread::yield();
        }
        continue;
      }
      const std::size_t other = h < preps + b_pieces ? (h < preps ? h : h + a_pieces) : h - b_pieces;
      if (claim(other)) copy_claimed(other);
    }
  }

  void unit(std::size_t u) {
    std::size_t s = 0;
    while (u >= row_blocks - s * (LOWER_STRIP / LOWER_ROWS)) u -= row_blocks - s++ * (LOWER_STRIP / LOWER_ROWS);
    const std::size_t rb = s * (LOWER_STRIP / LOWER_ROWS) + u;
    const std::size_t r0 = rb * LOWER_ROWS, rows = std::min(m, r0 + LOWER_ROWS) - r0;
    const std::size_t c0 = s * LOWER_STRIP, c1 = std::min(w, c0 + LOWER_STRIP);
    // k blocks ascending: each stores its chains into C and the next
    // reloads them, so every element stays one chain over p ascending.
    for (std::size_t kb = 0; kb < kblocks; ++kb) {
      ready(b_index(kb, s));
      ready(a_index(kb, rb));
      const std::size_t kc = kc_of(kb);
      const double* panel = b_piece(kb, s);
      for (std::size_t j = c0; j < c1; j += pieces.nr, panel += kc * pieces.nr)
        pieces.tiles(a_piece(kb, rb), rows, kc, panel, std::min(pieces.nr, c1 - j), c + r0 * ldc + j, ldc, false,
                     nullptr, 0);
    }
  }

  // One task: units from the shared counter until none is left, so a
  // thread the system slows down leaves its share to the others.
  void task() {
    // Relaxed: each unit's writes reach the caller through the loop's join.
    for (std::size_t u = next.fetch_add(1, std::memory_order_relaxed); u < units;
         u = next.fetch_add(1, std::memory_order_relaxed)) {
      unit(u);
    }
  }
};

}  // namespace

void lower_self_update(const double* l, std::size_t ldl, const double* scale, double* c, std::size_t ldc,
                       std::size_t m, std::size_t w, std::size_t k, std::vector<double>& scratch,
                       const LowerRowsFirst* first) {
  if (m == 0 || w == 0 || k == 0) {
    if (first && m != 0) first->run(first->context, 0, m);
    return;
  }
  const auto& pieces = jostra::simd::active_gemm_pieces_f64();
  LowerUpdate p{pieces, l, ldl, scale, c, ldc, m, w, k, 0, 0, 0, 0, 0, nullptr, nullptr, first, 0, nullptr};
  p.kblocks = (k + pieces.kc - 1) / pieces.kc;
  p.row_blocks = (m + LOWER_ROWS - 1) / LOWER_ROWS;
  p.strips = (w + LOWER_STRIP - 1) / LOWER_STRIP;
  p.panels_per_strip = (LOWER_STRIP + pieces.nr - 1) / pieces.nr;
  for (std::size_t s = 0; s < p.strips; ++s) p.units += p.row_blocks - s * (LOWER_STRIP / LOWER_ROWS);
  const std::size_t b_elements = p.kblocks * p.strips * p.panels_per_strip * pieces.nr * pieces.kc;
  scratch.resize(std::max(scratch.size(), m * k + b_elements));
  p.apack = scratch.data();
  p.bpack = scratch.data() + m * k;
  // Strip 0's units take every row block, so every row block to make
  // ready is reached by some unit.
  p.preps = first ? p.row_blocks : 0;
  const std::size_t pieces_count = p.preps + p.kblocks * (p.row_blocks + p.strips);
  const std::unique_ptr<std::atomic<std::uint8_t>[]> state(new std::atomic<std::uint8_t>[pieces_count]);
  for (std::size_t i = 0; i < pieces_count; ++i) state[i].store(PACK_FREE, std::memory_order_relaxed);
  p.state = state.get();
  // Priced as a rectangle of the trapezoid's area.
  const std::size_t area_columns = std::max<std::size_t>(1, (m * w - w * (w - 1) / 2) / m);
  const std::size_t threads =
      std::min(p.units, matrix::product_thread_count(matrix::ProductRoute::Gemm, m, k, area_columns, sizeof(double)));
  if (threads <= 1) return p.task();
  // The loop's start orders the resets above before every task's first access.
  const runtime::IndexBody body{[](const void* context, std::uint64_t start, std::uint64_t end) {
                                  auto& q = *static_cast<LowerUpdate*>(const_cast<void*>(context));
                                  for (std::uint64_t t = start; t < end; ++t) q.task();
                                },
                                &p};
  tavrel::parallel::detail::run_or_fail(threads, body, "tavrel global executor: for_each_index_with");
}

void row_update(const double* a, const double* b, std::size_t ldb, double* c, std::size_t n, std::size_t k) {
  if (n == 0 || k == 0) return;
  const auto& pieces = jostra::simd::active_gemm_pieces_f64();
  pieces.unpacked(a, k, b, ldb, c, n, 1, n, k, false);
}

void gemm_update(const double* a, const double* b, double* c, std::size_t ldc, std::size_t m, std::size_t w,
                 std::size_t k, const char* what) {
  if (m == 0 || w == 0 || k == 0) return;
  run_product(Product{a, b, c, ldc, m, w, k, what});
}

namespace {

// The blocked product's tasks on the executor (one loop; inline on a worker
// or without workers), or on the caller when there is one. Each run's task
// starts feed the join cost the cost model observes, as the matrix layer's
// own runs do.
void executor_runner(void*, std::size_t tasks, void (*task)(const void*, std::size_t), const void* context) {
  if (tasks <= 1) {
    if (tasks == 1) task(context, 0);
    return;
  }
  matrix::ParallelRunTimer timer(tasks);
  struct Call {
    void (*task)(const void*, std::size_t);
    const void* context;
    matrix::ParallelRunTimer& timer;
  } call{task, context, timer};
  const runtime::IndexBody body{[](const void* c, std::uint64_t start, std::uint64_t end) {
                                  const auto& k = *static_cast<const Call*>(c);
                                  for (std::uint64_t t = start; t < end; ++t) {
                                    k.timer.task_started();
                                    k.task(k.context, t);
                                  }
                                },
                                &call};
  tavrel::parallel::detail::run_or_fail(tasks, body, "tavrel global executor: for_each_index_with");
}

// The blocked product of the active family on `threads` tasks (one task
// runs inline on the calling thread); minus: C -= A B (blocked_gemm_minus).
void blocked_update(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c, std::size_t ldc,
                    std::size_t m, std::size_t w, std::size_t k, std::size_t threads, bool minus = false) {
  const auto& pieces = jostra::simd::active_gemm_pieces_f64();
  const jostra::simd::tiling::GemmTaskRunner runner{&executor_runner, nullptr};
  threads = std::max<std::size_t>(threads, 1);
  if (minus) {
    jostra::simd::tiling::blocked_gemm_minus(pieces, a, lda, b, ldb, c, ldc, m, w, k, threads, runner);
  } else {
    jostra::simd::tiling::blocked_gemm(pieces, a, lda, b, ldb, c, ldc, m, w, k, false, threads, runner);
  }
}

}  // namespace

void gemm_update_strided(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
                         std::size_t ldc, std::size_t m, std::size_t w, std::size_t k) {
  if (m == 0 || w == 0 || k == 0) return;
  blocked_update(a, lda, b, ldb, c, ldc, m, w, k,
                 matrix::product_thread_count(matrix::ProductRoute::Gemm, m, k, w, sizeof(double)));
}

void gemm_update_serial(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
                        std::size_t ldc, std::size_t m, std::size_t w, std::size_t k) {
  if (m == 0 || w == 0 || k == 0) return;
  blocked_update(a, lda, b, ldb, c, ldc, m, w, k, 1);
}

void gemm_update_minus(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
                       std::size_t ldc, std::size_t m, std::size_t w, std::size_t k) {
  if (m == 0 || w == 0 || k == 0) return;
  blocked_update(a, lda, b, ldb, c, ldc, m, w, k,
                 matrix::product_thread_count(matrix::ProductRoute::Gemm, m, k, w, sizeof(double)), true);
}

}  // namespace sorn_ops::application::linalg::common
