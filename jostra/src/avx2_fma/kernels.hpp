// The AVX2+FMA kernels: entry points defined in this folder's translation
// units, compiled with -mavx2 -mfma. Only kernel_table.cpp takes their addresses; they
// may be called only on a processor with AVX2 and FMA.
#pragma once

#include <cstddef>

#include "jostra/simd/error.hpp"
#include "jostra/simd/tiling/gemm_pieces.hpp"

namespace jostra::simd::dispatch::gemm {

// C (m x n) += A (m x k) * B (k x n), dense row-major; LengthMismatch before
// anything is touched when a slice is short or an extent product overflows.
SimdError dispatch_tiled_gemm_avx2_fma(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                                      std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);
SimdError dispatch_tiled_gemm_avx2_fma(const double* a, std::size_t a_len, const double* b, std::size_t b_len,
                                      double* c, std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);

// The blocked product's pieces of this family (tiling/gemm_pieces.hpp).
extern const GemmPiecesF32 GEMM_PIECES_AVX2_FMA_F32;
extern const GemmPiecesF64 GEMM_PIECES_AVX2_FMA_F64;

}  // namespace jostra::simd::dispatch::gemm
