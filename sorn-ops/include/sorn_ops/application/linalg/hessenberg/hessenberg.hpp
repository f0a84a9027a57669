// Reduction of a real square matrix to upper Hessenberg form by Householder
// reflections: A = Q H Qᵀ with Q orthogonal and H zero below its first
// subdiagonal.
//
// Step k gathers column k below the subdiagonal, builds the reflector that
// annihilates all of it but its first entry, and applies it from the left to
// the trailing rows and from the right to every row (and to Q, when Q is
// accumulated). The reduction itself cannot fail; only the input checks can,
// and `hessenberg` when H itself is beyond the double range.
// The subdiagonal's signs are not normalised.
#pragma once

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::hessenberg {

struct HessenbergDecomposition {
  sorn::Array<double, 2> q;
  sorn::Array<double, 2> h;
};

// Errors: ShapeMismatch (non-square, before anything is copied); StorageError
// "Hessenberg input contains a non-finite value"; Overflow "Hessenberg form
// entry exceeds the scalar range" when H of finite input is out of range.
sorn::Result<HessenbergDecomposition> hessenberg(const sorn::ArrayView<double, 2>& a);

// The square, finite working copy of `a` that every Hessenberg-based routine
// starts from, with the errors above.
sorn::Result<common::Matrix> checked_copy(const sorn::ArrayView<double, 2>& a);

// Reduces the square row-major `h` in place, accumulating the reflections
// into `q` from the right when given (q starts as the identity for A = Q H Qᵀ).
// Entries below the first subdiagonal end exactly zero.
void reduce(common::Matrix& h, common::Matrix* q);

}  // namespace sorn_ops::application::linalg::hessenberg
