// The strided matrix-vector products of the Householder reductions (the
// bidiagonal reductions, Hessenberg and column-pivoted QR panels), y += A x
// and y += A^T x for a row-major A with row stride lda, through the kernel
// table's rows or the portable loops when the processor has no kernel.
//
// The one idea: one product replaces a dot product per row (or an AXPY per
// row), so a whole trailing block is updated in two kernel calls.
#pragma once

#include <cstddef>
#include <span>

namespace sorn_ops::application::linalg::common::matvec {

// The operands of y += A x (plain) or y += A^T x (transposed) for a
// row-major A of rows x cols with row stride lda.
struct Gemv {
  const double* a;
  std::size_t a_len;
  const double* x;
  std::size_t x_len;
  double* y;
  std::size_t y_len;
  std::size_t rows;
  std::size_t cols;
  std::size_t lda;
};

// y[i] += sum_j A[i, j] x[j]. Extents that do not fit are a fatal internal error.
void gemv_plain(const Gemv& g);
// y[j] += sum_i A[i, j] x[i]. Extents that do not fit are a fatal internal error.
void gemv_transposed(const Gemv& g);

// The same two products, split into pieces of y on the executor once A has
// at least SPLIT_MIN_ENTRIES entries: each element of y is one chain
// whichever piece computes it, so the split cannot change a bit. Smaller
// products stay on the caller, where waking the workers would cost more
// than the memory-bound product gains.
inline constexpr std::size_t SPLIT_MIN_ENTRIES = std::size_t{1} << 17;
void gemv_plain_split(const Gemv& g);
void gemv_transposed_split(const Gemv& g);

// Row r of `out` (row stride `stride`, `cols` entries) += alphas[r] x, for
// r < rows: the row-batched AXPY that follows either product, split into
// pieces of rows on the executor by the same rule. Each entry is one fused
// multiply-add whichever piece takes it.
void axpy_rows_split(std::span<const double> alphas, std::span<const double> x, std::span<double> out,
                     std::size_t stride, std::size_t rows, std::size_t cols);

// out[j] += sum_q alphas[q] x[q * x_stride + j] for j < len, folded in q
// order with one fused multiply-add per term, split into pieces of out by
// the same rule: the bits of `count` AXPY calls in a row.
void fold_split(const double* x, std::size_t x_stride, const double* alphas, std::size_t count, double* out,
                std::size_t len);

// out[p] = the dot product of a + p * stride with b, both of len entries,
// for p < count, the products shared out whole by the same rule.
void dots_split(const double* a, std::size_t stride, const double* b, std::size_t len, std::size_t count,
                double* out);

}  // namespace sorn_ops::application::linalg::common::matvec
