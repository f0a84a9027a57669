// Kernel routing (see matrix/dispatch.hpp).
//
// Every route asks the cost model (parallel_plan.hpp) for its thread count
// T and, above one, hands exactly T tasks to the executor's indexed loop, so
// that each task is one chunk on its own thread. The dense route's tasks are
// the rectangles of the threaded blocked product (B packed once and shared);
// the other routes split rows, or rows and columns, of C. Every element of C
// is computed by one task in the same order as the serial route, so the bits
// do not depend on T or on the split. On a worker or inside another loop's
// chunk the loop runs every task inline, in order.
#include "sorn_ops/application/matrix/dispatch.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "jostra/simd/dispatch.hpp"
#include "jostra/simd/kernel_table.hpp"
#include "jostra/simd/tiling/blocked_gemm.hpp"
#include "sorn/application/iter/contiguous.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/matrix/generic_kernel.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::matrix {
namespace {

using domain::scalar::Scalar;
using jostra::simd::tiling::split_range;
namespace runtime = tavrel::executor::schedule::runtime;

constexpr const char* INDEX_LOOP = "tavrel global executor: for_each_index_with";
// Columns of one part when a streaming route splits columns (whole cache lines).
constexpr std::size_t STREAMING_COLUMN_UNIT = 64;

// The columns before the first cache-line boundary of a row that starts at
// b (none where b is not aligned to its element).
template <class T>
std::size_t columns_before_line(const T* b) {
  const std::size_t offset = reinterpret_cast<std::uintptr_t>(b) % 64;
  return offset % sizeof(T) == 0 ? (64 - offset) % 64 / sizeof(T) : 0;
}

// Part i of a streaming route's split of n columns, with its boundaries on
// the cache lines of B's rows, whose first `lead` columns lie before a line
// boundary (they go to part 0): no two parts then read one line of B, and
// each reads whole lines. 1 x 4096 x 4096 f32 on 8 threads from a B 16
// bytes into a line (as NumPy allocates large arrays), in a stand-alone copy
// of the folding loop, medians of interleaved rounds: 475-510 -> 467-488 us
// (a B that starts on a line: 434-453).
jostra::simd::tiling::PartRange line_split(std::size_t n, std::size_t parts, std::size_t i, std::size_t lead) {
  lead = std::min(lead, n);
  const auto r = split_range(n - lead, STREAMING_COLUMN_UNIT, parts, i);
  return {i == 0 ? 0 : lead + r.begin, lead + r.end};
}

// Runs task(t) for t < tasks as one loop of the executor (inline on a
// worker), each task reporting its start to the run's timer.
template <class F>
void run_tasks(std::size_t tasks, const F& task) {
  if (tasks <= 1) return task(0);
  ParallelRunTimer timer(tasks);
  const auto timed = [&](std::uint64_t t) {
    timer.task_started();
    task(t);
  };
  tavrel::parallel::detail::run_or_fail(tasks, tavrel::parallel::detail::index_body(timed), INDEX_LOOP);
}

// The blocked product's runner on the executor.
struct TaskCall {
  void (*task)(const void*, std::size_t);
  const void* context;
  void operator()(std::uint64_t t) const { task(context, static_cast<std::size_t>(t)); }
};
void executor_runner(void*, std::size_t tasks, void (*task)(const void*, std::size_t), const void* context) {
  run_tasks(tasks, TaskCall{task, context});
}

// ---------------------------------------------------------------- dot kernel

// The active family's row-group dot for T: each row's value bit for bit
// the one its dot product gives alone. Null on portable code.
template <class T>
auto dot_rows_kernel() {
  const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
  if constexpr (sizeof(T) == 4) {
    return table != nullptr ? table->dot_rows_f32 : nullptr;
  } else {
    return table != nullptr ? table->dot_rows_f64 : nullptr;
  }
}

template <class T>
struct DotEnv {
  const T* a;
  const T* b;
  T* c;
  std::size_t a_offset, b_offset, c_offset, m, k, n;
  bool accumulate;

  // Rows of A a block, each column of B met by the whole block in one call
  // of the row-group kernel: a short dot costs a call of its own otherwise
  // (an outer product through this route, k = 1, took 13-17 ns an element,
  // 64 x 1 @ 1 x 64 in 54-70 us against NumPy's 15). The block's lines of C
  // stay in cache across the columns.
  static constexpr std::size_t ROW_BLOCK = 64;

