// Extent checks shared by the SIMD kernels and the portable paths.
//
// Each check is a pure function of lengths and extents that answers a
// `SimdError` code (or a pair of flags). A kernel runs its check before it
// touches memory, so a failing check means nothing was written. All
// arithmetic is unsigned 64-bit and every product or sum is overflow-checked:
// an overflowing extent can never be "covered" by a real slice.
#pragma once

#ifdef JOSTRA_KERNEL_UNIT
#error "baseline-only header in a kernel unit: include jostra/simd/kernel_types.hpp"
#endif

#include <cstddef>

#include "jostra/simd/error.hpp"

namespace jostra::simd {

// 255 when the two lengths are equal, otherwise LengthMismatch.
constexpr SimdError check_lengths_equal(std::size_t a_len, std::size_t b_len) noexcept {
  return a_len == b_len ? SimdError::Success : SimdError::LengthMismatch;
}

// 255 when out_len >= len (a longer output passes), otherwise OutputTooShort.
constexpr SimdError check_output_length(std::size_t len, std::size_t out_len) noexcept {
  return out_len >= len ? SimdError::Success : SimdError::OutputTooShort;
}

// Verdict on the extents of a batched row update. `empty` means there is
// nothing to do (and is decided before anything else); `invalid` means the
// slices cannot hold what the extents describe.
struct AxpyRowsBatchExtents {
  bool invalid = false;
  bool empty = false;
  friend constexpr bool operator==(const AxpyRowsBatchExtents&, const AxpyRowsBatchExtents&) = default;
};

constexpr AxpyRowsBatchExtents check_axpy_rows_batch_extents(std::size_t alphas_len, std::size_t x_len,
                                                             std::size_t out_len, std::size_t stride,
                                                             std::size_t x_stride, std::size_t rows,
                                                             std::size_t batch, std::size_t cols) noexcept {
  if (rows == 0 || batch == 0 || cols == 0) return {.invalid = false, .empty = true};
  std::size_t alphas_needed = 0, last_x_start = 0, x_needed = 0, last_row_start = 0, out_needed = 0;
  if (__builtin_mul_overflow(rows, batch, &alphas_needed) ||
      __builtin_mul_overflow(batch - 1, x_stride, &last_x_start) ||
      __builtin_add_overflow(last_x_start, cols, &x_needed) ||
      __builtin_mul_overflow(rows - 1, stride, &last_row_start) ||
      __builtin_add_overflow(last_row_start, cols, &out_needed)) {
    return {.invalid = true, .empty = false};
  }
  const bool invalid = alphas_len < alphas_needed || x_len < x_needed || stride < cols || x_stride < cols ||
                       out_len < out_needed;
  return {.invalid = invalid, .empty = false};
}

// Verdict on the extents of a row-by-row elementwise map: rows lines of
// cols elements, line r of an operand starting r * stride elements after its
// first. a and out need (rows-1)*stride + cols elements, b the same with one
// element per line when b_step is 0 (a broadcast column). b_step must be 0
// or 1, and out's lines must not overlap (out_stride >= cols when there is
// more than one line): inputs may repeat lines (stride 0), the output not.
constexpr AxpyRowsBatchExtents check_elementwise_rows_extents(std::size_t a_len, std::size_t b_len,
                                                              std::size_t out_len, std::size_t rows,
                                                              std::size_t cols, std::size_t a_stride,
                                                              std::size_t b_stride, std::size_t b_step,
                                                              std::size_t out_stride) noexcept {
  if (rows == 0 || cols == 0) return {.invalid = false, .empty = true};
  const auto needed = [rows](std::size_t stride, std::size_t line, std::size_t& need) {
    std::size_t last_start = 0;
    return !__builtin_mul_overflow(rows - 1, stride, &last_start) && !__builtin_add_overflow(last_start, line, &need);
  };
  std::size_t a_need = 0, b_need = 0, out_need = 0;
  if (b_step > 1 || !needed(a_stride, cols, a_need) || !needed(b_stride, b_step == 0 ? 1 : cols, b_need) ||
      !needed(out_stride, cols, out_need)) {
    return {.invalid = true, .empty = false};
  }
  const bool invalid =
      a_len < a_need || b_len < b_need || out_len < out_need || (rows > 1 && out_stride < cols);
  return {.invalid = invalid, .empty = false};
}

// Extents of y += A*x (check_gemv_dimensions) and y += A^T*x
// (check_gemv_t_dimensions) for A of rows x cols stored row after row, lda
// elements apart. A needs (rows-1)*lda + cols elements (none when rows is 0);
// an overflowing need fails at once, and lda >= cols is required even when
// there are no rows.
namespace detail {
constexpr bool gemv_extents_fit(std::size_t a_len, std::size_t rows, std::size_t cols, std::size_t lda) noexcept {
  std::size_t needed = 0;
  if (rows != 0) {
    std::size_t last_row_start = 0;
    if (__builtin_mul_overflow(rows - 1, lda, &last_row_start) ||
        __builtin_add_overflow(last_row_start, cols, &needed)) {
      return false;
    }
  }
  return lda >= cols && a_len >= needed;
}
}  // namespace detail

// x is read along the columns (cols elements), y written along the rows.
constexpr SimdError check_gemv_dimensions(std::size_t a_len, std::size_t x_len, std::size_t y_len, std::size_t rows,
                                          std::size_t cols, std::size_t lda) noexcept {
  return detail::gemv_extents_fit(a_len, rows, cols, lda) && x_len >= cols && y_len >= rows
             ? SimdError::Success
             : SimdError::LengthMismatch;
}

// x is read along the rows (rows elements), y written along the columns.
constexpr SimdError check_gemv_t_dimensions(std::size_t a_len, std::size_t x_len, std::size_t y_len,
                                            std::size_t rows, std::size_t cols, std::size_t lda) noexcept {
  return detail::gemv_extents_fit(a_len, rows, cols, lda) && x_len >= rows && y_len >= cols
             ? SimdError::Success
             : SimdError::LengthMismatch;
}

// 255 when a, b and c hold at least m*k, k*n and m*n elements; LengthMismatch
// when one of them is short or one of the three products overflows.
constexpr SimdError check_tiled_gemm_dimensions(std::size_t a_len, std::size_t b_len, std::size_t c_len,
                                                std::size_t m, std::size_t n, std::size_t k) noexcept {
  std::size_t mk = 0, kn = 0, mn = 0;
  if (__builtin_mul_overflow(m, k, &mk) || __builtin_mul_overflow(k, n, &kn) || __builtin_mul_overflow(m, n, &mn)) {
    return SimdError::LengthMismatch;
  }
  return (a_len >= mk && b_len >= kn && c_len >= mn) ? SimdError::Success : SimdError::LengthMismatch;
}

}  // namespace jostra::simd
