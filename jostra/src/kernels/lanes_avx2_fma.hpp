// The vector lanes of the AVX2+FMA kernels: 8 f32 or 4 f64 lanes in one ymm
// register, tails through masked loads and stores.
//
// Included only by the AVX2+FMA kernel translation units; the same interface
// as lanes_avx512f.hpp (read its comment for the internal linkage and for
// the operand order of the elementwise add and multiply). AVX2 has no mask
// registers: a tail mask is a vector whose enabled lanes are all ones, and
// vmaskmov neither reads nor writes the memory of a disabled lane.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "jostra/simd/kernel_types.hpp"

#define JOSTRA_LANE inline __attribute__((always_inline))

namespace jostra::simd::dispatch {
namespace {

struct LanesF32 {
  using T = float;
  using Reg = __m256;
  using Mask = __m256i;
  static constexpr std::size_t L = AVX2_FMA_VECTOR_BYTES / sizeof(T);
  static constexpr std::size_t ALIGN = AVX2_FMA_VECTOR_BYTES;

  static JOSTRA_LANE Reg zero() { return _mm256_setzero_ps(); }
  static JOSTRA_LANE Reg broadcast(T v) { return _mm256_set1_ps(v); }
  static JOSTRA_LANE Reg load(const T* p) { return _mm256_loadu_ps(p); }
  static JOSTRA_LANE void store(T* p, Reg v) { _mm256_storeu_ps(p, v); }
  static JOSTRA_LANE void stream(T* p, Reg v) { _mm256_stream_ps(p, v); }
  // The lowest t lanes (t <= L): lane i is enabled when i < t.
  static JOSTRA_LANE Mask tail_mask(std::size_t t) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(t)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  }
  static JOSTRA_LANE Reg load_masked(const T* p, Mask m) { return _mm256_maskload_ps(p, m); }
  static JOSTRA_LANE void store_masked(T* p, Mask m, Reg v) { _mm256_maskstore_ps(p, m, v); }
  // The horizontal sum: the upper half of the lanes added to the lower half,
  // lane by lane, until one lane is left (bodies.hpp's halving_sum).
  static JOSTRA_LANE T halving_sum(Reg v) {
    const __m128 h4 = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    const __m128 h2 = _mm_add_ps(h4, _mm_movehl_ps(h4, h4));
    return _mm_cvtss_f32(_mm_add_ss(h2, _mm_shuffle_ps(h2, h2, 1)));
  }

  static JOSTRA_LANE Reg add(Reg a, Reg b) { return _mm256_add_ps(a, b); }
  static JOSTRA_LANE Reg mul(Reg a, Reg b) { return _mm256_mul_ps(a, b); }
  static JOSTRA_LANE Reg fmadd(Reg a, Reg b, Reg c) { return _mm256_fmadd_ps(a, b, c); }

  static JOSTRA_LANE Reg add_ordered(Reg a, Reg b) {
    Reg r;
    asm("vaddps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
  }
  static JOSTRA_LANE Reg mul_ordered(Reg a, Reg b) {
    Reg r;
    asm("vmulps %2, %1, %0" : "=x"(r) : "x"(a), "x"(b));
    return r;
  }
  static JOSTRA_LANE Reg sub_ordered(Reg a, Reg b) { return _mm256_sub_ps(a, b); }
  static JOSTRA_LANE Reg div_ordered(Reg a, Reg b) { return _mm256_div_ps(a, b); }
};

struct LanesF64 {
  using T = double;
  using Reg = __m256d;
  using Mask = __m256i;
  using Bits = __m256i;
  static constexpr std::size_t L = AVX2_FMA_VECTOR_BYTES / sizeof(T);

  static JOSTRA_LANE Reg zero() { return _mm256_setzero_pd(); }
  static JOSTRA_LANE Reg broadcast(T v) { return _mm256_set1_pd(v); }
  static JOSTRA_LANE Reg load(const T* p) { return _mm256_loadu_pd(p); }
  static JOSTRA_LANE Reg load_aligned(const T* p) { return _mm256_load_pd(p); }
  // Lanes M .. 3 of lo followed by lanes 0 .. M-1 of hi (0 < M < 4): the
  // middle pair [lo2, lo3, hi0, hi1] is M = 2; M = 1 and 3 interleave it
  // with lo or hi, taking the odd lane of each 128-bit half from the left
  // operand and the even one from the right.
  template <std::size_t M>
  static JOSTRA_LANE Reg shifted(Reg lo, Reg hi) {
    const Reg middle = _mm256_permute2f128_pd(lo, hi, 0x21);
    if constexpr (M == 1) return _mm256_shuffle_pd(lo, middle, 0x5);
    if constexpr (M == 2) return middle;
    if constexpr (M == 3) return _mm256_shuffle_pd(middle, hi, 0x5);
  }
  static JOSTRA_LANE void store(T* p, Reg v) { _mm256_storeu_pd(p, v); }
  static JOSTRA_LANE Mask tail_mask(std::size_t t) {
    return _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(t)), _mm256_setr_epi64x(0, 1, 2, 3));
  }
  static JOSTRA_LANE Reg load_masked(const T* p, Mask m) { return _mm256_maskload_pd(p, m); }
  static JOSTRA_LANE void store_masked(T* p, Mask m, Reg v) { _mm256_maskstore_pd(p, m, v); }
  // The horizontal sum: the upper half of the lanes added to the lower half,
  // lane by lane, until one lane is left (bodies.hpp's halving_sum).
  static JOSTRA_LANE T halving_sum(Reg v) {
    const __m128d h2 = _mm_add_pd(_mm256_castpd256_pd128(v), _mm256_extractf128_pd(v, 1));
    return _mm_cvtsd_f64(_mm_add_sd(h2, _mm_unpackhi_pd(h2, h2)));
  }

