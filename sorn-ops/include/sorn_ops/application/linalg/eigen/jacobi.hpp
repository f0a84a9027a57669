// The classical Jacobi eigensolver for real symmetric matrices: plane
// rotations on the largest unconverged off-diagonal entry until every one
// is negligible against its diagonal neighbours.
//
// The input is checked (finite, symmetric to rounding), symmetrised, scaled
// by an exact power of two so that no intermediate of a rotation can leave
// the double range, rotated to diagonal form with the rotations accumulated
// into V, and scaled back. Eigenvalues come in ascending order (stable on
// ties), with column k of V belonging to w[k]; eigenvector signs are what the
// rotations produce.
#pragma once

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"

namespace sorn_ops::application::linalg::eigen {

struct SymmetricEigen {
  sorn::Array<double, 1> values;   // w, ascending
  sorn::Array<double, 2> vectors;  // V, column k for w[k]
};

// Errors: ShapeMismatch (non-square); InvalidInput naming a non-finite entry
// or the first asymmetric pair; Overflow when the order is beyond the
// scaling range or an eigenvalue leaves the double range; ConvergenceError
// after max(32·n², 1) rotations.
sorn::Result<SymmetricEigen> symmetric_eigen_jacobi_with_tolerance(const sorn::ArrayView<double, 2>& a);

// How the solver finds each pivot. Both give the same rotations, bit for bit.
// The full scan rotates both triangles of A and the eigenvectors at once,
// each entry by the plain formulas, where the tracked solver keeps one
// triangle and defers the eigenvector rotations. The full scan checks that
// claim, and symmetric_eigen_jacobi_with_tolerance takes it for the
// smallest orders, where it is the faster of the two.
enum class PivotSearch { tracked, full_scan };

sorn::Result<SymmetricEigen> symmetric_eigen_jacobi_with_search(const sorn::ArrayView<double, 2>& a,
                                                                PivotSearch search);

}  // namespace sorn_ops::application::linalg::eigen
