// Threaded blocked matrix product (see tiling/blocked_gemm.hpp).
//
// The split's grid of row_parts x col_parts rectangles is cut further: each
// row part into blocks of at most MC rows, so that a round has row_parts x
// blocks x col_parts units. Every task takes units from a shared counter
// until none is left; with equal threads each gets the same number of
// units, and a thread that the system slows down leaves its later units to
// the others instead of holding back the join. The last wave of units (one
// per task) is cut into smaller pieces of rows, so that the tasks reach the
// join closer together. Loop nest of one unit, rows
// [r0, r1) x columns [c0, c1) of the current column round:
//   for each k block (ascending)            B panels of the block: shared
//     A block of the unit's rows             packed by the task
//     for each panel its columns touch     register tiles over the panel
// so the unit's block of C stays in the level-2 cache across the k blocks.
// Every panel of a (round, k block) has a state byte: 0 free, 1 being
// packed, 2 ready. Claiming is a compare-exchange 0 -> 1; the claimer copies
// the panel and publishes 2 with a release store, which pairs with the
// acquire load of every reader before it reads the panel.
//
// Look-ahead, two ways. While the tiles of one panel run, they ask for the
// unit's next panel (if it is ready), so that its first tile finds it in
// this core's level-2 cache and not in the last-level cache or another
// core's, where it was copied. And after the first panel of a k block, the
// unit copies its share of the next k block's panels, so they are ready when
// the tasks get there; copied only on arrival, the tasks of a column part
// met at each k block and waited for each other's copies.
// Eight threads, f32: the time spent waiting for panels went from 5.2 to
// 2.6 % of all samples at n = 4096; interleaved in one process against the
// build without either, medians of seven rounds, n = 1024 2.83 -> 2.51 ms
// and n = 2048 19.9 -> 18.5 ms; the C++ bench's share of the 8-core peak,
// medians of twelve interleaved runs, 0.586 -> 0.612 (n = 1024),
// 0.665 -> 0.716 (2048) and 0.694 -> 0.712 (4096). One task (one
// processor), where each row block reads the round's panels back from the
// last-level cache, fifteen interleaved rounds: n = 2048 123 -> 117 ms,
// n = 4096 1136 -> 1032 ms.
#include "jostra/simd/tiling/blocked_gemm.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include "jostra/simd/kernel_scratch.hpp"

