// The kernel tables: one table of entry points per instruction-set family.
//
// Callers never name a kernel function. They take the table the selection
// rule picks (`active_kernels()`), read the row of their operation and call
// it; a null table (portable processor) sends them to their own portable
// loop, exactly as a kernel's error code sends them to their redo loop. Every
// family fills every row. A new operation therefore adds a row here and one
// entry per family in src/kernel_table.cpp; no caller grows a branch per
// instruction set.
//
// The rows are plain function pointers with raw pointers and sizes in and an
// error byte or a value out: no templates, no std::expected, nothing inline
// that an AVX translation unit and baseline code could both instantiate.
// Every row is reachable only through the table of a family the processor
// has, so no AVX instruction can run on a processor without it. The types
// the rows use (error byte, operation enums, result records, GEMM pieces)
// are the kernel contract of kernel_types.hpp, the one project header a
// kernel unit sees; this header, with the feature cache and the selection
// rule, is for baseline code only.
#pragma once

#ifdef JOSTRA_KERNEL_UNIT
#error "baseline-only header in a kernel unit: include jostra/simd/kernel_types.hpp"
#endif

#include <cstddef>
#include <cstdint>
#include <optional>

#include "jostra/simd/cpu_features.hpp"
#include "jostra/simd/kernel_types.hpp"
#include "jostra/simd/tiling/gemm_pieces.hpp"

namespace jostra::simd {

enum class Isa : std::uint8_t { Portable, Avx2Fma, Avx512f };

// Entry points of one kernel family. Every kernel that can fail checks its
// extents before it reads or writes an element and answers an error code
// instead; sums and absolute-value reductions cannot fail.
struct KernelTable {
  Isa isa;

  // out[i] = a[i] op b[i] for i < a_len (a is the left operand).
  SimdError (*elementwise_binary_f32)(BinaryOp op, const float* a, std::size_t a_len, const float* b,
                                      std::size_t b_len, float* out, std::size_t out_len);

  // out[r*out_stride + j] = a[r*a_stride + j] op b[r*b_stride + j*b_step]
  // for r < rows, j < cols, b_step 0 (b one element per line: a broadcast
  // column) or 1; a stride of 0 repeats a line (a broadcast row). Extents
  // as check_elementwise_rows_extents; LengthMismatch when they do not fit.
  SimdError (*elementwise_rows_f32)(BinaryOp op, const float* a, std::size_t a_len, const float* b,
                                    std::size_t b_len, float* out, std::size_t out_len, std::size_t rows,
                                    std::size_t cols, std::size_t a_stride, std::size_t b_stride,
                                    std::size_t b_step, std::size_t out_stride);

  // Sum of a[i]*b[i]; LengthMismatch when the lengths differ.
  DotResultF32 (*dot_f32)(const float* a, std::size_t a_len, const float* b, std::size_t b_len);
  DotResultF64 (*dot_f64)(const double* a, std::size_t a_len, const double* b, std::size_t b_len);
  // out[r] = the dot product of row r (a + r*lda, len values) with x for
  // r < rows, each bit for bit what dot_f32 / dot_f64 answers for that row,
  // several rows to each load of x.
  void (*dot_rows_f32)(const float* a, std::size_t lda, std::size_t rows, const float* x, std::size_t len,
                       float* out);
  void (*dot_rows_f64)(const double* a, std::size_t lda, std::size_t rows, const double* x, std::size_t len,
                       double* out);

  // Sum of x (+0.0 when empty).
  float (*sum_f32)(const float* x, std::size_t len);
  // Sum of |x[i]|, and the largest |x[i]|.
  double (*abs_sum_f64)(const double* x, std::size_t len);
  double (*abs_max_f64)(const double* x, std::size_t len);
  // The index of the first x[i] whose magnitude abs_max_f64 returns (the
  // order of sign-cleared bit patterns); 0 when len = 0.
  std::size_t (*abs_max_index_f64)(const double* x, std::size_t len);
  // The indices i < len, ascending, where !(m[i] < value[i]) or col[i] is p
  // or q, written to out (room for len); returns their count: the rows
  // whose best entry (value[i] in column col[i]) a change of magnitude m[i]
  // in columns p and q may have displaced. Slots of out past the count but
  // within len may be overwritten (a family appends a vector at a time).
  std::size_t (*displaced_rows_f64)(const double* m, const double* value, const std::uint64_t* col,
                                    std::size_t len, std::uint64_t p, std::uint64_t q, std::uint64_t* out);