  void store(std::size_t i, std::size_t j, T dot) const {
    T& out = c[c_offset + i * n + j];
    out = accumulate ? dot + out : dot;
  }

  // Rows i0 .. i1-1, columns j0 .. j1-1 of C.
  void rect(std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) const {
    if (k == 1) return outer_rect(i0, i1, j0, j1);
    const auto kernel = dot_rows_kernel<T>();
    if (kernel == nullptr) {
      for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t j = j0; j < j1; ++j)
          store(i, j,
                Scalar<T>::dot_slice(std::span<const T>(a + a_offset + i * k, k),
                                     std::span<const T>(b + b_offset + j * k, k)));
      return;
    }
    T dots[ROW_BLOCK];
    for (std::size_t r0 = i0; r0 < i1; r0 += ROW_BLOCK) {
      const std::size_t rows = std::min(ROW_BLOCK, i1 - r0);
      for (std::size_t j = j0; j < j1; ++j) {
        kernel(a + a_offset + r0 * k, k, rows, b + b_offset + j * k, k, dots);
        for (std::size_t r = 0; r < rows; ++r) store(r0 + r, j, dots[r]);
      }
    }
  }

  // An outer product (k = 1): each dot is its single term, (+0) + a*b with
  // the product rounded first, the value the dot kernel of every family
  // gives for one term (a negative product that rounds to -0 gives +0, and
  // 0 * inf NaN), written a row of C at a time in a loop the compiler
  // vectorises instead of a kernel call per column: 256 x 1 @ 1 x 256 took
  // 185 us that way on one core against NumPy's 88, and 28 us this way.
  void outer_rect(std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) const {
    const T* column = b + b_offset;
    for (std::size_t i = i0; i < i1; ++i) {
      const T x = a[a_offset + i];
      T* row = c + c_offset + i * n;
      if (accumulate) {
        for (std::size_t j = j0; j < j1; ++j) row[j] = (x * column[j] + T(0)) + row[j];
      } else {
        for (std::size_t j = j0; j < j1; ++j) row[j] = x * column[j] + T(0);
      }
    }
  }

  void run(std::size_t threads) const {
    if (m == 0 || n == 0) return;
    const auto split = jostra::simd::tiling::choose_gemm_split(m, n, threads, 1, STREAMING_COLUMN_UNIT);
    run_tasks(split.parts(), [&](std::uint64_t t) {
      const auto rows = split_range(m, 1, split.row_parts, t / split.col_parts);
      const auto cols = split_range(n, STREAMING_COLUMN_UNIT, split.col_parts, t % split.col_parts);
      rect(rows.begin, rows.end, cols.begin, cols.end);
    });
  }
};

// ---------------------------------------------------------------- one row of C

// Where B is larger than half the level-2 cache its rows come from farther
// away, and a part of a split reads each row as one short span (2 KiB of a
// 16 KiB row for 1x4096 @ 4096x4096 on 8 threads): the hardware prefetcher, which
// follows a stream only within a page, starts over on every row. Asking
// for the first lines of the rows ROW_PREFETCH_DISTANCE terms ahead starts
// it early. Whole rows (one thread) are one stream already and are left to
// it. Measured 1x4096 @ 4096x4096 f32, 8 threads, best of 15
// interleaved blocks (load 6-9): 695-881 us without, 503-689 us at 32 rows
// ahead (64 alike, 8: 637, 16: 555, 128: 929); two processors 1834 -> 1541
// us. Two lines, not four: four gained nothing more.
constexpr std::size_t ROW_PREFETCH_DISTANCE = 32;
constexpr std::size_t ROW_PREFETCH_LINES = 2;
constexpr std::size_t ROW_PREFETCH_MIN_BYTES = std::size_t{1} << 20;

