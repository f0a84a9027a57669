// AVX2+FMA tiled GEMM kernels for f32 and f64.
//
// Register tile: 6 rows by 2 vectors (f32: 6 x 16, f64: 6 x 8), 12 ymm
// accumulators, 2 for B's row and one broadcast of A: 15 of the 16
// registers (one-vector tiles take up to 12 rows). Blocks: k by 256 (f32)
// or 384 (f64), so that one packed B panel (16 or 24 KiB) stays in the
// level-1 cache; columns by 512 (f32) or 256 (f64); rows by 144. Column
// tails run under vmaskmov masks: disabled lanes read as zero and touch no
// memory.
#include <immintrin.h>

#include <cstddef>

#include "avx2_fma/kernels.hpp"
#include "jostra/simd/kernel_checks.hpp"
#include "jostra/simd/kernel_scratch.hpp"

namespace jostra::simd::dispatch::gemm {
namespace {

struct F32x8 {
  using T = float;
  using Vec = __m256;
  using Mask = __m256i;
  static constexpr unsigned long L = 8, MR = 6, NV = 2, KC = 256, MC = 144, NC = 512;
  static inline __attribute__((always_inline)) Vec load(const T* p) { return _mm256_loadu_ps(p); }
  static inline __attribute__((always_inline)) Vec mask_load(const T* p, Mask m) { return _mm256_maskload_ps(p, m); }
  static inline __attribute__((always_inline)) void store(T* p, Vec v) { _mm256_storeu_ps(p, v); }
  static inline __attribute__((always_inline)) void mask_store(T* p, Mask m, Vec v) { _mm256_maskstore_ps(p, m, v); }
  static inline __attribute__((always_inline)) Vec broadcast(const T* p) { return _mm256_broadcast_ss(p); }
  static inline __attribute__((always_inline)) Vec fma(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
  // Lane i enabled (all ones) exactly when i < w.
  static inline __attribute__((always_inline)) Mask lane_mask(unsigned long w) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(w)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
};

struct F64x4 {
  using T = double;
  using Vec = __m256d;
  using Mask = __m256i;
  static constexpr unsigned long L = 4, MR = 6, NV = 2, KC = 384, MC = 144, NC = 256;
  static inline __attribute__((always_inline)) Vec load(const T* p) { return _mm256_loadu_pd(p); }
  static inline __attribute__((always_inline)) Vec mask_load(const T* p, Mask m) { return _mm256_maskload_pd(p, m); }
  static inline __attribute__((always_inline)) void store(T* p, Vec v) { _mm256_storeu_pd(p, v); }
  static inline __attribute__((always_inline)) void mask_store(T* p, Mask m, Vec v) { _mm256_maskstore_pd(p, m, v); }
  static inline __attribute__((always_inline)) Vec broadcast(const T* p) { return _mm256_broadcast_sd(p); }
  static inline __attribute__((always_inline)) Vec fma(Vec a, Vec b, Vec c) { return _mm256_fmadd_pd(a, b, c); }
  static inline __attribute__((always_inline)) Mask lane_mask(unsigned long w) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(w)), _mm256_setr_epi64x(0, 1, 2, 3));
  }
};

float* scratch_f32(unsigned long elements) { return kernel_scratch::f32(elements); }
double* scratch_f64(unsigned long elements) { return kernel_scratch::f64(elements); }

#include "gemm/kernel_body.inc"

}  // namespace

SimdError dispatch_tiled_gemm_avx2_fma(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                                       std::size_t c_len, std::size_t m, std::size_t n, std::size_t k) {
  return tiled_gemm_body<F32x8>(a, a_len, b, b_len, c, c_len, m, n, k, &scratch_f32);
}

SimdError dispatch_tiled_gemm_avx2_fma(const double* a, std::size_t a_len, const double* b, std::size_t b_len,
                                       double* c, std::size_t c_len, std::size_t m, std::size_t n, std::size_t k) {
  return tiled_gemm_body<F64x4>(a, a_len, b, b_len, c, c_len, m, n, k, &scratch_f64);
}

}  // namespace jostra::simd::dispatch::gemm
