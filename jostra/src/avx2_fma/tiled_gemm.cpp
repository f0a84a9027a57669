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
#include "kernels/lanes_avx2_fma.hpp"
#include "jostra/simd/kernel_checks.hpp"
#include "jostra/simd/kernel_scratch.hpp"
#include "jostra/simd/tiling/gemm_pieces.hpp"

namespace jostra::simd::dispatch::gemm {
namespace {

// The family's f32 lanes with the blocking of its 6 x 2-vector register tile.
struct F32x8 : LanesF32 {
  static constexpr unsigned long MR = 6, NV = 2, KC = 256, MC = 144, NC = 512;
};

// The f64 lanes with the same tile shape.
struct F64x4 : LanesF64 {
  static constexpr unsigned long MR = 6, NV = 2, KC = 384, MC = 144, NC = 256;
};

float* scratch_f32(unsigned long elements) { return kernel_scratch::f32(elements); }
double* scratch_f64(unsigned long elements) { return kernel_scratch::f64(elements); }

#include "gemm/kernel_body.inc"

template <class V>
constexpr unsigned long NR_OF = V::NV * V::L;

}  // namespace

extern constinit const GemmPiecesF32 GEMM_PIECES_AVX2_FMA_F32{
    F32x8::MR, NR_OF<F32x8>, F32x8::L, F32x8::KC, F32x8::MC,
    &pack_panel<F32x8>, &pack_a<F32x8>, &panel_tiles<F32x8>, &unpacked<F32x8>};
extern constinit const GemmPiecesF64 GEMM_PIECES_AVX2_FMA_F64{
    F64x4::MR, NR_OF<F64x4>, F64x4::L, F64x4::KC, F64x4::MC,
    &pack_panel<F64x4>, &pack_a<F64x4>, &panel_tiles<F64x4>, &unpacked<F64x4>};

SimdError dispatch_tiled_gemm_avx2_fma(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                                       std::size_t c_len, std::size_t m, std::size_t n, std::size_t k) {
  return tiled_gemm_body<F32x8>(a, a_len, b, b_len, c, c_len, m, n, k, &scratch_f32);
}

SimdError dispatch_tiled_gemm_avx2_fma(const double* a, std::size_t a_len, const double* b, std::size_t b_len,
                                       double* c, std::size_t c_len, std::size_t m, std::size_t n, std::size_t k) {
  return tiled_gemm_body<F64x4>(a, a_len, b, b_len, c, c_len, m, n, k, &scratch_f64);
}

}  // namespace jostra::simd::dispatch::gemm