// out += a_at(p) * B[p, :] for every p < k with a non-zero a_at(p), in
// ascending p, B's row p starting at b0 + p * b_stride. Consecutive non-zero
// terms go to the folding row kernel, up to its constant per call (it folds
// them in passes of eight over out), or without a vector family to the
// batched row update: each element is loaded and stored once per pass
// instead of once per term, and still gets the one fma chain in p order the
// term-by-term loop gives, so the bits do not change. A zero term ends a
// run, so zeros stay skipped (0 * inf adds nothing). Rows of B closer than
// the slice is wide (a single row of B) go term by term. With FOLD =
// ROW_PREFETCH_DISTANCE = 32 the prefetch asks for the next call's rows.
// Calls of 32 terms instead of 8 took 0.78 of the time at 1 x 4096 x 64 f32
// (where the calls themselves were about two fifths of it), 0.80 at
// 1 x 4096 x 256 and 0.94 at 1 x 1024 x 1024, and the same at
// 1 x 4096 x 4096 (interleaved in one process, 8 threads).
template <class T>
void fold_terms(std::span<const T> alphas, std::span<const T> x, std::span<T> out, std::size_t x_stride) {
  const std::size_t batch = alphas.size(), cols = out.size();
  if (const jostra::simd::KernelTable* table = jostra::simd::active_kernels()) {
    const auto kernel = [&] {
      if constexpr (sizeof(T) == 4) return table->axpy_rows_fold_f32;
      else return table->axpy_rows_fold_f64;
    }();
    // It checks the extents before it writes: a refusal leaves out as it was.
    if (kernel(alphas.data(), batch, x.data(), x.size(), out.data(), cols, cols, x_stride, 1, batch, cols) ==
        jostra::simd::SimdError::Success)
      return;
  }
  Scalar<T>::axpy_rows_batch(alphas, x, out, cols, x_stride, 1, batch, cols);
}

template <class T, class AAt>
void fold_nonzero_rows(const AAt& a_at, const T* b0, std::size_t b_stride, std::size_t k, std::span<T> out) {
  constexpr std::size_t FOLD = jostra::simd::AXPY_ROWS_FOLD_KERNEL_TERMS;
  constexpr std::size_t LINE = 64 / sizeof(T);
  const std::size_t cols = out.size();
  const std::size_t most = b_stride >= cols ? FOLD : 1;
  const bool prefetch = b_stride > cols && k * b_stride * sizeof(T) > ROW_PREFETCH_MIN_BYTES;
  const std::size_t lines = std::min(ROW_PREFETCH_LINES * LINE, cols);
  T alphas[FOLD];
  std::size_t p = 0;
  while (p < k) {
    const std::size_t p0 = p;
    if (prefetch) {
      for (std::size_t r = p0 + ROW_PREFETCH_DISTANCE; r < std::min(k, p0 + ROW_PREFETCH_DISTANCE + FOLD); ++r) {
        for (std::size_t j = 0; j < lines; j += LINE) __builtin_prefetch(b0 + r * b_stride + j, 0, 2);
      }
    }
    std::size_t batch = 0;
    for (; p < k && batch < most; ++p) {
      const T x = a_at(p);
      if (x == T(0)) break;  // exact zeros only; NaN is kept
      alphas[batch++] = x;
    }
    if (batch == 0) {
      ++p;
    } else if (batch == 1) {
      Scalar<T>::axpy_slice(std::span<const T>(b0 + p0 * b_stride, cols), out, alphas[0]);
    } else {
      fold_terms<T>(std::span<const T>(alphas, batch),
                    std::span<const T>(b0 + p0 * b_stride, (batch - 1) * b_stride + cols), out, b_stride);
    }
  }
}

// ---------------------------------------------------------------- outer kernel

template <class T>
struct OuterEnv {
  const T* a;
  const T* b;
  T* c;
  std::size_t a_offset, b_offset, c_offset, m, k, n;

  // Rows i0 .. i1-1, columns j0 .. j1-1 of C: every element still gets its
  // row's non-zero A values in ascending p.
  void rect(std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) const {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::span<T> out(c + c_offset + i * n + j0, j1 - j0);
      const auto a_at = [&](std::size_t p) { return a[a_offset + i + p * m]; };  // A is F-contiguous
      fold_nonzero_rows<T>(a_at, b + b_offset + j0, n, k, out);
    }
  }

  void run(std::size_t threads) const {
    if (m == 0 || n == 0 || k == 0) return;
    const auto split = jostra::simd::tiling::choose_gemm_split(m, n, threads, 1, STREAMING_COLUMN_UNIT);
    const std::size_t lead = columns_before_line(b + b_offset);
    run_tasks(split.parts(), [&](std::uint64_t t) {
      const auto rows = split_range(m, 1, split.row_parts, t / split.col_parts);
      const auto cols = line_split(n, split.col_parts, t % split.col_parts, lead);
      rect(rows.begin, rows.end, cols.begin, cols.end);
    });
  }
};

