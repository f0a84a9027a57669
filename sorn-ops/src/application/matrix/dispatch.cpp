// Kernel routing (see matrix/dispatch.hpp).
//
// Parallel runs hand row tasks to the executor's indexed loop with no
// sequential threshold of their own; on a worker or inside another loop's
// chunk the loop runs every task inline, in order. The general kernel's
// 32-row tasks are handed over as ranges: a chunk of consecutive tasks is one
// call of the row-blocked kernel over all its rows, so a dense product packs
// B once per chunk rather than once per 32 rows (the bits are the same: each
// element of C is one ascending-p chain whatever rows a call covers).
#include "sorn_ops/application/matrix/dispatch.hpp"

#include <algorithm>
#include <optional>
#include <span>

#include "sorn/application/iter/contiguous.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/matrix/generic_kernel.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::matrix {
namespace {

using domain::scalar::Scalar;
namespace runtime = tavrel::executor::schedule::runtime;

constexpr std::size_t DOT_OUTER_TASK_ROWS = 4;
constexpr const char* INDEX_LOOP = "tavrel global executor: for_each_index_with";

std::size_t task_count(std::size_t rows, std::size_t per_task) { return rows / per_task + (rows % per_task != 0); }

// Runs task(t) for t < tasks on the executor (or inline on a worker).
template <class F>
void run_tasks(std::size_t tasks, const F& task) {
  tavrel::parallel::for_each_index_with(tasks, task, tavrel::parallel::LoopPolicy::Parallel);
}

// ---------------------------------------------------------------- dot kernel

template <class T>
struct DotEnv {
  const T* a;
  const T* b;
  T* c;
  std::size_t a_offset, b_offset, c_offset, m, k, n;
  bool accumulate;

  void rows(std::size_t i0, std::size_t i1) const {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::span<const T> row(a + a_offset + i * k, k);
      for (std::size_t j = 0; j < n; ++j) {
        const T dot = Scalar<T>::dot_slice(row, std::span<const T>(b + b_offset + j * k, k));
        T& out = c[c_offset + i * n + j];
        out = accumulate ? dot + out : dot;
      }
    }
  }
};

// ---------------------------------------------------------------- outer kernel

template <class T>
struct OuterEnv {
  const T* a;
  const T* b;
  T* c;
  std::size_t a_offset, b_offset, c_offset, m, k, n;

  void rows(std::size_t i0, std::size_t i1) const {
    for (std::size_t i = i0; i < i1; ++i) {
      const std::span<T> out(c + c_offset + i * n, n);
      for (std::size_t p = 0; p < k; ++p) {
        const T x = a[a_offset + i + p * m];  // A is F-contiguous
        if (x == T(0)) continue;              // exact zeros only; NaN is kept
        Scalar<T>::axpy_slice(std::span<const T>(b + b_offset + p * n, n), out, x);
      }
    }
  }
};

template <class Env>
void run_four_row_tasks(const Env& env, bool parallel) {
  if (!parallel) return env.rows(0, env.m);
  run_tasks(task_count(env.m, DOT_OUTER_TASK_ROWS), [&](std::uint64_t t) {
    env.rows(t * DOT_OUTER_TASK_ROWS, std::min<std::size_t>(t * DOT_OUTER_TASK_ROWS + DOT_OUTER_TASK_ROWS, env.m));
  });
}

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

template <class T>
struct RowBlockEnv {
  const T* a;
  const T* b;
  T* c;
  MatmulDims dims;
  bool zero_first;  // C starts from zeros, cleared by the chunk that owns the rows
};

// Rows r0 .. r1-1 of C (unit column stride) set to zero. Each chunk clears
// its own rows just before multiplying into them: the pass runs on every
// thread instead of the caller alone, and the rows are still in cache when
// the kernel loads them. The kernel's chains start from the same zeros.
template <class T>
void zero_rows(T* c, const MatmulDims& d, std::size_t r0, std::size_t r1) {
  for (std::size_t i = r0; i < r1; ++i) std::fill_n(c + element_offset(d.c_offset, d.c_row_stride, 1, i, 0), d.n, T(0));
}

template <class T>
void run_row_block_tasks(const RowBlockEnv<T>& env) {
  const std::size_t m = env.dims.m;
  const runtime::IndexBody body{[](const void* context, std::uint64_t start, std::uint64_t end) {
                                  const auto& e = *static_cast<const RowBlockEnv<T>*>(context);
                                  const std::size_t r0 = start * MATMUL_ROW_BLOCK;
                                  const std::size_t r1 = std::min<std::size_t>(end * MATMUL_ROW_BLOCK, e.dims.m);
                                  if (e.zero_first) zero_rows(e.c, e.dims, r0, r1);
                                  row_blocked_matmul_with_policy(e.a, e.b, e.c, r0, r1, e.dims, MATMUL_ROW_BLOCK);
                                },
                                &env};
  tavrel::parallel::detail::run_or_fail(task_count(m, MATMUL_ROW_BLOCK), body, INDEX_LOOP);
}

