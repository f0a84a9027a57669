// The general matrix kernel: C[row_start..row_end) += A * B in row blocks.
//
// Each call picks one strategy from the strides in `MatmulDims`, the same
// for every block: a dense tiled product when A, B and C are all dense
// row-major; a packed-panel update (four k values per call of
// `axpy_rows_batch`) for large products with unit-stride rows; a per-k row
// update (`axpy_rows`); or, when C's rows cannot be described by an unsigned
// stride, a zero-skipping per-element update (`axpy_slice`). In every
// strategy the contributions A[i, p] * B[p, j] reach C[i, j] in ascending p.
// Only the zero-skipping update leaves exact zeros of A out.
#pragma once

#include <cstddef>

#include "sorn_ops/application/matrix/types.hpp"

namespace sorn_ops::application::matrix {

// The row-block size of the matrix tile policy.
inline constexpr std::size_t MATMUL_ROW_BLOCK = 32;

// `a`, `b`, `c` point at element 0 of each operand's storage; `dims` comes
// from validate_matmul and must have unit column strides for B and C.
// `block` must be 1, 2, 4, 8, 16 or 32; anything else is a fatal internal
// error raised before anything is read.
template <ScalarElement T>
void row_blocked_matmul_with_policy(const T* a, const T* b, T* c, std::size_t row_start, std::size_t row_end,
                                    const MatmulDims& dims, std::size_t block);

}  // namespace sorn_ops::application::matrix
