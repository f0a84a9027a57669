// AVX2+FMA tiled GEMM kernels for f32 and f64.
//
// Register tile: 6 rows by 2 vectors (f32: 6 x 16, f64: 6 x 8), 12 ymm
// accumulators, 2 for B's row and one broadcast of A: 15 of the 16
// registers (one-vector tiles take up to 12 rows). Blocks: k by 256 (f32)
// or 384 (f64), so that one packed B panel (16 or 24 KiB) stays in the
// level-1 cache (so no rows of B are prefetched); columns by 512 (f32) or
// 256 (f64); rows by 144. Column tails run under vmaskmov masks: disabled
// lanes read as zero and touch no memory.
#include <immintrin.h>

#include <cstddef>

#include "dispatch/vector_kernels.hpp"
#include "kernels/lanes_avx2_fma.hpp"
#include "jostra/simd/kernel_checks.hpp"
#include "jostra/simd/kernel_scratch.hpp"
#include "jostra/simd/kernel_types.hpp"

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

#include "gemm/kernel_body.inc"

// The register tiles the family's entries are stamped on.
using GemmF32 = F32x8;
using GemmF64 = F64x4;

}  // namespace
}  // namespace jostra::simd::dispatch::gemm

#define JOSTRA_FAMILY(name) name##_avx2_fma
#define JOSTRA_GEMM_PIECES(type) GEMM_PIECES_AVX2_FMA_##type
#include "gemm/definitions.inc"
