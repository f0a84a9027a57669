// The dispatch surface: which SIMD kernel family runs, and the kernels' entry
// points.
//
// Callers (the `Scalar` contract of the operations layer, the whole-array
// sum, the tiled matrix product) apply one rule on every call: AVX-512F
// kernels when the processor has AVX-512F, else AVX2+FMA kernels when it has
// both AVX2 and FMA, else their own portable loop; a kernel's error code sends
// them to a plain redo loop. `active_isa()` applies that rule to the cached
// processor features and to the kernel families this build contains.
//
// A caller guards each kernel call with `if constexpr (KERNELS_BUILT.<isa>)`,
// so the entry points below are only referenced once their translation units
// exist. Adding a kernel family is then a change inside jostra alone: build
// its translation unit (with its own ISA flags) and flip its flag here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "jostra/simd/cpu_features.hpp"
#include "jostra/simd/error.hpp"

namespace jostra::simd {

// ---------------------------------------------------------------- selection

enum class Isa : std::uint8_t { Portable, Avx2Fma, Avx512f };

// The kernel families compiled into this build.
struct KernelFamilies {
  bool avx512f = false;
  bool avx2_fma = false;
};

// No kernel translation unit is built yet: every caller takes its portable
// path. Flipped family by family as the kernels land.
inline constexpr KernelFamilies KERNELS_BUILT{.avx512f = false, .avx2_fma = false};

// The selection rule. A processor with AVX2 but no FMA takes the portable
// path; a family that is not built is skipped as if the processor lacked it.
constexpr Isa select_isa(CpuFeatures features, KernelFamilies built = KERNELS_BUILT) noexcept {
  if (features.avx512f && built.avx512f) return Isa::Avx512f;
  if (features.avx2 && features.fma && built.avx2_fma) return Isa::Avx2Fma;
  return Isa::Portable;
}

// The rule applied to this processor (one relaxed load after the first call).
inline Isa active_isa() noexcept { return select_isa(cpu_features()); }

// ---------------------------------------------------------------- kernels
//
// Every kernel checks its extents first and answers LengthMismatch (or
// OutputTooShort for a short elementwise output) without writing anything.
// A kernel may only be called on a processor that has its family's features.

enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div };

// out[i] = a[i] op b[i] (a is the left operand) for i < a_len.
SimdError dispatch_elementwise_binary_avx512f(BinaryOp op, const float* a, std::size_t a_len, const float* b,
                                              std::size_t b_len, float* out, std::size_t out_len);
SimdError dispatch_elementwise_binary_avx2_fma(BinaryOp op, const float* a, std::size_t a_len, const float* b,
                                               std::size_t b_len, float* out, std::size_t out_len);

// Dot product; LengthMismatch when the lengths differ. The kernels' order of
// additions is their own.
std::expected<float, SimdError> dispatch_dot_avx512f(const float* a, std::size_t a_len, const float* b,
                                                     std::size_t b_len);
std::expected<double, SimdError> dispatch_dot_avx512f(const double* a, std::size_t a_len, const double* b,
                                                      std::size_t b_len);
std::expected<float, SimdError> dispatch_dot_avx2_fma(const float* a, std::size_t a_len, const float* b,
                                                      std::size_t b_len);
std::expected<double, SimdError> dispatch_dot_avx2_fma(const double* a, std::size_t a_len, const double* b,
                                                       std::size_t b_len);

// out[i] = fma(x[i], alpha, out[i]).
SimdError dispatch_axpy_avx512f(const float* x, std::size_t x_len, float* out, std::size_t out_len, float alpha);
SimdError dispatch_axpy_avx512f(const double* x, std::size_t x_len, double* out, std::size_t out_len,
                                double alpha);
SimdError dispatch_axpy_avx2_fma(const float* x, std::size_t x_len, float* out, std::size_t out_len, float alpha);
SimdError dispatch_axpy_avx2_fma(const double* x, std::size_t x_len, double* out, std::size_t out_len,
                                 double alpha);

// out[r*stride + j] = fma(x[j], alphas[r], out[r*stride + j]).
SimdError dispatch_axpy_rows_avx512f(const float* alphas, std::size_t alphas_len, const float* x, std::size_t x_len,
                                     float* out, std::size_t out_len, std::size_t stride, std::size_t rows,
                                     std::size_t cols);
SimdError dispatch_axpy_rows_avx512f(const double* alphas, std::size_t alphas_len, const double* x,
                                     std::size_t x_len, double* out, std::size_t out_len, std::size_t stride,
                                     std::size_t rows, std::size_t cols);
SimdError dispatch_axpy_rows_avx2_fma(const float* alphas, std::size_t alphas_len, const float* x,
                                      std::size_t x_len, float* out, std::size_t out_len, std::size_t stride,
                                      std::size_t rows, std::size_t cols);
SimdError dispatch_axpy_rows_avx2_fma(const double* alphas, std::size_t alphas_len, const double* x,
                                      std::size_t x_len, double* out, std::size_t out_len, std::size_t stride,
                                      std::size_t rows, std::size_t cols);

// Folds at most AXPY_ROWS_BATCH_KERNEL_TERMS terms per call: each element
// is loaded once, receives fma(x[q*cols + j], alphas[q*rows + r], .) for
// q < min(batch, 4) in order, and is stored once. Callers with more terms
// hand them over in groups (see the `Scalar` contract).
inline constexpr std::size_t AXPY_ROWS_BATCH_KERNEL_TERMS = 4;
SimdError dispatch_axpy_rows_batch_avx512f(const float* alphas, std::size_t alphas_len, const float* x,
                                           std::size_t x_len, float* out, std::size_t out_len, std::size_t stride,
                                           std::size_t rows, std::size_t batch, std::size_t cols);
SimdError dispatch_axpy_rows_batch_avx512f(const double* alphas, std::size_t alphas_len, const double* x,
                                           std::size_t x_len, double* out, std::size_t out_len,
                                           std::size_t stride, std::size_t rows, std::size_t batch,
                                           std::size_t cols);
SimdError dispatch_axpy_rows_batch_avx2_fma(const float* alphas, std::size_t alphas_len, const float* x,
                                            std::size_t x_len, float* out, std::size_t out_len, std::size_t stride,
                                            std::size_t rows, std::size_t batch, std::size_t cols);
SimdError dispatch_axpy_rows_batch_avx2_fma(const double* alphas, std::size_t alphas_len, const double* x,
                                            std::size_t x_len, double* out, std::size_t out_len,
                                            std::size_t stride, std::size_t rows, std::size_t batch,
                                            std::size_t cols);

// Sum of an f32 slice (+0.0 when empty); no error code.
float dispatch_sum_avx512f(const float* x, std::size_t len);
float dispatch_sum_avx2_fma(const float* x, std::size_t len);

// C (m x n) += A (m x k) * B (k x n), all row-major; LengthMismatch, with C
// untouched, when check_tiled_gemm_dimensions fails.
SimdError dispatch_tiled_gemm_avx512f(const float* a, std::size_t a_len, const float* b, std::size_t b_len,
                                      float* c, std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);
SimdError dispatch_tiled_gemm_avx512f(const double* a, std::size_t a_len, const double* b, std::size_t b_len,
                                      double* c, std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);
SimdError dispatch_tiled_gemm_avx2_fma(const float* a, std::size_t a_len, const float* b, std::size_t b_len,
                                       float* c, std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);
SimdError dispatch_tiled_gemm_avx2_fma(const double* a, std::size_t a_len, const double* b, std::size_t b_len,
                                       double* c, std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);

}  // namespace jostra::simd