// ---------------------------------------------------------------- general kernel

// C[i, j] = B[p, j] * x + C[i, j] for every p with a non-zero A[i, p]:
// a multiplication and an addition, each rounded.
template <class T>
void strided_row_update(const T* a, const T* b, T* c, const MatmulDims& d, std::size_t i) {
  for (std::size_t p = 0; p < d.k; ++p) {
    const T x = a[element_offset(d.a_offset, d.a_row_stride, d.a_col_stride, i, p)];
    if (x == T(0)) continue;
    for (std::size_t j = 0; j < d.n; ++j) {
      T& out = c[element_offset(d.c_offset, d.c_row_stride, d.c_col_stride, i, j)];
      const T product = b[element_offset(d.b_offset, d.b_row_stride, d.b_col_stride, p, j)] * x;
      out = product + out;
    }
  }
}

// Rows r0 .. r1-1 of C (unit column stride) set to zero. Each task clears
// its own rows just before multiplying into them: the pass runs on every
// thread instead of the caller alone, and the rows are still in cache when
// the kernel loads them. The kernel's chains start from the same zeros.
template <class T>
void zero_rows(T* c, const MatmulDims& d, std::size_t r0, std::size_t r1) {
  for (std::size_t i = r0; i < r1; ++i) std::fill_n(c + element_offset(d.c_offset, d.c_row_stride, 1, i, 0), d.n, T(0));
}

// Unit rows that are not one dense block (a padded B or C): balanced row
// ranges, each one call of the row-blocked kernel. Its strategy depends on
// the whole product's dims, not on the range, so the bits are the serial ones.
template <class T>
void run_row_ranges(const T* a, const T* b, T* c, const MatmulDims& d, bool zero_first, std::size_t threads) {
  run_tasks(threads, [&](std::uint64_t t) {
    const auto [r0, r1] = split_range(d.m, 1, threads, t);
    if (zero_first) zero_rows(c, d, r0, r1);
    row_blocked_matmul_with_policy(a, b, c, r0, r1, d, MATMUL_ROW_BLOCK);
  });
}

template <class T>
const auto& active_pieces() {
  if constexpr (sizeof(T) == 4) return jostra::simd::active_gemm_pieces_f32();
  else return jostra::simd::active_gemm_pieces_f64();
}

// One dense row-major block: the threaded blocked product.
template <class T>
void dense_threaded(const T* a, const T* b, T* c, const MatmulDims& d, bool zero_first, std::size_t threads) {
  const jostra::simd::tiling::GemmTaskRunner runner{&executor_runner, nullptr};
  jostra::simd::tiling::blocked_gemm(active_pieces<T>(), a + d.a_offset, d.k, b + d.b_offset, d.n, c + d.c_offset,
                                     d.n, d.m, d.n, d.k, zero_first, threads, runner);
}

// The smallest C that an overwriting serial product writes with the blocked
// product's fresh tiles rather than clearing it first: below, the blocked
// product's setup costs more than the clearing pass. f32, one thread,
// interleaved in one process, fresh tiles against clear-then-accumulate:
// 16^3 1.04, 32^3 0.99, 64^3 0.955, 80^3 0.90, 200x30x50 0.87 (medians).
constexpr std::size_t FRESH_MIN_ELEMENTS = 1024;

bool is_dense(const MatmulDims& d) {
  const auto n = static_cast<std::int64_t>(d.n);
  const auto k = static_cast<std::int64_t>(d.k);
  return d.a_col_stride == 1 && d.a_row_stride == k && d.b_col_stride == 1 && d.b_row_stride == n &&
         d.c_col_stride == 1 && d.c_row_stride == n;
}

