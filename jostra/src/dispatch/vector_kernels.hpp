// Entry points of the kernels, each in an AVX-512F and an AVX2+FMA variant:
// the tiled matrix product and the pieces records of the threaded blocked
// product, elementwise f32 arithmetic, dot products and sums, absolute-value
// reductions, the AXPY family and the strided matrix-vector products.
//
// Declarations only, so that the baseline kernel tables can store the
// addresses. The definitions live in src/avx512f/ and src/avx2_fma/, stamped
// by gemm/definitions.inc and kernels/definitions.inc and compiled with their
// family's flags; calling one on a processor without its features is
// undefined, which is why they are reachable only through the table the
// selection rule picks.
#pragma once

#include <cstddef>

#include "jostra/simd/kernel_types.hpp"

// Declares one kernel under both family suffixes.
#define JOSTRA_BOTH_FAMILIES(ret, name, params) \
  ret name##_avx512f params;                    \
  ret name##_avx2_fma params;

// C (m x n) += A (m x k) * B (k x n), dense row-major; LengthMismatch before
// anything is touched when a slice is short or an extent product overflows.
namespace jostra::simd::dispatch::gemm {
JOSTRA_BOTH_FAMILIES(SimdError, dispatch_tiled_gemm,
                     (const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                      std::size_t c_len, std::size_t m, std::size_t n, std::size_t k))
JOSTRA_BOTH_FAMILIES(SimdError, dispatch_tiled_gemm,
                     (const double* a, std::size_t a_len, const double* b, std::size_t b_len, double* c,
                      std::size_t c_len, std::size_t m, std::size_t n, std::size_t k))
extern const GemmPiecesF32 GEMM_PIECES_AVX512F_F32;
extern const GemmPiecesF64 GEMM_PIECES_AVX512F_F64;
extern const GemmPiecesF32 GEMM_PIECES_AVX2_FMA_F32;
extern const GemmPiecesF64 GEMM_PIECES_AVX2_FMA_F64;
}  // namespace jostra::simd::dispatch::gemm

namespace jostra::simd::dispatch::binary {
JOSTRA_BOTH_FAMILIES(SimdError, dispatch_elementwise_binary,
                     (BinaryOp op, const float* a, std::size_t a_len, const float* b, std::size_t b_len,
                      float* out, std::size_t out_len))
JOSTRA_BOTH_FAMILIES(SimdError, dispatch_elementwise_rows,
                     (BinaryOp op, const float* a, std::size_t a_len, const float* b, std::size_t b_len,
                      float* out, std::size_t out_len, std::size_t rows, std::size_t cols, std::size_t a_stride,
                      std::size_t b_stride, std::size_t b_step, std::size_t out_stride))
}  // namespace jostra::simd::dispatch::binary

namespace jostra::simd::dispatch::dot {
JOSTRA_BOTH_FAMILIES(DotResultF32, dispatch_dot,
                     (const float* a, std::size_t a_len, const float* b, std::size_t b_len))
JOSTRA_BOTH_FAMILIES(DotResultF64, dispatch_dot,
                     (const double* a, std::size_t a_len, const double* b, std::size_t b_len))
JOSTRA_BOTH_FAMILIES(void, dispatch_dot_rows,
                     (const float* a, std::size_t lda, std::size_t rows, const float* x, std::size_t len,
                      float* out))
JOSTRA_BOTH_FAMILIES(void, dispatch_dot_rows,
                     (const double* a, std::size_t lda, std::size_t rows, const double* x, std::size_t len,
                      double* out))
}  // namespace jostra::simd::dispatch::dot

namespace jostra::simd::dispatch::sum {
JOSTRA_BOTH_FAMILIES(float, dispatch_sum, (const float* x, std::size_t len))
}  // namespace jostra::simd::dispatch::sum

namespace jostra::simd::dispatch::abs_reduce {
JOSTRA_BOTH_FAMILIES(double, dispatch_abs_sum, (const double* x, std::size_t len))
JOSTRA_BOTH_FAMILIES(double, dispatch_abs_max, (const double* x, std::size_t len))
JOSTRA_BOTH_FAMILIES(std::size_t, dispatch_abs_max_index, (const double* x, std::size_t len))
JOSTRA_BOTH_FAMILIES(std::size_t, dispatch_displaced_rows,
                     (const double* m, const double* value, const std::uint64_t* col, std::size_t len,
                      std::uint64_t p, std::uint64_t q, std::uint64_t* out))
}  // namespace jostra::simd::dispatch::abs_reduce

