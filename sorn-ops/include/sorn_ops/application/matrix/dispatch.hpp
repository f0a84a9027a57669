// Kernel routing: C := A * B (or C += A * B) on validated strided views.
//
// The layouts pick the kernel: A C-contiguous with B F-contiguous takes dot
// products of rows and columns; A F-contiguous with B C-contiguous takes
// outer-product row updates; everything else takes the general row-blocked
// kernel, copying a non-C-contiguous A or B to row-major first (C must be
// C-contiguous for the first two). The thread count of every kernel comes
// from the cost model of parallel_plan.hpp; above one thread the work runs
// as exactly that many tasks on the global executor, the calling thread
// taking part (dense blocks: the threaded blocked product; otherwise
// balanced ranges of rows, or of columns for a single row).
#pragma once

#include <cstdint>

#include "sorn/application/view/immutable.hpp"
#include "sorn/application/view/mutable_core.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/matrix/types.hpp"

namespace sorn_ops::application::matrix {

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

// What route_matmul's dot kernel writes, overwriting, on the calling
// thread: C (m x n, row stride n) = A (m x k, row stride k) times B given
// by its columns (column j at b + j*k), every element its dot product's
// value. For stacks of products that all take the dot kernel.
template <ScalarElement T>
void dot_products_into(const T* a, const T* b, T* c, std::size_t m, std::size_t k, std::size_t n);

// The same for the outer kernel: C (m x n, row stride n) = A given by its
// columns (column p at a + p*m) times B (k x n, row stride n), every element
// its row's non-zero A values folded in ascending p. For stacks of products
// that all take the outer kernel.
template <ScalarElement T>
void outer_products_into(const T* a, const T* b, T* c, std::size_t m, std::size_t k, std::size_t n);

}  // namespace sorn_ops::application::matrix
