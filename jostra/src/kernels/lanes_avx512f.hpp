// The vector lanes of the AVX-512F kernels: 16 f32 or 8 f64 lanes in one
// zmm register, tails under a k-mask.
//
// Included only by the AVX-512F kernel translation units (the vector kernels
// and the tiled GEMM, which adds its blocking). Everything here has
// internal linkage (an unnamed namespace), so no copy compiled with AVX-512
// flags can stand in for a baseline function at link time. The kernel
// bodies (bodies.hpp) are written once against this interface and the
// AVX2+FMA one (lanes_avx2_fma.hpp).
//
// The elementwise add and multiply are written as inline assembly: with
// intrinsics the compiler may swap the operands of a commutative operation,
// and the processor returns the first source's NaN when both operands are
// NaN, so only a fixed operand order keeps "a's NaN wins" (what NumPy gives).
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
  using Reg = __m512;
  using Mask = __mmask16;
  static constexpr std::size_t L = AVX512F_VECTOR_BYTES / sizeof(T);
  static constexpr std::size_t ALIGN = AVX512F_VECTOR_BYTES;

  static JOSTRA_LANE Reg zero() { return _mm512_setzero_ps(); }
  static JOSTRA_LANE Reg broadcast(T v) { return _mm512_set1_ps(v); }
  static JOSTRA_LANE Reg load(const T* p) { return _mm512_loadu_ps(p); }
  static JOSTRA_LANE void store(T* p, Reg v) { _mm512_storeu_ps(p, v); }
  static JOSTRA_LANE void stream(T* p, Reg v) { _mm512_stream_ps(p, v); }
  // The lowest t lanes (t <= L).
  static JOSTRA_LANE Mask tail_mask(std::size_t t) { return static_cast<Mask>((1u << t) - 1u); }
  static JOSTRA_LANE Reg load_masked(const T* p, Mask m) { return _mm512_maskz_loadu_ps(m, p); }
  static JOSTRA_LANE void store_masked(T* p, Mask m, Reg v) { _mm512_mask_storeu_ps(p, m, v); }
  // The horizontal sum: the upper half of the lanes added to the lower half,
  // lane by lane, until one lane is left (bodies.hpp's halving_sum).
  static JOSTRA_LANE T halving_sum(Reg v) {
    // Halves by shuffle: the intrinsics' undefined pass-through operand draws
    // the same false warning from GCC 12 as in max_bits.
    const __m256 h8 = _mm256_add_ps(__builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7),
                                    __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m128 h4 = _mm_add_ps(_mm256_castps256_ps128(h8), _mm256_extractf128_ps(h8, 1));
    const __m128 h2 = _mm_add_ps(h4, _mm_movehl_ps(h4, h4));
    return _mm_cvtss_f32(_mm_add_ss(h2, _mm_shuffle_ps(h2, h2, 1)));
  }

  static JOSTRA_LANE Reg add(Reg a, Reg b) { return _mm512_add_ps(a, b); }
  static JOSTRA_LANE Reg mul(Reg a, Reg b) { return _mm512_mul_ps(a, b); }
  static JOSTRA_LANE Reg fmadd(Reg a, Reg b, Reg c) { return _mm512_fmadd_ps(a, b, c); }

  // a op b with a as the first source (see the file comment).
  static JOSTRA_LANE Reg add_ordered(Reg a, Reg b) {
    Reg r;
    asm("vaddps %2, %1, %0" : "=v"(r) : "v"(a), "v"(b));
    return r;
  }
  static JOSTRA_LANE Reg mul_ordered(Reg a, Reg b) {
    Reg r;
    asm("vmulps %2, %1, %0" : "=v"(r) : "v"(a), "v"(b));
    return r;
  }
  static JOSTRA_LANE Reg sub_ordered(Reg a, Reg b) { return _mm512_sub_ps(a, b); }
  static JOSTRA_LANE Reg div_ordered(Reg a, Reg b) { return _mm512_div_ps(a, b); }
};

