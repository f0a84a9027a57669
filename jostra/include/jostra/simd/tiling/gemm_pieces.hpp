// The pieces of one family's blocked matrix product, for a driver that does
// the blocking, the packing order and the split over threads itself
// (tiling/blocked_gemm.hpp). The records `GemmPiecesF32` / `GemmPiecesF64`
// are part of the kernel contract (kernel_types.hpp, where their fields are
// described); this header adds the portable family's pieces.
#pragma once

#include <cstddef>

#include "jostra/simd/kernel_types.hpp"

namespace jostra::simd {

// The portable family's pieces (register tiles of fused multiply-adds in
// plain C++), used when the processor has no vector family.
const GemmPiecesF32& portable_gemm_pieces_f32() noexcept;
const GemmPiecesF64& portable_gemm_pieces_f64() noexcept;

}  // namespace jostra::simd
