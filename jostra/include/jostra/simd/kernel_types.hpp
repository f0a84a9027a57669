// The kernel contract as types: everything a per-ISA kernel translation unit
// may see of the rest of the project.
//
// A kernel unit is compiled with its family's ISA flags, and any inline or
// template function it instantiates is emitted there as a mergeable copy the
// linker may keep for baseline callers too (a SIGILL on an older processor).
// So this header holds types and constants only: the error byte, the
// operation enums, the result records, the GEMM pieces record, the lane
// counts. No standard container, no inline or constexpr function, no include
// beyond the fixed-width integer types. Kernel units include this header,
// kernel_checks.hpp and kernel_scratch.hpp (out-of-line baseline functions),
// never kernel_table.hpp, cpu_features.hpp or error.hpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jostra::simd {

// ---------------------------------------------------------------- error byte

// SimdError: the one-byte answer of a SIMD kernel or extent check.
//
// Kernels never unwind and never report through exceptions: they check the
// extents they are given, answer a code when something does not fit, and have
// written nothing in that case. 255 means success; the caller treats every
// other code as "redo this operation with portable code".
enum class SimdError : std::uint8_t {
  // Two operand lengths differ, an extent does not fit its slice, a stride is
  // smaller than the row length, or an extent product overflows.
  LengthMismatch = 0,
  // The output slice is shorter than the input length.
  OutputTooShort = 3,
  // The kernel or check ran to completion.
  Success = 255,
};

// ---------------------------------------------------------------- operations

enum class BinaryOp : std::uint8_t { Add, Sub, Mul, Div };

// The result of a dot kernel: on success `failed` is 0 and `value` holds the
// dot product; on failure `failed` is 1 and `code` says why.
struct DotResultF32 {
  std::uint8_t failed;
  SimdError code;
  float value;
};
struct DotResultF64 {
  std::uint8_t failed;
  SimdError code;
  double value;
};

// A plane rotation of rows p and q of a row block: row p <- c·p − s·q, row
// q <- q·c + p·s (rotate_pairs_f64).
struct PlaneRotation {
  std::uint64_t p;
  std::uint64_t q;
  double c;
  double s;
};

// The batched row-update kernels fold at most this many terms per call; the
// callers hand larger batches over in groups (see the `Scalar` contract).
constexpr std::size_t AXPY_ROWS_BATCH_KERNEL_TERMS = 4;
// The folding row-update kernels (axpy_rows_fold) take up to this many terms
// per call, in passes of eight over each row, for callers that fold long
// runs of terms (the one-row product).
constexpr std::size_t AXPY_ROWS_FOLD_KERNEL_TERMS = 32;

// The one signature of the batched and the folding row updates (their
// contract is the kernel table's).
template <class T>
using AxpyRowsBatchKernel = SimdError(const T* alphas, std::size_t alphas_len, const T* x, std::size_t x_len, T* out,
                                      std::size_t out_len, std::size_t stride, std::size_t x_stride, std::size_t rows,
                                      std::size_t batch, std::size_t cols);

// ---------------------------------------------------------------- lane counts

// Bytes of one vector register of a family; its lane count for an element
// type is this over the element's size (AVX-512F: 16 f32 or 8 f64 lanes,
// AVX2+FMA: 8 or 4).
constexpr std::size_t AVX512F_VECTOR_BYTES = 64;
constexpr std::size_t AVX2_FMA_VECTOR_BYTES = 32;

// ---------------------------------------------------------------- GEMM pieces

// The in-place rules every product driver shares, the single-thread kernel
// and the threaded blocked product alike: a B of at most
// GEMM_INPLACE_B_BYTES fits the level-1 cache and is read where it lies; a
// B no wider than one packed panel (its rows already back to back) is read
// in place up to GEMM_INPLACE_PANEL_BYTES, which stay in a core's level-2
// cache. Measurements at tiling/blocked_gemm.cpp and gemm/kernel_body.inc.
constexpr std::size_t GEMM_INPLACE_B_BYTES = 32768;
constexpr std::size_t GEMM_INPLACE_PANEL_BYTES = std::size_t{1} << 20;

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
  // of a panel whose row p starts at panel + p * nr; width <= nr. fresh: C's
  // old values are neither read nor needed, every chain starts from +0.0
  // (C := A block * panel, the bits a cleared C would give). ahead: null,
  // or ahead_len elements the driver reads next (its next panel), which the
  // tiles ask the level-2 cache for while they run; a hint that reads
  // nothing into the result.
  void (*tiles)(const float* apack, std::size_t mc, std::size_t kc, const float* panel, std::size_t width, float* c,
                std::size_t ldc, bool fresh, const float* ahead, std::size_t ahead_len);
  // C (m x n, ldc) += A (m x k, lda) * B (k x n, ldb), operands read in
  // place; fresh as for tiles (C := A * B, C not read).
  void (*unpacked)(const float* a, std::size_t lda, const float* b, std::size_t ldb, float* c, std::size_t ldc,
                   std::size_t m, std::size_t n, std::size_t k, bool fresh);
};

struct GemmPiecesF64 {
  std::size_t mr, nr, lanes, kc, mc;
  void (*pack_b)(const double* b, std::size_t ldb, std::size_t kc, std::size_t width, double* panel);
  void (*pack_a)(const double* a, std::size_t lda, std::size_t mc, std::size_t kc, double* dst);
  // pack_a storing 0.0 - v for every value v (exact; both zeros become
  // +0.0): C -= A B as C += (-A) B with no negated copy of A.
  void (*pack_a_minus)(const double* a, std::size_t lda, std::size_t mc, std::size_t kc, double* dst);
  void (*tiles)(const double* apack, std::size_t mc, std::size_t kc, const double* panel, std::size_t width,
                double* c, std::size_t ldc, bool fresh, const double* ahead, std::size_t ahead_len);
  void (*unpacked)(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c, std::size_t ldc,
                   std::size_t m, std::size_t n, std::size_t k, bool fresh);
};

}  // namespace jostra::simd