  // out[i] = fma(x[i], alpha, out[i]).
  SimdError (*axpy_f32)(const float* x, std::size_t x_len, float* out, std::size_t out_len, float alpha);
  SimdError (*axpy_f64)(const double* x, std::size_t x_len, double* out, std::size_t out_len, double alpha);

  // out[r*stride + j] = fma(x[j], alphas[r], out[r*stride + j]).
  SimdError (*axpy_rows_f32)(const float* alphas, std::size_t alphas_len, const float* x, std::size_t x_len,
                             float* out, std::size_t out_len, std::size_t stride, std::size_t rows,
                             std::size_t cols);
  SimdError (*axpy_rows_f64)(const double* alphas, std::size_t alphas_len, const double* x, std::size_t x_len,
                             double* out, std::size_t out_len, std::size_t stride, std::size_t rows,
                             std::size_t cols);

  // out[r*stride + j] receives fma(x[q*x_stride + j], alphas[q*rows + r], .) for
  // every q < batch in order; a batch larger than the kernel folds is refused
  // with LengthMismatch before anything is touched.
  AxpyRowsBatchKernel<float>* axpy_rows_batch_f32;
  AxpyRowsBatchKernel<double>* axpy_rows_batch_f64;
  // The same fold with up to AXPY_ROWS_FOLD_KERNEL_TERMS terms a call.
  AxpyRowsBatchKernel<float>* axpy_rows_fold_f32;
  AxpyRowsBatchKernel<double>* axpy_rows_fold_f64;

  // y += A*x and y += A^T*x for a row-major A (rows x cols, row stride lda).
  SimdError (*gemv_strided_f64)(const double* a, std::size_t a_len, const double* x, std::size_t x_len,
                                double* y, std::size_t y_len, std::size_t rows, std::size_t cols,
                                std::size_t lda);
  SimdError (*gemv_transpose_strided_f64)(const double* a, std::size_t a_len, const double* x,
                                          std::size_t x_len, double* y, std::size_t y_len, std::size_t rows,
                                          std::size_t cols, std::size_t lda);

  // Plane rotation of two disjoint runs of len elements, elementwise:
  // x <- c*x - s*y, y <- y*c + x*s, each product and the difference (sum)
  // rounded separately, so every family matches the portable loop bit for bit.
  void (*rotate_rows_f64)(double* x, double* y, std::size_t len, double c, double s);
  // The same rotation, with where each new run first takes its largest
  // magnitude, as abs_max_index_f64 would answer on it: first[0] for x,
  // first[1] for y.
  void (*rotate_rows_max_index_f64)(double* x, double* y, std::size_t len, double c, double s,
                                    std::uint64_t* first);

  // A chain of such rotations: rotation k (k < count) of rows first + k*stride
  // and first + (k+1)*stride (width elements each) with c[k], s[k], in order;
  // the same bits as rotate_rows_f64 applied to each pair in turn.
  void (*rotate_chain_f64)(double* first, std::ptrdiff_t stride, std::size_t width, const double* c,
                           const double* s, std::size_t count);
  // A list of such rotations of the rows base + p*stride and base + q*stride
  // (width elements each, p ≠ q), in order: the same bits as
  // rotate_rows_f64 applied to each pair in turn.
  void (*rotate_pairs_f64)(double* base, std::size_t stride, std::size_t width, const PlaneRotation* r,
                           std::size_t count);
  // A 2- or 3-entry reflector I - tau v vᵀ from the left on `rows` rows
  // (stride apart) of len columns, column by column: w = ((0 + v0*a0) +
  // v1*a1) + v2*a2, w = w*tau, ai = ai - vi*w, each product and sum rounded
  // separately, so every family matches the portable loop bit for bit.
  void (*reflect_rows_f64)(double* m, std::size_t stride, std::size_t rows, std::size_t len, double v0, double v1,
                           double v2, double tau);

