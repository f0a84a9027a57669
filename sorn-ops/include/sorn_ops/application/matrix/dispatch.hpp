// Kernel routing: C := A * B (or C += A * B) on validated strided views.
//
// The layouts pick the kernel: A C-contiguous with B F-contiguous takes dot
// products of rows and columns; A F-contiguous with B C-contiguous takes
// outer-product row updates; everything else takes the general row-blocked
// kernel, copying a non-C-contiguous A or B to row-major first (C must be
// C-contiguous for the first two). Every kernel runs serially below m = 64
// rows or 262144 multiply-adds, otherwise as row tasks on the global
// executor with the calling thread taking part (dot and outer: 4 rows per
// task; general: 32-row blocks, or one task per row for strided rows).
#pragma once

#include <cstdint>

#include "sorn/application/view/immutable.hpp"
#include "sorn/application/view/mutable_core.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/matrix/types.hpp"

namespace sorn_ops::application::matrix {

// Products run as parallel tasks from this many rows of C ...
inline constexpr std::size_t MATMUL_PARALLEL_MIN_ROWS = 64;
// ... when m * k * n (64-bit, wrapping) also reaches this many multiply-adds.
inline constexpr std::uint64_t MATMUL_PARALLEL_MIN_WORK = 262144;

bool matmul_runs_parallel(std::size_t m, std::size_t k, std::size_t n) noexcept;

// Which kernel route_matmul takes for these layouts.
enum class MatmulKernel { Dot, Outer, General };
template <ScalarElement T>
MatmulKernel choose_matmul_kernel(const sorn::ArrayView<T, 2>& a, const sorn::ArrayView<T, 2>& b,
                                  const sorn::ArrayViewMut<T, 2>& c) noexcept;

// Validates first (C untouched on error); `accumulate` false overwrites
// every element of C, true adds the product to C.
template <ScalarElement T>
sorn::Result<void> route_matmul(const sorn::ArrayView<T, 2>& a, const sorn::ArrayView<T, 2>& b,
                                const sorn::ArrayViewMut<T, 2>& c, bool accumulate);

}  // namespace sorn_ops::application::matrix
