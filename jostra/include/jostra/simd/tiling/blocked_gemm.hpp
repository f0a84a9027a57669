// The threaded blocked matrix product: C (m x n, row stride ldc) += A (m x
// k, lda) * B (k x n, ldb), split over a number of tasks that a caller's
// runner executes (on its thread pool, or one after the other).
//
// The one idea: C is cut into a grid of rectangles, one per task, each cut
// again into row blocks (units) that the tasks take from a shared counter;
// every element belongs to exactly one unit, whose task runs the k blocks
// in ascending order, so each element stays one fused multiply-add chain
// over p ascending from C's value, whatever the number of tasks, the grid,
// which task takes which unit and the family. B is packed once per (column round, k block, panel) into a
// buffer all tasks read: a task that needs a panel nobody has claimed packs
// it; one that finds it being packed waits for that (running, bounded) copy;
// so the packing is spread over the tasks and no task ever waits for one
// that has not started. A is packed by each task for its own rows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jostra/simd/tiling/gemm_pieces.hpp"

namespace jostra::simd::tiling {

// Runs task(task_context, t) for every t < tasks and returns after all have
// finished; tasks may run at the same time on different threads.
struct GemmTaskRunner {
  void (*run)(void* context, std::size_t tasks, void (*task)(const void* task_context, std::size_t t),
              const void* task_context);
  void* context;
};

// A grid of row_parts x col_parts rectangles of C; rows are split in whole
// units of row_unit rows and columns in whole units of col_unit columns, as
// evenly as the units allow (the first parts take one unit more).
struct GemmSplit {
  std::size_t row_parts = 1, col_parts = 1, row_unit = 1, col_unit = 1;
  std::size_t parts() const { return row_parts * col_parts; }
};

// The grid of at most `threads` parts for an m x n C that minimises the
// largest part's area plus its A and B traffic (rows + columns), in the
// units the product's path works in (tile rows; whole vectors of columns).
GemmSplit choose_gemm_split(std::size_t m, std::size_t n, std::size_t threads, std::size_t row_unit,
                            std::size_t col_unit) noexcept;
// The same search for a product that packs B, where each task copies its
// rows of A: a row of A weighs twice a column of B.
GemmSplit choose_packed_split(std::size_t m, std::size_t n, std::size_t threads, std::size_t row_unit,
                              std::size_t col_unit) noexcept;
// Half-open range of part i of `extent` split in `parts` parts of whole units.
struct PartRange {
  std::size_t begin, end;
};
PartRange split_range(std::size_t extent, std::size_t unit, std::size_t parts, std::size_t i) noexcept;

// The split blocked_gemm uses for these extents and pieces with `threads`
// tasks; exposed so that a cost model can price the largest part.
GemmSplit blocked_gemm_split(const GemmPiecesF32& pieces, std::size_t m, std::size_t n, std::size_t k,
                             std::size_t threads) noexcept;
GemmSplit blocked_gemm_split(const GemmPiecesF64& pieces, std::size_t m, std::size_t n, std::size_t k,
                             std::size_t threads) noexcept;

// Whether blocked_gemm with `threads` tasks packs B for these extents
// (otherwise every task reads A and B in place).
bool blocked_gemm_packs(const GemmPiecesF32& pieces, std::size_t m, std::size_t n, std::size_t k,
                        std::size_t threads = 1) noexcept;
bool blocked_gemm_packs(const GemmPiecesF64& pieces, std::size_t m, std::size_t n, std::size_t k,
                        std::size_t threads = 1) noexcept;

// The values of p in one k block of blocked_gemm with `threads` tasks (the
// last block may be shorter).
std::size_t blocked_gemm_k_block(const GemmPiecesF32& pieces, std::size_t threads) noexcept;
std::size_t blocked_gemm_k_block(const GemmPiecesF64& pieces, std::size_t threads) noexcept;

// The product with `threads` (>= 1) tasks. zero_c: each task sets its own
// rectangle of C to +0.0 first (C := A*B instead of C += A*B).
void blocked_gemm(const GemmPiecesF32& pieces, const float* a, std::size_t lda, const float* b, std::size_t ldb,
                  float* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k, bool zero_c,
                  std::size_t threads, const GemmTaskRunner& runner);
void blocked_gemm(const GemmPiecesF64& pieces, const double* a, std::size_t lda, const double* b, std::size_t ldb,
                  double* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k, bool zero_c,
                  std::size_t threads, const GemmTaskRunner& runner);

// C -= A B, as blocked_gemm with zero_c false on a copy of A whose every
// value a is 0.0 - a (so each element is one chain of fma(0.0 - a, b, acc)),
// without the copy: A is negated as it is packed, and this product always
// packs.
void blocked_gemm_minus(const GemmPiecesF64& pieces, const double* a, std::size_t lda, const double* b,
                        std::size_t ldb, double* c, std::size_t ldc, std::size_t m, std::size_t n, std::size_t k,
                        std::size_t threads, const GemmTaskRunner& runner);

// Test hook: the number of B panels packed by blocked_gemm in this process.
std::uint64_t blocked_gemm_panel_packs() noexcept;

}  // namespace jostra::simd::tiling
