// Whole-matrix arithmetic for the matrix functions: sums, differences and
// scalings as plain loops, products through the matrix-multiplication
// router (small dense ones through the tile kernel directly, with the same
// bits), which runs them on the global executor where that is faster.
//
// Every operation reads its operands through views of any layout, pairs
// elements in logical row-major order, and returns a new owned row-major
// matrix; nothing is written into an operand and no result aliases one.
// `add` and `sub` take operands of equal shape (the caller's guarantee).
#pragma once

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"

namespace sorn_ops::application::linalg::matrix_function::dense {

sorn::Array<double, 2> add(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 2>& b);
// a - b.
sorn::Array<double, 2> sub(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 2>& b);
sorn::Array<double, 2> scale(const sorn::ArrayView<double, 2>& a, double alpha);
// a (m×k) times b (k×n); the router's ShapeMismatch when the inner extents differ.
sorn::Result<sorn::Array<double, 2>> mul(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 2>& b);

}  // namespace sorn_ops::application::linalg::matrix_function::dense
