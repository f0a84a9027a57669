// Portable dense matrix product C += A * B for row-major f32/f64 slices.
//
// The one idea: every element of C is computed by the same chain, whatever
// path, tile or packing computes it:
//     acc = C[i,j]; for p = 0..k-1: acc = fma(A[i,p], B[p,j], acc); C[i,j] = acc
// The register tiles (up to 3 rows x NR columns), the remainder column
// groups and the packing of B panels into an aligned buffer change only the
// memory traffic, so the result is the same bit for bit on every path.
//
// Problems of at least 16 x 16 results with k >= 32 take the tiled path;
// smaller ones the 1 x W small path. B is packed only when it occupies at
// least 512 KiB.
#pragma once

#include <cstddef>

#include "jostra/simd/checks.hpp"
#include "jostra/simd/error.hpp"

namespace jostra::simd::tiling {

// C (m x n) += A (m x k) * B (k x n). Runs check_tiled_gemm_dimensions first;
// on LengthMismatch C is untouched. Elements beyond m*k, k*n and m*n are
// neither read nor written.
SimdError tiled_gemm_portable(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                              std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);
SimdError tiled_gemm_portable(const double* a, std::size_t a_len, const double* b, std::size_t b_len, double* c,
                              std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);

// ---------------------------------------------------------------- path control
// The path and packing decisions, exposed so that every combination can be
// shown to give the same bits.

enum class GemmPath { Tiled, Small };
enum class GemmPacking { ByThreshold, Packed, Unpacked };

GemmPath choose_gemm_path(std::size_t m, std::size_t n, std::size_t k) noexcept;

// The packing rule of each path (an overflowing size counts as large).
template <class T>
bool tiled_path_packs(std::size_t n, std::size_t k) noexcept;
template <class T>
bool small_path_packs(std::size_t m, std::size_t n, std::size_t k) noexcept;

// Runs one path on extents the caller has already checked.
void gemm_portable_path(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k,
                        GemmPath path, GemmPacking packing);
void gemm_portable_path(const double* a, const double* b, double* c, std::size_t m, std::size_t n, std::size_t k,
                        GemmPath path, GemmPacking packing);

}  // namespace jostra::simd::tiling