struct LanesF64 {
  using T = double;
  using Reg = __m512d;
  using Mask = __mmask8;
  using Bits = __m512i;
  static constexpr std::size_t L = AVX512F_VECTOR_BYTES / sizeof(T);

  static JOSTRA_LANE Reg zero() { return _mm512_setzero_pd(); }
  static JOSTRA_LANE Reg broadcast(T v) { return _mm512_set1_pd(v); }
  static JOSTRA_LANE Reg load(const T* p) { return _mm512_loadu_pd(p); }
  static JOSTRA_LANE Reg load_aligned(const T* p) { return _mm512_load_pd(p); }
  // Lanes M .. L-1 of lo followed by lanes 0 .. M-1 of hi (0 < M < L).
  template <std::size_t M>
  static JOSTRA_LANE Reg shifted(Reg lo, Reg hi) {
    // The all-lanes masked form, as in max_bits.
    const __m512i l = _mm512_castpd_si512(lo), h = _mm512_castpd_si512(hi);
    return _mm512_castsi512_pd(_mm512_mask_alignr_epi64(l, 0xff, h, l, M));
  }
  static JOSTRA_LANE void store(T* p, Reg v) { _mm512_storeu_pd(p, v); }
  static JOSTRA_LANE Mask tail_mask(std::size_t t) { return static_cast<Mask>((1u << t) - 1u); }
  static JOSTRA_LANE Reg load_masked(const T* p, Mask m) { return _mm512_maskz_loadu_pd(m, p); }
  static JOSTRA_LANE void store_masked(T* p, Mask m, Reg v) { _mm512_mask_storeu_pd(p, m, v); }
  // The horizontal sum: the upper half of the lanes added to the lower half,
  // lane by lane, until one lane is left (bodies.hpp's halving_sum).
  static JOSTRA_LANE T halving_sum(Reg v) {
    // Halves by shuffle, as for f32.
    const __m256d h4 =
        _mm256_add_pd(__builtin_shufflevector(v, v, 0, 1, 2, 3), __builtin_shufflevector(v, v, 4, 5, 6, 7));
    const __m128d h2 = _mm_add_pd(_mm256_castpd256_pd128(h4), _mm256_extractf128_pd(h4, 1));
    return _mm_cvtsd_f64(_mm_add_sd(h2, _mm_unpackhi_pd(h2, h2)));
  }

