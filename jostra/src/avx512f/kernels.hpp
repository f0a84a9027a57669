// The AVX-512F kernels: entry points defined in this folder's translation
// units, compiled with -mavx512f (and the AVX2, FMA and F16C flags every
// AVX-512F processor has). Only kernel_table.cpp takes their addresses; they
// may be called only on a processor with AVX-512F.
#pragma once

#include <cstddef>

#include "jostra/simd/error.hpp"
#include "jostra/simd/tiling/gemm_pieces.hpp"

namespace jostra::simd::dispatch::gemm {

// C (m x n) += A (m x k) * B (k x n), dense row-major; LengthMismatch before
// anything is touched when a slice is short or an extent product overflows.
SimdError dispatch_tiled_gemm_avx512f(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                                      std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);
SimdError dispatch_tiled_gemm_avx512f(const double* a, std::size_t a_len, const double* b, std::size_t b_len,
                                      double* c, std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);

// The blocked product's pieces of this family (tiling/gemm_pieces.hpp).
extern const GemmPiecesF32 GEMM_PIECES_AVX512F_F32;
extern const GemmPiecesF64 GEMM_PIECES_AVX512F_F64;

}  // namespace jostra::simd::dispatch::gemm
