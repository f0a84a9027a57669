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

// The AVX-512F f32 register tile's instruction mix with its operands in
// the level-1 cache: per step four vector loads of a B row and six
// broadcasts of A values feeding 24 multiply-adds into 24 accumulators, B
// walking through 64 rows (16 KiB) and A through 6 rows of 64 values, the
// pointers stepped as the tile steps them.
double tile_mix_avx512_f32(std::uint64_t iterations) {
  constexpr int STEPS = 64;
  alignas(64) static float b[STEPS * 64];
  alignas(64) static float a[6 * STEPS];
  for (int i = 0; i < STEPS * 64; ++i) b[i] = 1e-3f * static_cast<float>(i % 7);
  for (int i = 0; i < 6 * STEPS; ++i) a[i] = 1e-3f * static_cast<float>(i % 5);
  __m512 acc[6][4];
  for (auto& row : acc)
    for (__m512& x : row) x = _mm512_setzero_ps();
  for (std::uint64_t it = 0; it < iterations; it += STEPS) {
    const float* bp = b;
    const float* ap = a;
#pragma GCC unroll 2
    for (int p = 0; p < STEPS; ++p, bp += 64, ++ap) {
      __m512 bv[4];
#pragma GCC unroll 4
      for (int v = 0; v < 4; ++v) bv[v] = _mm512_load_ps(bp + 16 * v);
#pragma GCC unroll 6
      for (int r = 0; r < 6; ++r) {
        const __m512 av = _mm512_set1_ps(ap[STEPS * r]);
#pragma GCC unroll 4
        for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_fmadd_ps(av, bv[v], acc[r][v]);
      }
    }
  }
  __m512 sum = _mm512_setzero_ps();
  for (auto& row : acc)
    for (__m512& x : row) sum = _mm512_add_ps(sum, x);
  float out[16];
  _mm512_storeu_ps(out, sum);
  return static_cast<double>(out[0]);
}

}  // namespace jostra_bench
