// Out-of-line forms of the extent checks for the kernel translation units
// (see kernel_checks.hpp); compiled for baseline x86-64.
#include "jostra/simd/kernel_checks.hpp"

#include "jostra/simd/checks.hpp"

namespace jostra::simd::kernel_checks {

// Any answer but Success makes the calling kernel return before it reads an element; dot_kernel
// then hands back a zero value beside the code.
SimdError lengths_equal(std::size_t a_len, std::size_t b_len) noexcept { return check_lengths_equal(a_len, b_len); }

SimdError output_length(std::size_t len, std::size_t out_len) noexcept { return check_output_length(len, out_len); }

// Flattens the two flags of the extents record into one byte: 0 means run the loops, 1 nothing to
// do, 2 bad extents. axpy_rows_batch_kernel tests its own term limit only after a 0.
unsigned char axpy_rows_batch_extents(std::size_t alphas_len, std::size_t x_len, std::size_t out_len,
                                      std::size_t stride, std::size_t x_stride, std::size_t rows,
                                      std::size_t batch, std::size_t cols) noexcept {
  const AxpyRowsBatchExtents v =
      check_axpy_rows_batch_extents(alphas_len, x_len, out_len, stride, x_stride, rows, batch, cols);
  // Empty is tested first, so a record with both flags set answers 1, which the kernel turns into
  // Success rather than LengthMismatch.
  return v.empty ? 1 : (v.invalid ? 2 : 0);
}

// Uses the same codes as the batch check: elementwise_rows_kernel maps 1 to Success and 2 to
// LengthMismatch before it looks at the operation.
unsigned char elementwise_rows_extents(std::size_t a_len, std::size_t b_len, std::size_t out_len, std::size_t rows,
                                       std::size_t cols, std::size_t a_stride, std::size_t b_stride,
                                       std::size_t b_step, std::size_t out_stride) noexcept {
  const AxpyRowsBatchExtents v =
      check_elementwise_rows_extents(a_len, b_len, out_len, rows, cols, a_stride, b_stride, b_step, out_stride);
  return v.empty ? 1 : (v.invalid ? 2 : 0);
}

// gemv_kernel calls this ahead of its own rows == 0 return, so a mismatch found here wins over the
// empty case.
SimdError gemv_dimensions(std::size_t a_len, std::size_t x_len, std::size_t y_len, std::size_t rows,
                          std::size_t cols, std::size_t lda) noexcept {
  return check_gemv_dimensions(a_len, x_len, y_len, rows, cols, lda);
}

SimdError gemv_t_dimensions(std::size_t a_len, std::size_t x_len, std::size_t y_len, std::size_t rows,
                            std::size_t cols, std::size_t lda) noexcept {
  return check_gemv_t_dimensions(a_len, x_len, y_len, rows, cols, lda);
}

SimdError tiled_gemm_dimensions(std::size_t a_len, std::size_t b_len, std::size_t c_len, std::size_t m,
                                std::size_t n, std::size_t k) noexcept {
  return check_tiled_gemm_dimensions(a_len, b_len, c_len, m, n, k);
}

}  // namespace jostra::simd::kernel_checks