  static JOSTRA_LANE Reg add(Reg a, Reg b) { return _mm512_add_pd(a, b); }
  static JOSTRA_LANE Reg mul(Reg a, Reg b) { return _mm512_mul_pd(a, b); }
  static JOSTRA_LANE Reg sub(Reg a, Reg b) { return _mm512_sub_pd(a, b); }
  static JOSTRA_LANE Reg fmadd(Reg a, Reg b, Reg c) { return _mm512_fmadd_pd(a, b, c); }
  // The L x L block whose row i is t[i] becomes its transpose (row j holds
  // lane j of every t[i]): pairs interleaved, then 128-bit lanes twice.
  // All-lanes masked forms, as in max_bits.
  static JOSTRA_LANE void transpose_square(Reg* t) {
    Reg a[L], b[L];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < L; i += 2) {
      a[i] = _mm512_mask_unpacklo_pd(t[i], 0xff, t[i], t[i + 1]);
      a[i + 1] = _mm512_mask_unpackhi_pd(t[i], 0xff, t[i], t[i + 1]);
    }
    // a[0]: 128-bit lane k holds (t0, t1) at column 2k; a[1] the same at
    // 2k + 1. Then b[0]: columns 0 and 4 of rows 0-3, b[4] of rows 4-7.
#pragma GCC unroll 2
    for (std::size_t h = 0; h < 2; ++h) {
      split_lanes(a[h], a[h + 2], b[h], b[h + 2]);
      split_lanes(a[h + 4], a[h + 6], b[h + 4], b[h + 6]);
    }
#pragma GCC unroll 2
    for (std::size_t h = 0; h < 4; h += 2) {
      split_lanes(b[h], b[h + 4], t[h], t[h + 4]);
      split_lanes(b[h + 1], b[h + 5], t[h + 1], t[h + 5]);
    }
  }
  // 128-bit lanes 0 and 2 of x and then of y into even, lanes 1 and 3 into odd.
  static JOSTRA_LANE void split_lanes(Reg x, Reg y, Reg& even, Reg& odd) {
    even = _mm512_mask_shuffle_f64x2(x, 0xff, x, y, 0x88);
    odd = _mm512_mask_shuffle_f64x2(x, 0xff, x, y, 0xdd);
  }
  // Clears the sign bit of every lane.
  static JOSTRA_LANE Reg abs(Reg v) {
    return _mm512_castsi512_pd(
        _mm512_and_si512(_mm512_castpd_si512(v), _mm512_set1_epi64(0x7fffffffffffffffLL)));
  }

  // Absolute values as unsigned bit patterns: for sign-cleared doubles the
  // integer order is the numeric order, and every NaN lies above +inf.
  static JOSTRA_LANE Bits bits_zero() { return _mm512_setzero_si512(); }
  static JOSTRA_LANE Bits abs_bits(Reg v) { return _mm512_castpd_si512(abs(v)); }
  // The all-lanes masked form: the plain intrinsic's undefined pass-through
  // operand draws a false uninitialised-use warning from GCC 12.
  static JOSTRA_LANE Bits max_bits(Bits a, Bits b) { return _mm512_mask_max_epu64(a, 0xff, a, b); }
  static JOSTRA_LANE void spill_bits(std::uint64_t* buf, Bits v) { _mm512_storeu_si512(buf, v); }
  static JOSTRA_LANE Bits broadcast_bits(std::uint64_t v) { return _mm512_set1_epi64(static_cast<long long>(v)); }
  // Bit l set when lane l of a equals lane l of b.
  static JOSTRA_LANE unsigned equal_bits(Bits a, Bits b) { return _mm512_cmpeq_epi64_mask(a, b); }
  static JOSTRA_LANE Bits load_bits(const std::uint64_t* p) { return _mm512_loadu_si512(p); }
  static JOSTRA_LANE Bits add_bits(Bits a, Bits b) { return _mm512_add_epi64(a, b); }
  // 0, 1, …, L−1.
  static JOSTRA_LANE Bits lane_numbers() { return _mm512_setr_epi64(0, 1, 2, 3, 4, 5, 6, 7); }
  // Lane by lane: where v is above m, m takes v and at takes v_at.
  static JOSTRA_LANE void keep_above(Bits& m, Bits& at, Bits v, Bits v_at) {
    const __mmask8 above = _mm512_cmpgt_epu64_mask(v, m);
    m = _mm512_mask_blend_epi64(above, m, v);
    at = _mm512_mask_blend_epi64(above, at, v_at);
  }
  // Every lane set to the largest lane of v.
  static JOSTRA_LANE Bits spread_max_bits(Bits v) {
    // All-lanes masked forms, as in max_bits.
    v = max_bits(v, _mm512_mask_shuffle_i64x2(v, 0xff, v, v, 0x4e));
    v = max_bits(v, _mm512_mask_shuffle_i64x2(v, 0xff, v, v, 0xb1));
    return max_bits(v, _mm512_mask_shuffle_epi32(v, 0xffff, v, static_cast<_MM_PERM_ENUM>(0x4e)));
  }
  // Bit l set when lane l of a is below lane l of b (false for a NaN).
  static JOSTRA_LANE unsigned less(Reg a, Reg b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  // The lanes of v whose bit is set in `hit`, packed in lane order at out,
  // and their count. All L slots of out are written (those past the count
  // with leftovers): out must have room for L values.
  static JOSTRA_LANE std::size_t append_lanes(std::uint64_t* out, unsigned hit, Bits v) {
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi64(static_cast<__mmask8>(hit), v));
    return static_cast<std::size_t>(__builtin_popcount(hit));
  }
};

}  // namespace
}  // namespace jostra::simd::dispatch
