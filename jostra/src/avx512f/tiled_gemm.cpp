// AVX-512F tiled GEMM kernels for f32 and f64.
//
// Register tile: 6 rows by 4 vectors (f32: 6 x 64, f64: 6 x 32), 24 zmm
// accumulators, 4 for B's row and one broadcast of A (tiles of one or two
// vectors take up to 12 rows). Blocks: k by 384, columns by 512 (f32) or
// 256 (f64), rows by 144; the values were measured on an AVX-512 server core. Column tails run under mask registers: disabled lanes
// read as zero and touch no memory. A packed B panel (kc x 64 f32 or 32 f64,
// 96 KiB) is larger than the level-1 cache; the hardware prefetcher brings
// its rows from level 2 in time (kernel_body.inc says what asking for them
// in software cost).
#include <immintrin.h>

#include <cstddef>

#include "dispatch/vector_kernels.hpp"
#include "kernels/lanes_avx512f.hpp"
#include "jostra/simd/kernel_checks.hpp"
#include "jostra/simd/kernel_scratch.hpp"
#include "jostra/simd/kernel_types.hpp"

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

#include "gemm/kernel_body.inc"

// The register tiles the family's entries are stamped on.
using GemmF32 = F32x16;
using GemmF64 = F64x8;

}  // namespace
}  // namespace jostra::simd::dispatch::gemm

#define JOSTRA_FAMILY(name) name##_avx512f
#define JOSTRA_GEMM_PIECES(type) GEMM_PIECES_AVX512F_##type
#include "gemm/definitions.inc"
