// Entry points of the tiled matrix product, C (m x n) += A (m x k) * B (k x n)
// on dense row-major slices, and the pieces records of the threaded blocked
// product (tiling/gemm_pieces.hpp), each in an AVX-512F and an AVX2+FMA
// variant.
//
// Declarations only, so that the baseline kernel tables can store the
// addresses. The definitions are stamped by gemm/definitions.inc in
// src/avx512f/tiled_gemm.cpp and src/avx2_fma/tiled_gemm.cpp, compiled with
// their family's flags; reachable only through the table the selection rule
// picks. A kernel answers LengthMismatch before anything is touched when a
// slice is short or an extent product overflows.
#pragma once

#include <cstddef>

#include "jostra/simd/kernel_types.hpp"

// Declares one kernel under both family suffixes.
#define JOSTRA_BOTH_FAMILIES(ret, name, params) \
  ret name##_avx512f params;                    \
  ret name##_avx2_fma params;

namespace jostra::simd::dispatch::gemm {

JOSTRA_BOTH_FAMILIES(SimdError, dispatch_tiled_gemm,
                     (const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                      std::size_t c_len, std::size_t m, std::size_t n, std::size_t k))
JOSTRA_BOTH_FAMILIES(SimdError, dispatch_tiled_gemm,
                     (const double* a, std::size_t a_len, const double* b, std::size_t b_len, double* c,
                      std::size_t c_len, std::size_t m, std::size_t n, std::size_t k))

extern const GemmPiecesF32 GEMM_PIECES_AVX512F_F32;
extern const GemmPiecesF64 GEMM_PIECES_AVX512F_F64;
extern const GemmPiecesF32 GEMM_PIECES_AVX2_FMA_F32;
extern const GemmPiecesF64 GEMM_PIECES_AVX2_FMA_F64;

}  // namespace jostra::simd::dispatch::gemm

#undef JOSTRA_BOTH_FAMILIES