namespace jostra::simd::dispatch::axpy {
JOSTRA_BOTH_FAMILIES(SimdError, dispatch_axpy,
                     (const float* x, std::size_t x_len, float* y, std::size_t y_len, float alpha))
JOSTRA_BOTH_FAMILIES(SimdError, dispatch_axpy,
                     (const double* x, std::size_t x_len, double* y, std::size_t y_len, double alpha))
JOSTRA_BOTH_FAMILIES(SimdError, dispatch_axpy_rows,
                     (const float* alphas, std::size_t alphas_len, const float* x, std::size_t x_len, float* out,
                      std::size_t out_len, std::size_t stride, std::size_t rows, std::size_t cols))
JOSTRA_BOTH_FAMILIES(SimdError, dispatch_axpy_rows,
                     (const double* alphas, std::size_t alphas_len, const double* x, std::size_t x_len,
                      double* out, std::size_t out_len, std::size_t stride, std::size_t rows, std::size_t cols))
// The batched row update and the folding one (AxpyRowsBatchKernel).
AxpyRowsBatchKernel<float> dispatch_axpy_rows_batch_avx512f, dispatch_axpy_rows_batch_avx2_fma;
AxpyRowsBatchKernel<double> dispatch_axpy_rows_batch_avx512f, dispatch_axpy_rows_batch_avx2_fma;
AxpyRowsBatchKernel<float> dispatch_axpy_rows_fold_avx512f, dispatch_axpy_rows_fold_avx2_fma;
AxpyRowsBatchKernel<double> dispatch_axpy_rows_fold_avx512f, dispatch_axpy_rows_fold_avx2_fma;
}  // namespace jostra::simd::dispatch::axpy

namespace jostra::simd::dispatch::gemv_strided {
JOSTRA_BOTH_FAMILIES(SimdError, dispatch_gemv_strided,
                     (const double* a, std::size_t a_len, const double* x, std::size_t x_len, double* y,
                      std::size_t y_len, std::size_t rows, std::size_t cols, std::size_t lda))
}  // namespace jostra::simd::dispatch::gemv_strided

namespace jostra::simd::dispatch::gemv_transpose_strided {
JOSTRA_BOTH_FAMILIES(SimdError, dispatch_gemv_transpose_strided,
                     (const double* a, std::size_t a_len, const double* x, std::size_t x_len, double* y,
                      std::size_t y_len, std::size_t rows, std::size_t cols, std::size_t lda))
}  // namespace jostra::simd::dispatch::gemv_transpose_strided

namespace jostra::simd::dispatch::factorization {
JOSTRA_BOTH_FAMILIES(void, dispatch_rotate_rows, (double* x, double* y, std::size_t len, double c, double s))
JOSTRA_BOTH_FAMILIES(void, dispatch_rotate_rows_max_index,
                     (double* x, double* y, std::size_t len, double c, double s, std::uint64_t* first))
JOSTRA_BOTH_FAMILIES(void, dispatch_rotate_pairs,
                     (double* base, std::size_t stride, std::size_t width, const PlaneRotation* r,
                      std::size_t count))
JOSTRA_BOTH_FAMILIES(void, dispatch_rotate_chain,
                     (double* first, std::ptrdiff_t stride, std::size_t width, const double* c, const double* s,
                      std::size_t count))
JOSTRA_BOTH_FAMILIES(void, dispatch_reflect_rows,
                     (double* m, std::size_t stride, std::size_t rows, std::size_t len, double v0, double v1,
                      double v2, double tau))
JOSTRA_BOTH_FAMILIES(void, dispatch_add_column_squares,
                     (const double* a, std::size_t rows, std::size_t cols, std::size_t stride, double* acc))
JOSTRA_BOTH_FAMILIES(void, dispatch_transpose,
                     (const double* src, std::size_t lds, std::size_t rows, std::size_t cols, double* dst,
                      std::size_t ldd, const double* scale))
JOSTRA_BOTH_FAMILIES(double, dispatch_axpy_amax, (const double* x, double* y, std::size_t len, double alpha))
JOSTRA_BOTH_FAMILIES(void, dispatch_eliminate_rows_amax,
                     (const double* x, double* first, std::size_t stride, std::size_t count, std::size_t len,
                      std::size_t swap, double d, double* amax))
}  // namespace jostra::simd::dispatch::factorization

#undef JOSTRA_BOTH_FAMILIES
