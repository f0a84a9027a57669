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
// call over its rows (B is packed once per range), and a range of a strided
// block is copied into a dense buffer of its own, so ranges share nothing
// but the read-only A and B. `gemm_update_strided`: the matrix layer's
// blocked product, whose tasks pack A and B themselves.
#include "sorn_ops/application/linalg/common/product.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "jostra/simd/kernel_table.hpp"
#include "jostra/simd/tiling/blocked_gemm.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/matrix/dispatch.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::linalg::common {

namespace {

using Kernels = domain::scalar::Scalar<double>;
namespace runtime = tavrel::executor::schedule::runtime;

// Rows per parallel task: a multiple of every register tile's row count (3),
// small enough that eight threads share a 1024-row update evenly, large
// enough that each task's B panel is streamed over many rows.
constexpr std::size_t TASK_ROWS = 48;

// Elements of per-thread product scratch kept between calls (2 MiB each).
constexpr std::size_t KEEP_SCRATCH = std::size_t{1} << 18;

// Rows of -A negated per task when the product is split.
constexpr std::size_t NEGATE_ROWS = 64;

struct Product {
  const double* a;
  const double* b;
  double* c;
  std::size_t ldc, m, w, k;
  const char* what;

  void rows(std::size_t r0, std::size_t r1) const {
    const std::size_t rows = r1 - r0;
    // Per-thread scratch: a fresh buffer per call would be page-faulted in
    // anew each time; above KEEP_SCRATCH it is released after the call, so
    // an idle thread holds little.
    thread_local std::vector<double> block;
    struct Release {
      ~Release() {
        if (block.capacity() > KEEP_SCRATCH) std::vector<double>().swap(block);
      }
    } release;
    const std::span<const double> as(a + r0 * k, rows * k);
    const std::span<const double> bs(b, k * w);
    if (ldc == w) {
      run(as, bs, std::span<double>(c + r0 * w, rows * w), rows);
      return;
    }
    if (block.size() < rows * w) block.resize(rows * w);
    for (std::size_t i = 0; i < rows; ++i) std::copy_n(c + (r0 + i) * ldc, w, block.data() + i * w);
    run(as, bs, std::span<double>(block.data(), rows * w), rows);
    for (std::size_t i = 0; i < rows; ++i) std::copy_n(block.data() + i * w, w, c + (r0 + i) * ldc);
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
// r0 on, B's columns copied dense for the kernel.
struct UpperProduct {
  const double* a;
  const double* b;
  double* c;
  std::size_t ldc, m, k;
  const char* what;

  void task(std::size_t t) const {
    const std::size_t r0 = t * TASK_ROWS, r1 = std::min(m, r0 + TASK_ROWS), w = m - r0;
    thread_local std::vector<double> columns;
    struct Release {
      ~Release() {
        if (columns.capacity() > KEEP_SCRATCH) std::vector<double>().swap(columns);
      }
    } release;
    if (columns.size() < k * w) columns.resize(k * w);
    for (std::size_t p = 0; p < k; ++p) std::copy_n(b + p * m + r0, w, columns.data() + p * w);
    Product{a + r0 * k, columns.data(), c + r0 * ldc + r0, ldc, r1 - r0, w, k, what}.rows(0, r1 - r0);
  }
};

}  // namespace

void gemm_update_upper(const double* a, const double* b, double* c, std::size_t ldc, std::size_t m, std::size_t k,
                       const char* what) {
  if (m == 0 || k == 0) return;
  const UpperProduct p{a, b, c, ldc, m, k, what};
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

}  // namespace

void gemm_update_strided(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
                         std::size_t ldc, std::size_t m, std::size_t w, std::size_t k) {
  if (m == 0 || w == 0 || k == 0) return;
  const std::size_t threads = matrix::product_thread_count(matrix::ProductRoute::Gemm, m, k, w, sizeof(double));
  const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
  const auto& pieces = table ? *table->gemm_pieces_f64 : jostra::simd::portable_gemm_pieces_f64();
  const jostra::simd::tiling::GemmTaskRunner runner{&executor_runner, nullptr};
  jostra::simd::tiling::blocked_gemm(pieces, a, lda, b, ldb, c, ldc, m, w, k, false, std::max<std::size_t>(threads, 1),
                                     runner);
}

void gemm_update_serial(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
                        std::size_t ldc, std::size_t m, std::size_t w, std::size_t k) {
  if (m == 0 || w == 0 || k == 0) return;
  const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
  const auto& pieces = table ? *table->gemm_pieces_f64 : jostra::simd::portable_gemm_pieces_f64();
  const jostra::simd::tiling::GemmTaskRunner inline_runner{
      [](void*, std::size_t tasks, void (*task)(const void*, std::size_t), const void* context) {
        for (std::size_t t = 0; t < tasks; ++t) task(context, t);
      },
      nullptr};
  jostra::simd::tiling::blocked_gemm(pieces, a, lda, b, ldb, c, ldc, m, w, k, false, 1, inline_runner);
}

void gemm_update_minus(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
                       std::size_t ldc, std::size_t m, std::size_t w, std::size_t k, std::vector<double>& scratch) {
  if (m == 0 || w == 0 || k == 0) return;
  scratch.resize(m * k);
  const auto negate = [&](std::uint64_t block) {
    const std::size_t i1 = std::min<std::size_t>(m, (block + 1) * NEGATE_ROWS);
    for (std::size_t i = block * NEGATE_ROWS; i < i1; ++i) {
      const double* src = a + i * lda;
      double* dst = scratch.data() + i * k;
      for (std::size_t p = 0; p < k; ++p) dst[p] = 0.0 - src[p];
    }
  };
  const std::size_t blocks = (m + NEGATE_ROWS - 1) / NEGATE_ROWS;
  const bool split = matrix::product_thread_count(matrix::ProductRoute::Gemm, m, k, w, sizeof(double)) > 1;
  tavrel::parallel::for_each_index_with(
      blocks, negate, split ? tavrel::parallel::LoopPolicy::Parallel : tavrel::parallel::LoopPolicy::Adaptive);
  gemm_update_strided(scratch.data(), k, b, ldb, c, ldc, m, w, k);
}

}  // namespace sorn_ops::application::linalg::common
