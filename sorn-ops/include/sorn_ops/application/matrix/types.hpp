// The dimension record every matrix kernel works from, the operand
// validation that produces it, and the zeroing of an output before a product
// that overwrites it.
//
// The one idea: validation happens once, up front, on metadata only. A
// `MatmulDims` returned by `validate_matmul` guarantees that every element of
// A, B and C addressed through its strides and offsets lies inside its
// storage and that no two elements of C share a slot, so the kernels below it
// index raw pointers without checks and parallel tasks may write disjoint
// rows of C at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sorn/application/view/immutable.hpp"
#include "sorn/application/view/mutable_core.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn_ops/domain/scalar/contract.hpp"

namespace sorn_ops::application::matrix {

using domain::scalar::ScalarElement;

// C (m x n) = A (m x k) * B (k x n): element (i, j) of X lies at X's data
// pointer + x_offset + i * x_row_stride + j * x_col_stride.
struct MatmulDims {
  std::size_t m = 0;
  std::size_t k = 0;
  std::size_t n = 0;
  std::int64_t a_row_stride = 0;
  std::int64_t a_col_stride = 0;
  std::int64_t b_row_stride = 0;
  std::int64_t b_col_stride = 0;
  std::int64_t c_row_stride = 0;
  std::int64_t c_col_stride = 0;
  std::size_t a_offset = 0;
  std::size_t b_offset = 0;
  std::size_t c_offset = 0;
};

// Shapes (ShapeMismatch with A's and B's shapes, also when C is the one that
// does not fit), then A's and B's storage, then C as an exclusive, injective
// output of "matmul". Writes nothing.
template <ScalarElement T>
sorn::Result<MatmulDims> validate_matmul(const sorn::ArrayView<T, 2>& a, const sorn::ArrayView<T, 2>& b,
                                         const sorn::ArrayViewMut<T, 2>& c);

// Writes +0.0 into C[i, j] for i < m, j < n, through C's whole window (a
// shared-window C is a fatal internal error). Call only after validation.
template <ScalarElement T>
void zero_output(const MatmulDims& dims, const sorn::ArrayViewMut<T, 2>& c);

// Storage offset of X[i, j] as a signed value; validation keeps it in range.
inline std::int64_t element_offset(std::size_t offset, std::int64_t row_stride, std::int64_t col_stride,
                                   std::size_t i, std::size_t j) noexcept {
  return static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(i) * row_stride +
         static_cast<std::int64_t>(j) * col_stride;
}

}  // namespace sorn_ops::application::matrix
