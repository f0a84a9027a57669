// The pieces of one family's blocked matrix product, for a driver that does
// the blocking, the packing order and the split over threads itself
// (tiling/blocked_gemm.hpp).
//
// A family contributes only what depends on its registers: its tile and
// block sizes, how it lays out a packed B panel and a packed A block, the
// register tiles that run over one A block against one B panel, and its
// unpacked path for products too small to pack. Every piece keeps the
// numerical contract of the tiled product: an element of C is loaded, gets
// fused multiply-adds for the p values of the call in ascending order, and
// is stored, so a driver that calls the pieces for ascending k blocks keeps
// every element one chain from C's value. Strides are in elements, rows
// row-major; plain function pointers, as in the kernel tables.
#pragma once

#include <cstddef>

namespace jostra::simd {

struct GemmPiecesF32 {
  std::size_t mr;     // rows of a register tile
  std::size_t nr;     // columns of a packed B panel
  std::size_t lanes;  // columns of one vector: the finest column split that keeps whole vectors
  std::size_t kc;     // k block: one B panel of kc x nr stays in the level-1 cache
  std::size_t mc;     // row block: one packed A block of mc x kc stays in the level-2 cache
  // Panel of B (kc rows, `width` <= nr columns, row stride ldb) into
  // panel[p * nr + t]; columns width .. nr-1 are set to zero.
  void (*pack_b)(const float* b, std::size_t ldb, std::size_t kc, std::size_t width, float* panel);
  // A block (mc rows, kc columns, row stride lda) into dst[r * kc + p].
  void (*pack_a)(const float* a, std::size_t lda, std::size_t mc, std::size_t kc, float* dst);
  // C (mc x width, row stride ldc) += packed A block * columns 0 .. width-1
  // of a panel whose row p starts at panel + p * nr; width <= nr.
  void (*tiles)(const float* apack, std::size_t mc, std::size_t kc, const float* panel, std::size_t width, float* c,
                std::size_t ldc);
  // C (m x n, ldc) += A (m x k, lda) * B (k x n, ldb), operands read in place.
  void (*unpacked)(const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc,
                   std::size_t m, std::size_t n, std::size_t k);
};

struct GemmPiecesF64 {
  std::size_t mr, nr, lanes, kc, mc;
  void (*pack_b)(const double* b, std::size_t ldb, std::size_t kc, std::size_t width, double* panel);
  void (*pack_a)(const double* a, std::size_t lda, std::size_t mc, std::size_t kc, double* dst);
  void (*tiles)(const double* apack, std::size_t mc, std::size_t kc, const double* panel, std::size_t width,
                double* c, std::size_t ldc);
  void (*unpacked)(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c, std::size_t ldc,
                   std::size_t m, std::size_t n, std::size_t k);
};

// The portable family's pieces (register tiles of fused multiply-adds in
// plain C++), used when the processor has no vector family.
const GemmPiecesF32& portable_gemm_pieces_f32() noexcept;
const GemmPiecesF64& portable_gemm_pieces_f64() noexcept;

}  // namespace jostra::simd
