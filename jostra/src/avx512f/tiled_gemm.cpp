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
#include "kernels/lanes_avx512f.hpp"
#include "jostra/simd/kernel_checks.hpp"
#include "jostra/simd/kernel_scratch.hpp"
#include "jostra/simd/tiling/gemm_pieces.hpp"

namespace jostra::simd::dispatch::gemm {
namespace {

// The family's f32 lanes with the blocking of its 6 x 4-vector register tile.
struct F32x16 : LanesF32 {
  static constexpr unsigned long MR = 6, NV = 4, KC = 384, MC = 144, NC = 512;
};

// The f64 lanes with the same tile shape.
struct F64x8 : LanesF64 {
  static constexpr unsigned long MR = 6, NV = 4, KC = 384, MC = 144, NC = 256;
};

float* scratch_f32(unsigned long elements) { return kernel_scratch::f32(elements); }
double* scratch_f64(unsigned long elements) { return kernel_scratch::f64(elements); }

#include "gemm/kernel_body.inc"

template <class V>
constexpr unsigned long NR_OF = V::NV * V::L;

}  // namespace

extern constinit const GemmPiecesF32 GEMM_PIECES_AVX512F_F32{
    F32x16::MR, NR_OF<F32x16>, F32x16::L, F32x16::KC, F32x16::MC,
    &pack_panel<F32x16>, &pack_a<F32x16>, &panel_tiles<F32x16>, &unpacked<F32x16>};
extern constinit const GemmPiecesF64 GEMM_PIECES_AVX512F_F64{
    F64x8::MR, NR_OF<F64x8>, F64x8::L, F64x8::KC, F64x8::MC,
    &pack_panel<F64x8>, &pack_a<F64x8>, &panel_tiles<F64x8>, &unpacked<F64x8>};

SimdError dispatch_tiled_gemm_avx512f(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                                      std::size_t c_len, std::size_t m, std::size_t n, std::size_t k) {
  return tiled_gemm_body<F32x16>(a, a_len, b, b_len, c, c_len, m, n, k, &scratch_f32);
}

SimdError dispatch_tiled_gemm_avx512f(const double* a, std::size_t a_len, const double* b, std::size_t b_len,
                                      double* c, std::size_t c_len, std::size_t m, std::size_t n, std::size_t k) {
  return tiled_gemm_body<F64x8>(a, a_len, b, b_len, c, c_len, m, n, k, &scratch_f64);
}

}  // namespace jostra::simd::dispatch::gemm