template <class T>
void serial_general(const T* a, const T* b, T* c, const MatmulDims& d, bool unit_rows) {
  if (unit_rows && d.m >= 2) return row_blocked_matmul_with_policy(a, b, c, 0, d.m, d, MATMUL_ROW_BLOCK);
  if (d.m == 0 || d.k == 0) return;
  if (d.b_col_stride == 1 && d.c_col_stride == 1) {
    for (std::size_t i = 0; i < d.m; ++i) {
      const std::span<T> out(c + element_offset(d.c_offset, d.c_row_stride, 1, i, 0), d.n);
      for (std::size_t p = 0; p < d.k; ++p) {
        const T x = a[element_offset(d.a_offset, d.a_row_stride, d.a_col_stride, i, p)];
        if (x == T(0)) continue;
        Scalar<T>::axpy_slice(std::span<const T>(b + element_offset(d.b_offset, d.b_row_stride, 1, p, 0), d.n), out,
                              x);
      }
    }
    return;
  }
  for (std::size_t i = 0; i < d.m; ++i) strided_row_update(a, b, c, d, i);
}

template <class T>
sorn::Result<void> general_kernel(const sorn::ArrayView<T, 2>& a, const sorn::ArrayView<T, 2>& b,
                                  const sorn::ArrayViewMut<T, 2>& c, const MatmulDims& first, bool accumulate,
                                  bool parallel) {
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
  if (parallel && unit_rows) {
    run_row_block_tasks(RowBlockEnv<T>{a2.data(), b2.data(), out, d, !accumulate});
    return {};
  }
  if (!accumulate) zero_output(d, c);
  if (!parallel) {
    serial_general(a2.data(), b2.data(), out, d, unit_rows);
  } else {
    run_tasks(d.m, [&](std::uint64_t i) { strided_row_update(a2.data(), b2.data(), out, d, i); });
  }
  return {};
}

}  // namespace

bool matmul_runs_parallel(std::size_t m, std::size_t k, std::size_t n) noexcept {
  const std::uint64_t work = static_cast<std::uint64_t>(m) * static_cast<std::uint64_t>(k) * static_cast<std::uint64_t>(n);
  return m >= MATMUL_PARALLEL_MIN_ROWS && work >= MATMUL_PARALLEL_MIN_WORK;
}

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
  const bool parallel = matmul_runs_parallel(m, k, n);
  switch (choose_matmul_kernel(a, b, c)) {
    case MatmulKernel::Dot: {
      T* out = c.whole_window().data();
      run_four_row_tasks(DotEnv<T>{a.data(), b.data(), out, dims->a_offset, dims->b_offset, dims->c_offset, m, k, n,
                                   accumulate},
                         parallel);
      return {};
    }
    case MatmulKernel::Outer: {
      if (!accumulate) {
        const MatmulDims again = sorn::domain::error::expect_ok(validate_matmul(a, b, c),
                                                                "route_matmul validated dimensions");
        zero_output(again, c);
      }
      T* out = c.whole_window().data();
      run_four_row_tasks(OuterEnv<T>{a.data(), b.data(), out, dims->a_offset, dims->b_offset, dims->c_offset, m, k, n},
                         parallel);
      return {};
    }
    case MatmulKernel::General: break;
  }
  return general_kernel(a, b, c, *dims, accumulate, parallel);
}

#define SORN_OPS_ROUTE_MATMUL_INSTANTIATE(T)                                                                      \
  template MatmulKernel choose_matmul_kernel<T>(const sorn::ArrayView<T, 2>&, const sorn::ArrayView<T, 2>&,      \
                                                const sorn::ArrayViewMut<T, 2>&) noexcept;                       \
  template sorn::Result<void> route_matmul<T>(const sorn::ArrayView<T, 2>&, const sorn::ArrayView<T, 2>&,        \
                                              const sorn::ArrayViewMut<T, 2>&, bool);
SORN_OPS_ROUTE_MATMUL_INSTANTIATE(float)
SORN_OPS_ROUTE_MATMUL_INSTANTIATE(double)
#undef SORN_OPS_ROUTE_MATMUL_INSTANTIATE

}  // namespace sorn_ops::application::matrix
