// Single-core fused multiply-add peak of the benchmark's processor: enough
// independent accumulator chains to cover the FMA latency on every port.
// Compiled with AVX-512F flags; the benchmark calls these only after
// checking the processor's features.
#include <immintrin.h>

#include <cstdint>

namespace jostra_bench {

#define PEAK_LOOP(VEC, SET1, FMA, ADD, LANES, ACCS, NAME, T)                        \
  double NAME(std::uint64_t iterations) {                                           \
    VEC acc[ACCS];                                                                  \
    for (int i = 0; i < ACCS; ++i) acc[i] = SET1(static_cast<T>(i) * T(1e-3));      \
    const VEC x = SET1(T(0.999999)), y = SET1(T(1e-7));                             \
    for (std::uint64_t it = 0; it < iterations; ++it) {                             \
      _Pragma("GCC unroll 32") for (int i = 0; i < ACCS; ++i) acc[i] = FMA(acc[i], x, y); \
    }                                                                               \
    VEC sum = acc[0];                                                               \
    for (int i = 1; i < ACCS; ++i) sum = ADD(sum, acc[i]);                          \
    T out[LANES];                                                                   \
    __builtin_memcpy(out, &sum, sizeof(sum));                                       \
    return static_cast<double>(out[0]);                                             \
  }

PEAK_LOOP(__m512, _mm512_set1_ps, _mm512_fmadd_ps, _mm512_add_ps, 16, 24, peak_avx512_f32, float)
PEAK_LOOP(__m512d, _mm512_set1_pd, _mm512_fmadd_pd, _mm512_add_pd, 8, 24, peak_avx512_f64, double)
PEAK_LOOP(__m256, _mm256_set1_ps, _mm256_fmadd_ps, _mm256_add_ps, 8, 12, peak_avx2_f32, float)
PEAK_LOOP(__m256d, _mm256_set1_pd, _mm256_fmadd_pd, _mm256_add_pd, 4, 12, peak_avx2_f64, double)

}  // namespace jostra_bench