  // acc[c] = acc[c] + a[i*stride + c]^2 for rows i = 0 .. rows-1 in order,
  // c < cols (stride >= cols): column sums of squares, product and sum each
  // rounded, the same bits on every family.
  void (*add_column_squares_f64)(const double* a, std::size_t rows, std::size_t cols, std::size_t stride,
                                 double* acc);

  // dst[c*ldd + r] = src[r*lds + c] for r < rows, c < cols (row strides lds,
  // ldd at least cols, rows), times scale[c] when scale is not null (one
  // rounded product): a copy, so every family gives the same bits. Nothing
  // outside the two rectangles is read or written.
  void (*transpose_f64)(const double* src, std::size_t lds, std::size_t rows, std::size_t cols, double* dst,
                        std::size_t ldd, const double* scale);

  // y[j] = fma(alpha, x[j], y[j]) for j < len, returning the largest |y[j]|
  // written (+0.0 when len = 0): an elimination step that hands the next
  // pivot search its row maximum.
  double (*axpy_amax_f64)(const double* x, double* y, std::size_t len, double alpha);
  // For r < count, the row at first + r * stride (first: its entry in the
  // pivot column): entries 0 and `swap` exchanged (swap = 0: none), then
  // entry 0 becomes l = entry 0 / d and the `len` entries after it the
  // axpy_amax_f64 update with alpha = 0.0 - l and x, whose maximum goes to
  // amax[r]. One call per elimination step and block of rows.
  void (*eliminate_rows_amax_f64)(const double* x, double* first, std::size_t stride, std::size_t count,
                                  std::size_t len, std::size_t swap, double d, double* amax);

  // C (m x n) += A (m x k) * B (k x n), all row-major.
  SimdError (*tiled_gemm_f32)(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                              std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);
  SimdError (*tiled_gemm_f64)(const double* a, std::size_t a_len, const double* b, std::size_t b_len,
                              double* c, std::size_t c_len, std::size_t m, std::size_t n, std::size_t k);

  // The same product in pieces, for the threaded blocked driver.
  const GemmPiecesF32* gemm_pieces_f32;
  const GemmPiecesF64* gemm_pieces_f64;
};

// ---------------------------------------------------------------- selection

// The selection rule: AVX-512F when the processor has it, else AVX2+FMA when
// it has both, else portable. AVX2 without FMA is portable.
constexpr Isa select_isa(CpuFeatures features) noexcept {
  if (features.avx512f) return Isa::Avx512f;
  if (features.avx2 && features.fma) return Isa::Avx2Fma;
  return Isa::Portable;
}

// The family the rule picks on this processor, lowered by a test override
// (never raised above what the processor has).
Isa active_isa() noexcept;

// The table of a family; null for Isa::Portable.
const KernelTable* kernel_table(Isa isa) noexcept;

// The table of active_isa(); null when portable code runs. Every kernel call
// of the callers asks for it, so after the processor's features are known
// the answer is one relaxed load of a remembered table.
const KernelTable* active_kernels() noexcept;

// The blocked product's pieces of active_kernels()' family, the portable
// family's when it has none.
const GemmPiecesF32& active_gemm_pieces_f32() noexcept;
const GemmPiecesF64& active_gemm_pieces_f64() noexcept;

// Test switch: caps the family active_isa() answers (nullopt removes the
// cap). Lets one processor run the portable and the AVX2 paths next to its
// own; a cap above the processor's features has no effect. Set it while no
// other thread is calling kernels: it forgets the remembered table, and a
// racing caller could remember the old one again.
void set_isa_cap_for_testing(std::optional<Isa> cap) noexcept;

}  // namespace jostra::simd
