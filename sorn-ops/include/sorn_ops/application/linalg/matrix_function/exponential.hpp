// The matrix exponential by scaling and squaring with the diagonal (6, 6)
// Padé approximant.
//
// A is divided by the smallest power of two 2^s that brings its infinity
// norm to 0.5 or below, the approximant N(A)/D(A) is formed from the powers
// A², A⁴, A⁶ and an LU-based inverse of D, and the result is squared s
// times. All products go through the dense arithmetic of the matrix
// functions, so they run on the global executor where the matrix products'
// cost model finds it faster; everything else runs on the calling thread.
#pragma once

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"

namespace sorn_ops::application::linalg::matrix_function::exponential {

// exp(A) of a square matrix. Errors: ShapeMismatch; StorageError "matrix
// exponential requires finite entries"; StorageError "matrix exponential
// scaling exponent overflow" when the infinity norm exceeds 2^1022; Overflow
// "matrix exponential result exceeds the scalar range" when exp(A) does not
// fit the double range; the errors of the inverse and of the products.
sorn::Result<sorn::Array<double, 2>> matexp(const sorn::ArrayView<double, 2>& a);

}  // namespace sorn_ops::application::linalg::matrix_function::exponential