// The axpy row loop over rows i0 .. i1-1 and columns j0 .. j1-1 (unit
// column strides): each element gets its row's non-zero A values in
// ascending p, whatever columns a call covers.
template <class T>
void axpy_row_loop(const T* a, const T* b, T* c, const MatmulDims& d, std::size_t i0, std::size_t i1, std::size_t j0,
                   std::size_t j1) {
  for (std::size_t i = i0; i < i1; ++i) {
    const std::span<T> out(c + element_offset(d.c_offset, d.c_row_stride, 1, i, 0) + j0, j1 - j0);
    const auto a_at = [&](std::size_t p) {
      return a[element_offset(d.a_offset, d.a_row_stride, d.a_col_stride, i, p)];
    };
    if (d.b_row_stride >= 0) {
      fold_nonzero_rows<T>(a_at, b + element_offset(d.b_offset, 0, 1, 0, 0) + j0,
                           static_cast<std::size_t>(d.b_row_stride), d.k, out);
      continue;
    }
    for (std::size_t p = 0; p < d.k; ++p) {
      const T x = a_at(p);
      if (x == T(0)) continue;
      Scalar<T>::axpy_slice(
          std::span<const T>(b + element_offset(d.b_offset, d.b_row_stride, 1, p, 0) + j0, j1 - j0), out, x);
    }
  }
}

template <class T>
void serial_general(const T* a, const T* b, T* c, const MatmulDims& d, bool unit_rows) {
  if (unit_rows && d.m >= 2) return row_blocked_matmul_with_policy(a, b, c, 0, d.m, d, MATMUL_ROW_BLOCK);
  if (d.m == 0 || d.k == 0) return;
  if (d.b_col_stride == 1 && d.c_col_stride == 1) return axpy_row_loop(a, b, c, d, 0, d.m, 0, d.n);
  for (std::size_t i = 0; i < d.m; ++i) strided_row_update(a, b, c, d, i);
}

template <class T>
sorn::Result<void> general_kernel(const sorn::ArrayView<T, 2>& a, const sorn::ArrayView<T, 2>& b,
                                  const sorn::ArrayViewMut<T, 2>& c, const MatmulDims& first, bool accumulate) {
  // Row-major copies of operands that are not C-contiguous; freed on return.
  std::optional<sorn::Array<T, 2>> a_copy, b_copy;
  if (!a.layout().is_c_contiguous()) a_copy.emplace(sorn::to_contiguous(a));
  if (!b.layout().is_c_contiguous()) b_copy.emplace(sorn::to_contiguous(b));
  const sorn::ArrayView<T, 2> a2 = a_copy ? a_copy->view() : a;
  const sorn::ArrayView<T, 2> b2 = b_copy ? b_copy->view() : b;
  // Without copies the operands are the ones already validated.
  sorn::Result<MatmulDims> dims = first;
  if (a_copy || b_copy) dims = validate_matmul(a2, b2, c);
  if (!dims) return sorn::domain::error::fail(std::move(dims).error());
  const MatmulDims& d = *dims;
  T* out = c.whole_window().data();
  const bool unit_rows = d.k != 0 && d.n != 0 && d.b_col_stride == 1 && d.c_col_stride == 1;
  // One row with unit rows is the axpy row loop (it skips zeros of A), at
  // every thread count; from two rows a dense block is the tiled product.
  const bool dense = unit_rows && d.m >= 2 && is_dense(d);
  const std::size_t threads =
      product_thread_count(dense ? ProductRoute::Gemm : ProductRoute::Streaming, d.m, d.k, d.n, sizeof(T));
  // An overwritten dense product that packs, or whose C holds at least
  // FRESH_MIN_ELEMENTS, runs the blocked product also on one thread:
  // packed, it clears C block by block in cache, and in place its tiles
  // start their chains from zeros and only write C, instead of a clearing
  // pass of its own (the same chains from the same zeros).
  if (dense && (threads > 1 || (!accumulate && (d.m * d.n >= FRESH_MIN_ELEMENTS ||
                                                  jostra::simd::tiling::blocked_gemm_packs(active_pieces<T>(), d.m,
                                                                                           d.n, d.k))))) {
    dense_threaded(a2.data(), b2.data(), out, d, !accumulate, threads);
  } else if (threads > 1 && unit_rows && d.m >= 2) {
    run_row_ranges(a2.data(), b2.data(), out, d, !accumulate, threads);
  } else if (threads > 1 && unit_rows) {
    if (!accumulate) zero_output(d, c);
    const std::size_t lead = columns_before_line(b2.data() + d.b_offset);
    run_tasks(threads, [&](std::uint64_t t) {
      const auto [j0, j1] = line_split(d.n, threads, t, lead);
      axpy_row_loop(a2.data(), b2.data(), out, d, 0, 1, j0, j1);
    });
  } else {
    if (!accumulate) zero_output(d, c);
    if (threads <= 1) {
      serial_general(a2.data(), b2.data(), out, d, unit_rows);
    } else {
      run_tasks(threads, [&](std::uint64_t t) {
        const auto [r0, r1] = split_range(d.m, 1, threads, t);
        for (std::size_t i = r0; i < r1; ++i) strided_row_update(a2.data(), b2.data(), out, d, i);
      });
    }
  }
  return {};
}

}  // namespace

