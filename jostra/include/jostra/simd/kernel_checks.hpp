// The extent checks as the kernels call them: out-of-line functions compiled
// for baseline x86-64.
//
// The checks of checks.hpp are constexpr, hence inline. An inline function
// that a kernel translation unit instantiates with AVX flags is emitted there
// as a mergeable copy, and the linker may keep that AVX copy for baseline
// callers too. Kernel translation units therefore include this header, never
// checks.hpp, and reach the same checks through these plain calls.
#pragma once

#include <cstddef>

#include "jostra/simd/kernel_types.hpp"

namespace jostra::simd::kernel_checks {

SimdError lengths_equal(std::size_t a_len, std::size_t b_len) noexcept;
SimdError output_length(std::size_t len, std::size_t out_len) noexcept;
// 1 when nothing is to be done (an extent is zero), 0 when the extents fit,
// and 2 when they do not (check_axpy_rows_batch_extents as one byte).
unsigned char axpy_rows_batch_extents(std::size_t alphas_len, std::size_t x_len, std::size_t out_len,
                                      std::size_t stride, std::size_t x_stride, std::size_t rows,
                                      std::size_t batch, std::size_t cols) noexcept;
// check_elementwise_rows_extents in the same one-byte form.
unsigned char elementwise_rows_extents(std::size_t a_len, std::size_t b_len, std::size_t out_len, std::size_t rows,
                                       std::size_t cols, std::size_t a_stride, std::size_t b_stride,
                                       std::size_t b_step, std::size_t out_stride) noexcept;
SimdError gemv_dimensions(std::size_t a_len, std::size_t x_len, std::size_t y_len, std::size_t rows,
                          std::size_t cols, std::size_t lda) noexcept;
SimdError gemv_t_dimensions(std::size_t a_len, std::size_t x_len, std::size_t y_len, std::size_t rows,
                            std::size_t cols, std::size_t lda) noexcept;
SimdError tiled_gemm_dimensions(std::size_t a_len, std::size_t b_len, std::size_t c_len, std::size_t m,
                                std::size_t n, std::size_t k) noexcept;

}  // namespace jostra::simd::kernel_checks