namespace jostra::simd::tiling {
namespace {

// A column round's packed B (all its k blocks) holds at most this many
// bytes: wide products are done in rounds of columns, one runner call each,
// so the shared buffer stays bounded and the state bytes can be reset
// between rounds. With several tasks every round ends in a join (where the
// tasks wait for the slowest) and starts with all of them waiting for the
// first k block's panels, and packs every task's A rows again; so rounds
// are made wide: 32 MiB (f32, k = n: n = 2048 in one round, n = 4096 in
// two). Eight threads, interleaved in one process against rounds of
// 8 MiB (n = 2048 in two rounds, n = 4096 in eight of 512 columns): the
// work rate of the running tasks rose 1 % at n = 2048 and 4-5 % at
// n = 4096, wall time 2-18 % on a machine loaded by other work; 64 MiB (one
// round at n = 4096) was no faster than 32. One task, since its tiles ask
// for the next panel ahead (the look-ahead note above), also gains from the
// wide round, which packs A half or a quarter as often: one processor,
// interleaved in one process, nine rounds each way, n = 2048 and n = 4096
// both 2 % faster than with 8 MiB (n = 1024 is one round either way).
constexpr std::size_t ROUND_BYTES = std::size_t{32} << 20;

// With several tasks a k block spans this many of the family's k blocks.
// Every k block stores each tile of C and loads it again, and the first
// tile of each block's panel pulls the panel from another core or the
// last-level cache; with eight tasks at large strides C's tiles come back
// from there too, so fewer, longer k blocks pay off, while one task keeps
// the family's block, tuned for one core. AVX-512 (96 KiB panels of 384
// rows), eight threads, interleaved: 768 rows beat 384 by 0-1.5 % at
// n = 2048 and 1.5-2 % at n = 4096 in the work rate of the running tasks,
// 512 rows by 1 %; AVX2 (256 x 16 f32 panels) was even with 512 rows.
constexpr std::size_t SHARED_KC_BLOCKS = 2;

// The in-place rules (GEMM_INPLACE_B_BYTES, GEMM_INPLACE_PANEL_BYTES in
// kernel_types.hpp) as the threaded driver measured them. A B that fits the
// level-1 cache is read in place, as in the single-thread kernel. A B no
// wider than one panel already lies as its packed panel would (its rows
// back to back), so packing it only copies it; up to the panel limit it
// stays in each core's level-2 cache (2 MiB on the AVX-512 machine this is
// tuned on) with the task's rows of A, and every task reads it in place.
// Measured 8 threads, f32, medians of interleaved blocks (machine at load
// 6-9): 64x4096 @ 4096x64 (B 1 MiB) 442 -> 90 us, 512x4096 @ 4096x64
// 1279 -> 522 us, 64x4096 @ 4096x32 215 -> 115 us, 4096x4096 @ 4096x64
// 3422 -> 3457 us (equal). The copy was the smaller part: the tasks also
// waited for the few copiers of each k block's single panel. A wider B
// (4096x64 @ 64x4096, 512^3) read in place measured 1.5-1.8x slower: its
// rows lie a whole row of B apart, and packing is what makes them a stream.

// With several tasks, each of one row block (a single wave of units), a
// task's columns of B up to this many bytes are read in place from its own
// level-2 cache. Packed, the panels of such a product are each read by a few
// units only, all of them on other cores than the copier, and every unit
// first waits for the copies; in place, every task reads the same columns
// of B on every call, and the executor hands a loop's task t to the same
// worker each time, so they stay in that core's level-2 cache. 256^3 f32 on
// 8 threads (parts of 66 rows x 128 columns, 128 KiB of B), blocks of
// back-to-back calls after a pause, interleaved in one process, medians at
// a load of 4-6 (three runs): 91.7 -> 77.9, 81.5 -> 72.7, 98.7 -> 89.7 us.
// 384^3 (288 KiB of B a part) measured 203 us packed against 234 us in
// place, 512^3 593 against 660 us: there the columns no longer stay in the
// cache next to the task's rows of A and its C.
constexpr std::size_t INPLACE_TASK_B_BYTES = std::size_t{128} << 10;

// Row tiles a task may have for a B one panel wide and past the panel
// limit to be read in place all the same: each tile then streams the
// task's columns of B from the last-level cache, and a few such passes
// cost less than waiting, at every k block, for the copiers of the one
// shared panel. Eight threads, f32, in place against packed, interleaved
// in one process, medians of five rounds (the largest part's rows):
// 16x32000 @ 32000x64 (12 rows) 0.80 -> 0.44 ms, 64x5000 @ 5000x64 (18)
// 0.20 -> 0.11 ms, 96x20000 @ 20000x48 (24) 0.79 -> 0.52 ms, 96x8000 @
// 8000x64 (24) 0.39 -> 0.24 ms; 256x8000 @ 8000x16 (30 rows, five tiles)
// measured 15 % slower in place, 192x8000 @ 8000x64 (48) 11 % and
// 128x8000 @ 8000x64 (66) 81 %.
constexpr std::size_t ONE_PANEL_STREAM_TILES = 4;

// Pieces of rows each unit of a round's last wave is cut into. Every round
// ends in a join, where the tasks wait for the slowest; a unit of the last
// wave is up to a few milliseconds of work, and the tasks come to it at
// different times (the system slows some of them, others waited for panels
// earlier). Eight threads, f32, hot workers, the time the tasks of a round
// spent between finishing their last unit and the end of the join, as a
// share of their wall time, unsplit -> four pieces: n = 512 29 -> 9 %,
// n = 1024 19 -> 9 %, n = 2048 5.8 -> 1.9 %; wall time, interleaved in one
// process, n = 2048 16.3 -> 15.7 ms, n = 4096 126 -> 124 ms. Each piece
// reads the unit's panels again, so only the last wave is cut: cutting a
// product that is a single wave (n = 256, one unit per task) measured
// 70 -> 81-84 us.
constexpr std::size_t TAIL_PIECES = 4;

// How a split weighs what its largest part streams per k against the
// part's multiply-adds (its area): each column of B and, where the tasks
// read A in place, each row of A as a few multiply-adds. Where B is packed,
// a row of A weighs twice that: every task copies its rows of A for every
// k block, so a row part of C shared by several column parts has its rows
// copied once per column part, while each panel of B is copied once for
// all tasks. Equal weights cut 100 x 100 (8 threads, AVX-512 f32) into one
// row part by 7 column parts, each task copying all of A; these weights
// cut it 2 x 4. Eight threads, interleaved in one process against equal
// weights, medians of five rounds: 100x3000 @ 3000x100 0.34 -> 0.27 ms,
// 100x5000 @ 5000x100 0.55 -> 0.42 ms, 100x8000 @ 8000x100 0.89 -> 0.61 ms;
// larger shapes whose split moves (534x512 @ 512x1360, 1752x512 @ 512x880,
// 2022x512 @ 512x1264, 1464x2000 @ 2000x224 and others) were even within
// the noise of 5 %, and the square products keep their splits.
constexpr double COLUMN_WEIGHT = 4.0;
constexpr double PACKED_ROW_WEIGHT = 8.0;

enum : std::uint8_t { PANEL_FREE = 0, PANEL_PACKING = 1, PANEL_READY = 2 };

// How long a task waits for a panel that another task is copying before it
// copies the panel for itself (the same values, so the same bits). A copy
// takes 100-150 us (f32, 768 rows of a 2048-wide B), and the tasks put off
// a panel being copied until they have run all the others, so a longer
// wait means the copier is not running: its thread shares a processor with
// another, or the system has stopped it. The C++ bench's 2048^3 product on
// eight new threads met up to 50 such waits in eight products, of 2 to 4 ms
// each; products through the executor from Python (1024 to 4096) about one
// panel in fifty. 8-processor VM with four other busy processes, medians of
// 0.1 s blocks, one process per build in alternation: n = 1024 5.3-6.1 ->
// 4.3-5.2 ms, n = 2048 30.8-35.8 -> 30.9-32.7 ms (one block of 38.5); on a
// quiet machine even (2048 14.4 ms, 4096 110 ms either way). The clock is
// read every PANEL_WAIT_CLOCK_PERIOD pauses.
constexpr std::chrono::nanoseconds PANEL_WAIT{250'000};
constexpr std::size_t PANEL_WAIT_CLOCK_PERIOD = 32;

// Words of the set of panels a unit puts off (64 each): the first 512
// panels of its columns; panels past them it waits for in order.
constexpr std::size_t DEFERRED_WORDS = 8;

std::atomic<std::uint64_t> PANEL_PACKS{0};

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

// Columns of the widest part of `split` over n columns.
std::size_t widest_columns(const GemmSplit& split, std::size_t n) {
  return std::min(n, ceil_div(ceil_div(n, split.col_unit), split.col_parts) * split.col_unit);
}

template <class Pieces>
std::size_t k_block(const Pieces& pieces, std::size_t threads) {
  return threads > 1 ? SHARED_KC_BLOCKS * pieces.kc : pieces.kc;
}

template <class T>
std::size_t round_columns(std::size_t n, std::size_t k, std::size_t nr) {
  const std::size_t per_k = std::max<std::size_t>(ROUND_BYTES / sizeof(T) / std::max<std::size_t>(k, 1), nr);
  return std::min(n, per_k / nr * nr);
}

// Rows of the largest row part of `split` over m rows.
std::size_t largest_part_rows(const GemmSplit& split, std::size_t m) {
  return std::min(m, ceil_div(ceil_div(m, split.row_unit), split.row_parts) * split.row_unit);
}

// Row blocks of a round: each row part of the split cut into blocks of at
// most mc rows (whole tile rows).
std::size_t row_blocks_of(const GemmSplit& split, std::size_t m, std::size_t mc) {
  return split.row_parts * ceil_div(largest_part_rows(split, m), mc);
}

// Whether B is packed for `threads` tasks. A task reads only the columns
// of B its part of C covers: where those fit the level-1 cache, as a whole
// small B does for one thread, each task reads them in place. 128^3 on 8
// threads (parts of 32 columns, 16 KiB of B each), best of interleaved
// blocks: 17.2-17.7 us in place against 24.5-26.2 us packed at load 7,
// 23.4-26.3 against 25.7-27.6 at load 9-10 (medians equal there), the tasks
// no longer waiting for the copiers of the two shared panels.
template <class Pieces>
bool packs(const Pieces& pieces, std::size_t m, std::size_t n, std::size_t k, std::size_t elem,
           std::size_t threads) {
  const bool one_panel = n <= pieces.nr;
  if (one_panel && k * n * elem <= GEMM_INPLACE_PANEL_BYTES) return false;
  if (m < 2 * pieces.mr) return false;
  const GemmSplit split = choose_gemm_split(m, n, threads, pieces.mr, pieces.lanes);
  // Past the panel limit a B one panel wide is still read in place by
  // tasks of few row tiles (ONE_PANEL_STREAM_TILES).
  if (one_panel && threads > 1 && largest_part_rows(split, m) <= ONE_PANEL_STREAM_TILES * pieces.mr) return false;
  const std::size_t part_b = k * widest_columns(split, n) * elem;
  if (part_b <= GEMM_INPLACE_B_BYTES) return false;
  return threads < 2 || part_b > INPLACE_TASK_B_BYTES || row_blocks_of(split, m, pieces.mc) > split.row_parts;
}

// The split of a product whose tasks read B in place. Parts whole register
// tiles wide where their columns of B still fit the level-1 cache: a part
// narrower than a tile runs the narrow tiles (twice the rows, half the
// vectors), which broadcast each value of A twice as often, and every row of
// A is read by twice as many tasks. 128^3 f32 on 8 threads (AVX-512, 64
// columns a tile): 2 x 4 parts of 66 x 32 against 4 x 2 parts of 36 x 64,
// the same pattern of blocks of back-to-back calls after a pause, load 3:
// time in the task 7.5 -> 5.8 us, wall time of the parallel calls
// 26.3 -> 18.7 us.
template <class Pieces>
GemmSplit in_place_split(const Pieces& pieces, std::size_t m, std::size_t n, std::size_t k, std::size_t elem,
                         std::size_t threads) {
  const GemmSplit narrow = choose_gemm_split(m, n, threads, pieces.mr, pieces.lanes);
  if (threads < 2 || n < 2 * pieces.nr) return narrow;
  const GemmSplit whole = choose_gemm_split(m, n, threads, pieces.mr, pieces.nr);
  if (whole.parts() < narrow.parts() || k * widest_columns(whole, n) * elem > GEMM_INPLACE_B_BYTES) return narrow;
  return whole;
}

template <class T, class Pieces>
GemmSplit split_for(const Pieces& pieces, std::size_t m, std::size_t n, std::size_t k, std::size_t threads) {
  if (k == 0 || !packs(pieces, m, n, k, sizeof(T), threads)) return in_place_split(pieces, m, n, k, sizeof(T), threads);
  return choose_packed_split(m, round_columns<T>(n, k, pieces.nr), threads, pieces.mr, pieces.lanes);
}

// ---------------------------------------------------------------- one call

template <class T, class Pieces>
struct Call {
  const Pieces& pieces;
  const T* a;
  std::size_t lda;
  const T* b;
  std::size_t ldb;
  T* c;
  std::size_t ldc, m, n, k;
  bool zero_c;
  // A's packing: pack_a, or pack_a_minus for the subtracting product.
  void (*pack_a)(const T* a, std::size_t lda, std::size_t mc, std::size_t kc, T* dst);
  GemmSplit split;
  // Current round (packed path): columns [j0, j0 + cols).
  // kblock: rows of B (values of p) in one k block; slot: elements of one
  // packed panel.
  std::size_t kblock = 0;
  std::size_t j0 = 0, cols = 0, panels = 0, kblocks = 0, slot = 0;
  T* bpack = nullptr;
  std::atomic<std::uint8_t>* state = nullptr;
  // Units of the round: row_blocks row blocks (the row parts cut into
  // blocks of at most MC rows) times the column parts; next is the first
  // unit no task has taken. Relaxed: a unit's writes are ordered for the
  // caller by the runner's join, and panels by their state bytes.
  std::size_t row_blocks = 0, units = 0;
  // The first `head` units are whole; each later one is TAIL_PIECES pieces
  // of one unit's rows (head == units: none cut).
  std::size_t head = 0;
  std::atomic<std::size_t>* next = nullptr;
  // In-place path: one byte per part, set by the task that runs it.
  std::atomic<std::uint8_t>* taken = nullptr;

  struct Rect {
    std::size_t r0, r1, c0, c1;  // c0, c1 relative to the round
  };
  Rect rect(std::size_t t) const {
    const PartRange rows = split_range(m, split.row_unit, split.row_parts, t / split.col_parts);
    const PartRange cs = split_range(cols, split.col_unit, split.col_parts, t % split.col_parts);
    return {rows.begin, rows.end, cs.begin, cs.end};
  }

  T* panel(std::size_t kb, std::size_t q) const { return bpack + (kb * panels + q) * slot; }

  // Panel (kb, q) of the round's B copied into dst.
  void copy_panel(std::size_t kb, std::size_t q, T* dst) const {
    const std::size_t pc = kb * kblock, kc = std::min(kblock, k - pc);
    const std::size_t col = q * pieces.nr;
    pieces.pack_b(b + pc * ldb + j0 + col, ldb, kc, std::min(pieces.nr, cols - col), dst);
  }

  void pack_panel(std::size_t kb, std::size_t q) const {
    copy_panel(kb, q, panel(kb, q));
    PANEL_PACKS.fetch_add(1, std::memory_order_relaxed);
    state[kb * panels + q].store(PANEL_READY, std::memory_order_release);  // pairs with the acquire in ready()
  }

  bool try_claim(std::size_t kb, std::size_t q) const {
    std::uint8_t expected = PANEL_FREE;
    // Relaxed is enough to claim: the claimer writes the panel, and readers
    // wait for READY, which is published with release.
    return state[kb * panels + q].compare_exchange_strong(expected, PANEL_PACKING, std::memory_order_relaxed);
  }

  // Panel (kb, q), ready to read: the shared copy, or, where the task
  // copying it has not published it within PANEL_WAIT, a copy of this
  // task's own in `own` (room for one panel). Both hold the same values.
  const T* ready(std::size_t kb, std::size_t q, T* own) const {
    std::atomic<std::uint8_t>& s = state[kb * panels + q];
    if (s.load(std::memory_order_acquire) == PANEL_READY) return panel(kb, q);
    if (try_claim(kb, q)) {
      pack_panel(kb, q);
      return panel(kb, q);
    }
    // Another task is copying this panel right now.
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t spins = 1; s.load(std::memory_order_acquire) != PANEL_READY; ++spins) {
      __builtin_ia32_pause();
      if (spins % PANEL_WAIT_CLOCK_PERIOD == 0 && std::chrono::steady_clock::now() - start > PANEL_WAIT) {
        copy_panel(kb, q, own);
        return own;
      }
    }
    return panel(kb, q);
  }

  void packed_task(std::size_t) const {
    for (std::size_t u = next->fetch_add(1, std::memory_order_relaxed); u < units;
         u = next->fetch_add(1, std::memory_order_relaxed)) {
      packed_unit(u);
    }
  }

  void packed_unit(std::size_t v) const {
    const std::size_t u = v < head ? v : head + (v - head) / TAIL_PIECES;
    const std::size_t block = u % row_blocks;
    PartRange rows = split_range(m, split.row_unit, row_blocks, block);
    if (v >= head) {
      const PartRange piece = split_range(rows.end - rows.begin, split.row_unit, TAIL_PIECES, (v - head) % TAIL_PIECES);
      rows = {rows.begin + piece.begin, rows.begin + piece.end};
    }
    const PartRange cs = split_range(cols, split.col_unit, split.col_parts, u / row_blocks);
    if (rows.begin >= rows.end || cs.begin >= cs.end) return;
    const std::size_t q0 = cs.begin / pieces.nr, q1 = ceil_div(cs.end, pieces.nr), mine = q1 - q0;
    // The units of a column part start their share of the packing at
    // different panels, so that they spread over the copies.
    const std::size_t start = block * mine / row_blocks;
    // Fewer panels per k block than tasks sharing them (a narrow B, long in
    // k): copied block by block, most units would wait for the few copiers
    // of each block in turn, the copies one after the other along k. Each
    // unit copies its share of every k block's panels first instead.
    const std::size_t sharers = std::min(split.parts(), row_blocks);
    const bool up_front = mine < sharers;
    if (up_front) {
      for (std::size_t l = block; l < kblocks * mine; l += row_blocks) {
        if (try_claim(l / mine, q0 + l % mine)) pack_panel(l / mine, q0 + l % mine);
      }
    }
    T* apack = scratch();
    T* own = apack + pieces.mc * kblock;
    for (std::size_t kb = 0; kb < kblocks; ++kb) {
      const std::size_t pc = kb * kblock, kc = std::min(kblock, k - pc);
      for (std::size_t i = 0; i < mine; ++i) {
        const std::size_t q = q0 + (start + i) % mine;
        if (try_claim(kb, q)) pack_panel(kb, q);
      }
      for (std::size_t ic = rows.begin; ic < rows.end; ic += pieces.mc) {
        const std::size_t mc = std::min(pieces.mc, rows.end - ic);
        pack_a(a + ic * lda + pc, lda, mc, kc, apack);
        const auto run_panel = [&](std::size_t q) {
          const std::size_t lo = std::max(cs.begin, q * pieces.nr), hi = std::min(cs.end, (q + 1) * pieces.nr);
          const T* p = ready(kb, q, own) + (lo - q * pieces.nr);
          // Overwriting: the first k block's tiles start their chains from
          // +0.0 without reading C (the bits of a cleared C), so C is only
          // written there, with no clearing pass and no loads of it.
          // The unit's next panel, if it is ready, is asked for while these
          // tiles run (look-ahead, at the top of the file).
          const std::size_t nkb = q + 1 < q1 ? kb : kb + 1, nq = q + 1 < q1 ? q + 1 : q0;
          const bool next_ready =
              nkb < kblocks && state[nkb * panels + nq].load(std::memory_order_acquire) == PANEL_READY;
          const T* ahead = next_ready ? panel(nkb, nq) : nullptr;
          const std::size_t ahead_len = next_ready ? std::min(kblock, k - nkb * kblock) * pieces.nr : 0;
          pieces.tiles(apack, mc, kc, p, hi - lo, c + ic * ldc + j0 + lo, ldc, zero_c && kb == 0, ahead, ahead_len);
        };
        // Panels another task is still copying are left for a second pass:
        // each element of C gets one panel per k block, so the panels of a
        // block may run in any order, and a copier the system has paused
        // holds this task up only when nothing else is left to do, and then
        // for PANEL_WAIT at most.
        std::uint64_t deferred[DEFERRED_WORDS] = {};
        bool any_deferred = false;
        // After its first panel, the unit copies its share of the next k
        // block's panels (look-ahead, at the top of the file).
        bool copied_ahead = up_front || kb + 1 >= kblocks || ic != rows.begin;
        for (std::size_t q = q0; q < q1; ++q) {
          const std::size_t i = q - q0;
          if (i < 64 * DEFERRED_WORDS && !available(kb, q)) {
            deferred[i / 64] |= std::uint64_t{1} << (i % 64);
            any_deferred = true;
            continue;
          }
          run_panel(q);
          if (!copied_ahead) {
            copied_ahead = true;
            copy_share(kb + 1, q0, mine, start, ceil_div(mine, sharers));
          }
        }
        if (!any_deferred) continue;
        for (std::size_t i = 0; i < std::min(mine, 64 * DEFERRED_WORDS); ++i)
          if (deferred[i / 64] >> (i % 64) & 1) run_panel(q0 + i);
      }
    }
  }

  // Copies up to `share` of the still free panels q0 .. q0 + mine - 1 of
  // k block kb, from the unit's starting panel on.
  void copy_share(std::size_t kb, std::size_t q0, std::size_t mine, std::size_t start, std::size_t share) const {
    for (std::size_t j = 0, copied = 0; j < mine && copied < share; ++j) {
      const std::size_t q = q0 + (start + j) % mine;
      // A plain load first: most panels are taken, and a failed exchange
      // would take their line away from the tasks reading it.
      if (state[kb * panels + q].load(std::memory_order_relaxed) == PANEL_FREE && try_claim(kb, q)) {
        pack_panel(kb, q);
        ++copied;
      }
    }
  }

  // Whether panel (kb, q) can be used without waiting: ready, or claimed
  // and copied here now.
  bool available(std::size_t kb, std::size_t q) const {
    // Acquire: pairs with the release in pack_panel, as in ready().
    if (state[kb * panels + q].load(std::memory_order_acquire) == PANEL_READY) return true;
    if (!try_claim(kb, q)) return false;
    pack_panel(kb, q);
    return true;
  }

  // Part t first, then every part whose own task has not taken it yet: a
  // task runs its own part, whose rows of A and columns of B the same worker
  // read on the previous call of a repeated product, and one that finishes
  // early takes the part of a task the system has not started yet instead of
  // waiting for it at the join. Each part is claimed once (a relaxed
  // exchange: the part's writes reach the caller through the runner's join).
  // 8 threads, blocks of back-to-back calls after a pause, interleaved in one
  // process, medians at a load of 6-7, each task its own part only -> this:
  // 128^3 49.3 -> 29.1 and 39.5 -> 30.6 us; 256^3 even (81.8 -> 77.4,
  // 87.0 -> 90.9 and 90.9 -> 94.4 us).
  void unpacked_task(std::size_t t) const {
    const std::size_t parts = split.parts();
    for (std::size_t i = 0; i < parts; ++i) {
      const std::size_t u = (t + i) % parts;
      if (taken[u].exchange(1, std::memory_order_relaxed) != 0) continue;
      unpacked_part(u);
    }
  }

  void unpacked_part(std::size_t u) const {
    const Rect r = rect(u);
    if (r.r0 >= r.r1 || r.c0 >= r.c1) return;
    // Overwriting runs the fresh tiles: no clearing pass, and C's lines are
    // only written. 128^3 f32 on 8 threads: clearing the parts took 10 % of
    // all threads' samples against 24 % for the tiles, most of it waiting
    // for C's lines, which the tiles then found in cache.
    pieces.unpacked(a + r.r0 * lda, lda, b + r.c0, ldb, c + r.r0 * ldc + r.c0, ldc, r.r1 - r.r0, r.c1 - r.c0, k,
                    zero_c);
  }

  // The task's block of A, then room for one panel of its own (ready()).
  // Every family's row block is a multiple of 16 rows, so the panel starts
  // on a cache line.
  T* scratch() const {
    if constexpr (sizeof(T) == 4) return kernel_scratch::f32(pieces.mc * kblock + slot);
    else return kernel_scratch::f64(pieces.mc * kblock + slot);
  }
};

// minus: C -= A B (never with zero_c), A negated as it is packed; always
// the packed path, whose copy of A's blocks then costs nothing extra.
template <class T, class Pieces>
void run(const Pieces& pieces, const T* a, std::size_t lda, const T* b, std::size_t ldb, T* c, std::size_t ldc,
         std::size_t m, std::size_t n, std::size_t k, bool zero_c, std::size_t threads, const GemmTaskRunner& runner,
         bool minus = false) {
  if (m == 0 || n == 0 || (minus && k == 0)) return;
  threads = std::max<std::size_t>(threads, 1);
  auto pack_a = pieces.pack_a;
  if constexpr (requires { pieces.pack_a_minus; }) {
    if (minus) pack_a = pieces.pack_a_minus;
  }
  Call<T, Pieces> call{pieces, a, lda, b, ldb, c, ldc, m, n, k, zero_c, pack_a, {}};
  using Self = Call<T, Pieces>;
  if (k == 0 || (!minus && !packs(pieces, m, n, k, sizeof(T), threads))) {
    if (k == 0 && !zero_c) return;
    call.cols = n;
    call.split = in_place_split(pieces, m, n, k, sizeof(T), threads);
    // Cleared here; the runner's start orders this before every task.
    std::atomic<std::uint8_t> few[64];
    const std::size_t parts = call.split.parts();
    const std::unique_ptr<std::atomic<std::uint8_t>[]> many(parts > 64 ? new std::atomic<std::uint8_t>[parts] : nullptr);
    call.taken = many ? many.get() : few;
    for (std::size_t u = 0; u < parts; ++u) call.taken[u].store(0, std::memory_order_relaxed);
    runner.run(runner.context, parts,
               [](const void* self, std::size_t t) { static_cast<const Self*>(self)->unpacked_task(t); }, &call);
    return;
  }
  const std::size_t round = round_columns<T>(n, k, pieces.nr);
  call.kblock = k_block(pieces, threads);
  call.kblocks = ceil_div(k, call.kblock);
  const std::size_t max_panels = ceil_div(round, pieces.nr);
  const std::size_t slots = call.kblocks * max_panels;
  call.slot = std::min(call.kblock, k) * pieces.nr;
  // The caller's own shared buffer: it outlives every task, since the
  // runner returns only after all of them, and is kept for the next product.
  if constexpr (sizeof(T) == 4) call.bpack = kernel_scratch::shared_f32(slots * call.slot);
  else call.bpack = kernel_scratch::shared_f64(slots * call.slot);
  const std::unique_ptr<std::atomic<std::uint8_t>[]> state(new std::atomic<std::uint8_t>[slots]);
  call.state = state.get();
  std::atomic<std::size_t> next{0};
  call.next = &next;
  for (std::size_t j0 = 0; j0 < n; j0 += round) {
    call.j0 = j0;
    call.cols = std::min(round, n - j0);
    call.panels = ceil_div(call.cols, pieces.nr);
    for (std::size_t s = 0; s < slots; ++s) state[s].store(PANEL_FREE, std::memory_order_relaxed);
    call.split = choose_packed_split(m, call.cols, threads, pieces.mr, pieces.lanes);
    call.row_blocks = row_blocks_of(call.split, m, pieces.mc);
    // Cut the last wave only where at least one whole wave comes before it:
    // with a single wave the pieces would only read the panels more often.
    const std::size_t whole = call.row_blocks * call.split.col_parts, tasks = call.split.parts();
    const std::size_t cut = tasks > 1 && whole >= 2 * tasks ? tasks : 0;
    call.head = whole - cut;
    call.units = call.head + cut * TAIL_PIECES;
    next.store(0, std::memory_order_relaxed);
    // The runner's start orders these resets before every task's first access.
    runner.run(runner.context, call.split.parts(),
               [](const void* self, std::size_t t) { static_cast<const Self*>(self)->packed_task(t); }, &call);
  }
}

}  // namespace

PartRange split_range(std::size_t extent, std::size_t unit, std::size_t parts, std::size_t i) noexcept {
  const std::size_t units = ceil_div(extent, unit);
  const std::size_t q = units / parts, r = units % parts;
  const std::size_t first = i * q + std::min(i, r);
  const std::size_t count = q + (i < r ? 1 : 0);
  return {std::min(extent, first * unit), std::min(extent, (first + count) * unit)};
}

namespace {

// The grid whose largest part has the least area plus row_weight per row of
// A and COLUMN_WEIGHT per column of B it streams per k.
GemmSplit weighted_split(std::size_t m, std::size_t n, std::size_t threads, std::size_t row_unit,
                         std::size_t col_unit, double row_weight) noexcept {
  const std::size_t row_units = ceil_div(m, row_unit), col_units = ceil_div(n, col_unit);
  GemmSplit best{1, 1, row_unit, col_unit};
  double best_score = -1;
  for (std::size_t tm = 1; tm <= threads && tm <= row_units; ++tm) {
    const std::size_t tn = std::min(threads / tm, col_units);
    const std::size_t rows = std::min(m, ceil_div(row_units, tm) * row_unit);
    const std::size_t cols = std::min(n, ceil_div(col_units, tn) * col_unit);
    const double score = static_cast<double>(rows) * cols + row_weight * rows + COLUMN_WEIGHT * cols;
    if (best_score < 0 || score < best_score) {
      best_score = score;
      best = {tm, tn, row_unit, col_unit};
    }
  }
  return best;
}

}  // namespace

GemmSplit choose_gemm_split(std::size_t m, std::size_t n, std::size_t threads, std::size_t row_unit,
                            std::size_t col_unit) noexcept {
  return weighted_split(m, n, threads, row_unit, col_unit, COLUMN_WEIGHT);
}

GemmSplit choose_packed_split(std::size_t m, std::size_t n, std::size_t threads, std::size_t row_unit,
                              std::size_t col_unit) noexcept {
  return weighted_split(m, n, threads, row_unit, col_unit, PACKED_ROW_WEIGHT);
}

GemmSplit blocked_gemm_split(const GemmPiecesF32& pieces, std::size_t m, std::size_t n, std::size_t k,
                             std::size_t threads) noexcept {
  return split_for<float>(pieces, m, n, k, threads);
}
GemmSplit blocked_gemm_split(const GemmPiecesF64& pieces, std::size_t m, std::size_t n, std::size_t k,
                             std::size_t threads) noexcept {
  return split_for<double>(pieces, m, n, k, threads);
}

void blocked_gemm(const GemmPiecesF32& pieces, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                  float* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k, bool zero_c,
                  std::size_t threads, const GemmTaskRunner& runner) {
  run(pieces, a, lda, b, ldb, c, ldc, m, n, k, zero_c, threads, runner);
}
void blocked_gemm(const GemmPiecesF64& pieces, const double* a, std::size_t lda, const double* b, std::size_t ldb,
                  double* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k, bool zero_c,
                  std::size_t threads, const GemmTaskRunner& runner) {
  run(pieces, a, lda, b, ldb, c, ldc, m, n, k, zero_c, threads, runner);
}
void blocked_gemm_minus(const GemmPiecesF64& pieces, const double* a, std::size_t lda, const double* b,
                        std::size_t ldb, double* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k,
                        std::size_t threads, const GemmTaskRunner& runner) {
  run(pieces, a, lda, b, ldb, c, ldc, m, n, k, false, threads, runner, true);
}

std::size_t blocked_gemm_k_block(const GemmPiecesF32& pieces, std::size_t threads) noexcept {
  return k_block(pieces, std::max<std::size_t>(threads, 1));
}
std::size_t blocked_gemm_k_block(const GemmPiecesF64& pieces, std::size_t threads) noexcept {
  return k_block(pieces, std::max<std::size_t>(threads, 1));
}

bool blocked_gemm_packs(const GemmPiecesF32& pieces, std::size_t m, std::size_t n, std::size_t k,
                        std::size_t threads) noexcept {
  return k != 0 && packs(pieces, m, n, k, sizeof(float), std::max<std::size_t>(threads, 1));
}
bool blocked_gemm_packs(const GemmPiecesF64& pieces, std::size_t m, std::size_t n, std::size_t k,
                        std::size_t threads) noexcept {
  return k != 0 && packs(pieces, m, n, k, sizeof(double), std::max<std::size_t>(threads, 1));
}

std::uint64_t blocked_gemm_panel_packs() noexcept { return PANEL_PACKS.load(std::memory_order_relaxed); }

}  // namespace jostra::simd::tiling