template <ScalarElement T>
MatmulKernel choose_matmul_kernel(const sorn::ArrayView<T, 2>& a, const sorn::ArrayView<T, 2>& b,
                                  const sorn::ArrayViewMut<T, 2>& c) noexcept {
  if (a.layout().is_c_contiguous() && b.layout().is_f_contiguous() && c.layout().is_c_contiguous()) {
    return MatmulKernel::Dot;
  }
  if (a.layout().is_f_contiguous() && b.layout().is_c_contiguous() && c.layout().is_c_contiguous()) {
    return MatmulKernel::Outer;
  }
  return MatmulKernel::General;
}

template <ScalarElement T>
sorn::Result<void> route_matmul(const sorn::ArrayView<T, 2>& a, const sorn::ArrayView<T, 2>& b,
                                const sorn::ArrayViewMut<T, 2>& c, bool accumulate) {
  auto dims = validate_matmul(a, b, c);
  if (!dims) return sorn::domain::error::fail(std::move(dims).error());
  const std::size_t m = dims->m, k = dims->k, n = dims->n;
  switch (choose_matmul_kernel(a, b, c)) {
    case MatmulKernel::Dot: {
      T* out = c.whole_window().data();
      const std::size_t threads = product_thread_count(ProductRoute::Streaming, m, k, n, sizeof(T));
      DotEnv<T>{a.data(), b.data(), out, dims->a_offset, dims->b_offset, dims->c_offset, m, k, n, accumulate}.run(
          threads);
      return {};
    }
    case MatmulKernel::Outer: {
      if (!accumulate) {
        const MatmulDims again = sorn::domain::error::expect_ok(validate_matmul(a, b, c),
                                                                "route_matmul validated dimensions");
        zero_output(again, c);
      }
      T* out = c.whole_window().data();
      const std::size_t threads = product_thread_count(ProductRoute::Streaming, m, k, n, sizeof(T));
      OuterEnv<T>{a.data(), b.data(), out, dims->a_offset, dims->b_offset, dims->c_offset, m, k, n}.run(threads);
      return {};
    }
    case MatmulKernel::General: break;
  }
  return general_kernel(a, b, c, *dims, accumulate);
}

template <ScalarElement T>
void dot_products_into(const T* a, const T* b, T* c, std::size_t m, std::size_t k, std::size_t n) {
  DotEnv<T>{a, b, c, 0, 0, 0, m, k, n, false}.rect(0, m, 0, n);
}

template <ScalarElement T>
void outer_products_into(const T* a, const T* b, T* c, std::size_t m, std::size_t k, std::size_t n) {
  std::fill_n(c, m * n, T(0));
  OuterEnv<T>{a, b, c, 0, 0, 0, m, k, n}.rect(0, m, 0, n);
}

#define SORN_OPS_ROUTE_MATMUL_INSTANTIATE(T)                                                                      \
  template void dot_products_into<T>(const T*, const T*, T*, std::size_t, std::size_t, std::size_t);             \
  template void outer_products_into<T>(const T*, const T*, T*, std::size_t, std::size_t, std::size_t);           \
  template MatmulKernel choose_matmul_kernel<T>(const sorn::ArrayView<T, 2>&, const sorn::ArrayView<T, 2>&,      \
                                                const sorn::ArrayViewMut<T, 2>&) noexcept;                       \
  template sorn::Result<void> route_matmul<T>(const sorn::ArrayView<T, 2>&, const sorn::ArrayView<T, 2>&,        \
                                              const sorn::ArrayViewMut<T, 2>&, bool);
SORN_OPS_ROUTE_MATMUL_INSTANTIATE(float)
SORN_OPS_ROUTE_MATMUL_INSTANTIATE(double)
#undef SORN_OPS_ROUTE_MATMUL_INSTANTIATE

}  // namespace sorn_ops::application::matrix
