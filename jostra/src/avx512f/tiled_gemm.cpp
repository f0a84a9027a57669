// AVX-512F tiled GEMM kernels for f32 and f64.
//
// Register tile: 6 rows by 4 vectors (f32: 6 x 64, f64: 6 x 32), 24 zmm
// accumulators, 4 for B's row and one broadcast of A (tiles of one or two
// vectors take up to 12 rows). Blocks: k by 384, columns by 512 (f32) or
// 256 (f64), rows by 144; the values were measured on an AVX-512 server core. Column tails run under mask registers: disabled lanes
// read as zero and touch no memory.
#include <immintrin.h>

#include <cstddef>

#include "avx512f/kernels.hpp"
#include "jostra/simd/kernel_checks.hpp"
#include "jostra/simd/kernel_scratch.hpp"

namespace jostra::simd::dispatch::gemm {
namespace {

struct F32x16 {
  using T = float;
  using Vec = __m512;
  using Mask = __mmask16;
  static constexpr unsigned long L = 16, MR = 6, NV = 4, KC = 384, MC = 144, NC = 512;
  static inline __attribute__((always_inline)) Vec load(const T* p) { return _mm512_loadu_ps(p); }
  static inline __attribute__((always_inline)) Vec mask_load(const T* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  static inline __attribute__((always_inline)) void store(T* p, Vec v) { _mm512_storeu_ps(p, v); }
  static inline __attribute__((always_inline)) void mask_store(T* p, Mask m, Vec v) { _mm512_mask_storeu_ps(p, m, v); }
  static inline __attribute__((always_inline)) Vec broadcast(const T* p) { return _mm512_set1_ps(*p); }
  static inline __attribute__((always_inline)) Vec fma(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
  static inline __attribute__((always_inline)) Mask lane_mask(unsigned long w) {
    return static_cast<Mask>((1u << w) - 1u);
  }
};

struct F64x8 {
  using T = double;
  using Vec = __m512d;
  using Mask = __mmask8;
  static constexpr unsigned long L = 8, MR = 6, NV = 4, KC = 384, MC = 144, NC = 256;
  static inline __attribute__((always_inline)) Vec load(const T* p) { return _mm512_loadu_pd(p); }
  static inline __attribute__((always_inline)) Vec mask_load(const T* p, Mask m) { return _mm512_maskz_loadu_pd(m, p); }
  static inline __attribute__((always_inline)) void store(T* p, Vec v) { _mm512_storeu_pd(p, v); }
  static inline __attribute__((always_inline)) void mask_store(T* p, Mask m, Vec v) { _mm512_mask_storeu_pd(p, m, v); }
  static inline __attribute__((always_inline)) Vec broadcast(const T* p) { return _mm512_set1_pd(*p); }
  static inline __attribute__((always_inline)) Vec fma(Vec a, Vec b, Vec c) { return _mm512_fmadd_pd(a, b, c); }
  static inline __attribute__((always_inline)) Mask lane_mask(unsigned long w) {
    return static_cast<Mask>((1u << w) - 1u);
  }
};

float* scratch_f32(unsigned long elements) { return kernel_scratch::f32(elements); }
double* scratch_f64(unsigned long elements) { return kernel_scratch::f64(elements); }

#include "gemm/kernel_body.inc"

}  // namespace

SimdError dispatch_tiled_gemm_avx512f(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                                      std::size_t c_len, std::size_t m, std::size_t n, std::size_t k) {
  return tiled_gemm_body<F32x16>(a, a_len, b, b_len, c, c_len, m, n, k, &scratch_f32);
}

SimdError dispatch_tiled_gemm_avx512f(const double* a, std::size_t a_len, const double* b, std::size_t b_len,
                                      double* c, std::size_t c_len, std::size_t m, std::size_t n, std::size_t k) {
  return tiled_gemm_body<F64x8>(a, a_len, b, b_len, c, c_len, m, n, k, &scratch_f64);
}

}  // namespace jostra::simd::dispatch::gemm