  static JOSTRA_LANE Reg add(Reg a, Reg b) { return _mm256_add_pd(a, b); }
  static JOSTRA_LANE Reg mul(Reg a, Reg b) { return _mm256_mul_pd(a, b); }
  static JOSTRA_LANE Reg sub(Reg a, Reg b) { return _mm256_sub_pd(a, b); }
  static JOSTRA_LANE Reg fmadd(Reg a, Reg b, Reg c) { return _mm256_fmadd_pd(a, b, c); }
  // See lanes_avx512f.hpp: pairs interleaved, then the 128-bit halves.
  static JOSTRA_LANE void transpose_square(Reg* t) {
    const Reg a0 = _mm256_unpacklo_pd(t[0], t[1]), a1 = _mm256_unpackhi_pd(t[0], t[1]);
    const Reg a2 = _mm256_unpacklo_pd(t[2], t[3]), a3 = _mm256_unpackhi_pd(t[2], t[3]);
    t[0] = _mm256_permute2f128_pd(a0, a2, 0x20);
    t[1] = _mm256_permute2f128_pd(a1, a3, 0x20);
    t[2] = _mm256_permute2f128_pd(a0, a2, 0x31);
    t[3] = _mm256_permute2f128_pd(a1, a3, 0x31);
  }
  static JOSTRA_LANE Reg abs(Reg v) {
    return _mm256_castsi256_pd(
        _mm256_and_si256(_mm256_castpd_si256(v), _mm256_set1_epi64x(0x7fffffffffffffffLL)));
  }

  // See lanes_avx512f.hpp. Sign-cleared patterns are below 2^63, so the
  // signed 64-bit comparison of AVX2 orders them as unsigned.
  static JOSTRA_LANE Bits bits_zero() { return _mm256_setzero_si256(); }
  static JOSTRA_LANE Bits abs_bits(Reg v) { return _mm256_castpd_si256(abs(v)); }
  static JOSTRA_LANE Bits max_bits(Bits a, Bits b) {
    return blend_on_sign(b, a, _mm256_castsi256_pd(_mm256_cmpgt_epi64(a, b)));
  }
  static JOSTRA_LANE void spill_bits(std::uint64_t* buf, Bits v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(buf), v);
  }
  static JOSTRA_LANE Bits broadcast_bits(std::uint64_t v) { return _mm256_set1_epi64x(static_cast<long long>(v)); }
  static JOSTRA_LANE unsigned equal_bits(Bits a, Bits b) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpeq_epi64(a, b))));
  }
  static JOSTRA_LANE Bits spread_max_bits(Bits v) {
    v = max_bits(v, _mm256_permute4x64_epi64(v, 0x4e));
    return max_bits(v, _mm256_shuffle_epi32(v, 0x4e));
  }
  static JOSTRA_LANE Bits add_bits(Bits a, Bits b) { return _mm256_add_epi64(a, b); }
  static JOSTRA_LANE Bits lane_numbers() { return _mm256_setr_epi64x(0, 1, 2, 3); }
  // Sign-cleared patterns: the signed comparison orders them (see above).
  static JOSTRA_LANE void keep_above(Bits& m, Bits& at, Bits v, Bits v_at) {
    const __m256d above = _mm256_castsi256_pd(_mm256_cmpgt_epi64(v, m));
    m = blend_on_sign(m, v, above);
    at = blend_on_sign(at, v_at, above);
  }
  // b where `on`'s lane has its sign bit set (a comparison's all-ones
  // lanes), else a. Byte blends with such a mask made GCC 12 test every
  // byte of it again first.
  static JOSTRA_LANE Bits blend_on_sign(Bits a, Bits b, __m256d on) {
    return _mm256_castpd_si256(_mm256_blendv_pd(_mm256_castsi256_pd(a), _mm256_castsi256_pd(b), on));
  }
  static JOSTRA_LANE Bits load_bits(const std::uint64_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  static JOSTRA_LANE unsigned less(Reg a, Reg b) {
    return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(a, b, _CMP_LT_OQ)));
  }
  // See lanes_avx512f.hpp; AVX2 has no compress, so the set lanes are
  // written one by one (only `count` slots of out are written here).
  static JOSTRA_LANE std::size_t append_lanes(std::uint64_t* out, unsigned hit, Bits v) {
    alignas(32) std::uint64_t lanes[L];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
    std::size_t count = 0;
    while (hit != 0) {
      out[count++] = lanes[__builtin_ctz(hit)];
      hit &= hit - 1;
    }
    return count;
  }
};

}  // namespace
}  // namespace jostra::simd::dispatch
