// Portable and redo loops of the `Scalar` contract.
//
// These loops fix the order of operations and the placement of fused
// multiply-adds, so their results are reproducible bit for bit on every
// processor (they are compiled with -ffp-contract=off; every fma is an
// explicit std::fma). The "portable" loops are what runs without a SIMD
// kernel; the "plain" loops are the safety net after a kernel error.
// Operands are assumed checked by the contract unless a function says it
// checks them itself.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>

#include "jostra/simd/checks.hpp"
#include "jostra/simd/dispatch.hpp"
#include "jostra/simd/error.hpp"
#include "sorn_ops/domain/scalar/contract.hpp"

namespace sorn_ops::domain::scalar::fallback {

using jostra::simd::BinaryOp;
using jostra::simd::SimdError;

// ---------------------------------------------------------------- elementwise (f32)

// Runs the kernels' own length checks (an error sends the caller to the
// plain loop), then out[i] = a[i] op b[i].
SimdError elementwise_portable(BinaryOp op, std::span<const float> a, std::span<const float> b,
                               std::span<float> out);
void elementwise_plain(BinaryOp op, std::span<const float> a, std::span<const float> b, std::span<float> out);
// The portable row-by-row map over extents the caller has checked
// (check_elementwise_rows_extents): every line in four-lane vectors with a
// as the first operand, b's element broadcast to the lanes when b_step is 0.
void elementwise_rows(BinaryOp op, const float* a, const float* b, float* out, const ElementwiseRows& lines);

// ---------------------------------------------------------------- dot

// Four accumulators of L lanes (L = 4 for f32, 2 for f64) over blocks of 4L,
// started with plain products and continued with fma; lanes combined as
// ((V0 + V1) + V2) + V3; remaining groups of L folded with fma (plain
// products when no block came first); lanes added left to right; a tail of
// n mod L elements as fma(a, b, +0.0) in its own zero-padded vector, added
// last. Runs check_lengths_equal first (error: caller redoes).
template <ScalarElement T>
std::expected<T, SimdError> dot_portable(std::span<const T> a, std::span<const T> b);
// s = +0.0; s = s + a[i]*b[i] (separately rounded) in index order.
template <ScalarElement T>
T dot_plain(std::span<const T> a, std::span<const T> b);

// ---------------------------------------------------------------- axpy

// out[i] = fma(x[i], alpha, out[i]).
template <ScalarElement T>
void axpy_portable(std::span<const T> x, std::span<T> out, T alpha);
// out[i] = x[i]*alpha + out[i], separately rounded.
template <ScalarElement T>
void axpy_plain(std::span<const T> x, std::span<T> out, T alpha);

// ---------------------------------------------------------------- row updates

// Whether rows x cols at `stride` fit the slices (rows, cols >= 1, no
// overflow, stride >= cols, alphas_len >= rows, x_len >= cols,
// out_len >= (rows-1)*stride + cols).
bool axpy_rows_extents_fit(std::size_t alphas_len, std::size_t x_len, std::size_t out_len, std::size_t stride,
                           std::size_t rows, std::size_t cols) noexcept;

// Validates the extents (nothing written when they do not fit), then row by
// row, column by column: out[r*stride + j] = fma(x[j], alphas[r], .).
template <ScalarElement T>
void axpy_rows_portable(std::span<const T> alphas, std::span<const T> x, std::span<T> out, std::size_t stride,
                        std::size_t rows, std::size_t cols);

// The redo of a row update after a kernel error: validates again (nothing
// written when the extents do not fit), then row by row through
// Scalar::axpy_slice over the first cols elements of x.
template <ScalarElement T>
void axpy_rows_redo(std::span<const T> alphas, std::span<const T> x, std::span<T> out, std::size_t stride,
                    std::size_t rows, std::size_t cols);

// Validates the extents (nothing written when empty or invalid), then for
// each element in row-major order: acc = out; acc = fma(x[q*x_stride + j],
// alphas[q*rows + r], acc) for every q < batch in order; out = acc. Every
// term is folded, however large the batch.
template <ScalarElement T>
void axpy_rows_batch_portable(std::span<const T> alphas, std::span<const T> x, std::span<T> out,
                              std::size_t stride, std::size_t x_stride, std::size_t rows, std::size_t batch,
                              std::size_t cols);

// The redo of a batched row update for the terms q_begin..batch-1 (earlier
// terms already folded in): validates again, then term by term and row by
// row through Scalar::axpy_slice. Per element this continues the same fma
// chain in term order as the portable loop.
template <ScalarElement T>
void axpy_rows_batch_redo(std::span<const T> alphas, std::span<const T> x, std::span<T> out, std::size_t stride,
                          std::size_t x_stride, std::size_t rows, std::size_t batch, std::size_t cols,
                          std::size_t q_begin);

// Hands a batched row update to a kernel that folds at most `group` terms
// per call, group after group: kernel(alphas_from_q0, x_from_q0, terms) for
// q0 = 0, group, 2*group, ... Each group continues every element's chain
// where the previous group stored it, which rounds exactly like one chain
// over all terms. Answers the first term not yet folded when a call reports
// an error (kernels write nothing then), or nothing when every group went in.
template <ScalarElement T, class Kernel>
std::optional<std::size_t> fold_batch_in_groups(std::span<const T> alphas, std::span<const T> x, std::size_t rows,
                                                std::size_t batch, std::size_t x_stride, std::size_t group,
                                                Kernel&& kernel) {
  for (std::size_t q0 = 0; q0 < batch; q0 += group) {
    const std::size_t terms = batch - q0 < group ? batch - q0 : group;
    if (kernel(alphas.subspan(q0 * rows), x.subspan(q0 * x_stride), terms) != SimdError::Success) return q0;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- tiled_gemm

// The portable register-tiled product (jostra's tiling module): its own
// dimension check first, LengthMismatch with C untouched when it fails.
template <ScalarElement T>
SimdError tiled_gemm_portable(std::span<const T> a, std::span<const T> b, std::span<T> c, std::size_t m,
                              std::size_t n, std::size_t k);

// The plain product after a kernel error: nothing when an extent is 0 or a
// slice is short (LengthMismatch), else the per-element fma chain over p.
template <ScalarElement T>
SimdError tiled_gemm_plain(std::span<const T> a, std::span<const T> b, std::span<T> c, std::size_t m,
                           std::size_t n, std::size_t k);

// ---------------------------------------------------------------- completing an operation
//
// What a `Scalar` member does once its operands are checked and the selection
// rule has answered: `use_kernel` says whether a kernel family was chosen and
// `kernel` calls it (at most once; a batched row update calls it once per
// group of terms). Without a kernel the portable loop runs; a kernel's error
// code sends the operation to its redo loop. Kernels write nothing when they
// answer an error, so every redo starts from the output as the caller gave it
// (or, for a batch, as the groups already folded left it).

template <class Kernel>
void run_elementwise(BinaryOp op, std::span<const float> a, std::span<const float> b, std::span<float> out,
                     bool use_kernel, Kernel&& kernel) {
  const SimdError code = use_kernel ? kernel() : elementwise_portable(op, a, b, out);
  if (code != SimdError::Success && !a.empty()) elementwise_plain(op, a, b, out);
}

template <ScalarElement T, class Kernel>
T run_dot(std::span<const T> a, std::span<const T> b, bool use_kernel, Kernel&& kernel) {
  const std::expected<T, SimdError> result = use_kernel ? kernel() : dot_portable<T>(a, b);
  return result ? *result : dot_plain<T>(a, b);
}

template <ScalarElement T, class Kernel>
void run_axpy(std::span<const T> x, std::span<T> out, T alpha, bool use_kernel, Kernel&& kernel) {
  if (!use_kernel) return axpy_portable<T>(x, out, alpha);
  if (kernel() != SimdError::Success && !x.empty()) axpy_plain<T>(x, out, alpha);
}

template <ScalarElement T, class Kernel>
void run_axpy_rows(std::span<const T> alphas, std::span<const T> x, std::span<T> out, std::size_t stride,
                   std::size_t rows, std::size_t cols, bool use_kernel, Kernel&& kernel) {
  if (!use_kernel) return axpy_rows_portable<T>(alphas, x, out, stride, rows, cols);
  if (kernel() != SimdError::Success) axpy_rows_redo<T>(alphas, x, out, stride, rows, cols);
}

// `kernel(alphas_from_q0, x_from_q0, terms)` folds `terms` (at most `group`)
// terms; larger batches go in consecutive groups so that no term is dropped,
// and an error part-way redoes exactly the terms not yet folded.
template <ScalarElement T, class Kernel>
void run_axpy_rows_batch(std::span<const T> alphas, std::span<const T> x, std::span<T> out, std::size_t stride,
                         std::size_t x_stride, std::size_t rows, std::size_t batch, std::size_t cols,
                         std::size_t group, bool use_kernel, Kernel&& kernel) {
  if (!use_kernel) return axpy_rows_batch_portable<T>(alphas, x, out, stride, x_stride, rows, batch, cols);
  const jostra::simd::AxpyRowsBatchExtents verdict = jostra::simd::check_axpy_rows_batch_extents(
      alphas.size(), x.size(), out.size(), stride, x_stride, rows, batch, cols);
  if (verdict.empty || verdict.invalid) return;
  const std::optional<std::size_t> unfolded =
      fold_batch_in_groups<T>(alphas, x, rows, batch, x_stride, group, kernel);
  if (unfolded) axpy_rows_batch_redo<T>(alphas, x, out, stride, x_stride, rows, batch, cols, *unfolded);
}

template <ScalarElement T, class Kernel>
SimdError run_tiled_gemm(std::span<const T> a, std::span<const T> b, std::span<T> c, std::size_t m, std::size_t n,
                         std::size_t k, bool use_kernel, Kernel&& kernel) {
  const SimdError code = use_kernel ? kernel() : tiled_gemm_portable<T>(a, b, c, m, n, k);
  if (code == SimdError::Success) return code;
  return tiled_gemm_plain<T>(a, b, c, m, n, k);
}

}  // namespace sorn_ops::domain::scalar::fallback
