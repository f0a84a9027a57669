// The singular value decomposition A = U diag(s) Vt of a real m x n matrix
// (k = min(m, n), U m x k, Vt k x n, s non-negative and non-increasing), and
// its singular values alone.
//
// The one idea: both work on a tall matrix only (a wide one is transposed
// once and the roles of U and V swap), behind the power-of-two scaling gate,
// so the bidiagonal QR engine never sees a magnitude whose squares or shifts
// could leave the double range; the values are scaled back at the end and an
// unrepresentable one is an error, never inf. The full SVD reduces with the
// Householder bidiagonalization and accumulates the rotations on the
// transposed factors; the values-only road uses the column-major reduction
// and runs the engine without factors.
// Follows LAPACK's DGESVD road: Householder bidiagonalization (DGEBRD, with
// DLABRD panels) and the bidiagonal QR iteration of Demmel and Kahan
// ("Accurate singular values of bidiagonal matrices", 1990) as DBDSQR runs
// it, zero-shift and shifted sweeps chosen by the same tests. Where it
// departs: the power-of-two gate above replaces DGESVD's DLASCL scaling to
// sqrt(safmin)/eps or its reciprocal, and is undone exactly; a wide input
// is transposed instead of reduced to lower bidiagonal form; an
// unrepresentable singular value is an error rather than inf.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn/infrastructure/storage/vec.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::svd {

using sorn::domain::error::Result;

struct SvdFactors {
  sorn::VecStorage<double> s;  // k values, non-negative, non-increasing
  sorn::Array<double, 2> u;    // m x k, orthonormal columns
  sorn::Array<double, 2> vt;   // k x n, orthonormal rows
};

// `ShapeMismatch` (lhs [m, n], rhs [max(m, 1), max(n, 1)]) for an empty
// input; `StorageError` "SVD input contains a non-finite value".
Result<void> validate_input(const sorn::ArrayView<double, 2>& a);

// The decomposition of a finite, non-empty matrix whose magnitudes the gate
// has accepted.
Result<SvdFactors> svd_of_balanced(const sorn::ArrayView<double, 2>& a);
// Its values alone, non-increasing, no negative zero.
Result<sorn::VecStorage<double>> singular_values_of_balanced(const sorn::ArrayView<double, 2>& a);

// The whole chain behind Python's `svd` and `singular_values`: input check,
// scaling gate, decomposition, and the checked restore of the values
// (`Overflow` "singular value exceeds the scalar range").
Result<SvdFactors> svd(const sorn::ArrayView<double, 2>& a);
Result<sorn::VecStorage<double>> singular_values(const sorn::ArrayView<double, 2>& a);

// A^T as an owned n x m row-major matrix.
Result<common::Matrix> transpose_to_owned(const sorn::ArrayView<double, 2>& a);

}  // namespace sorn_ops::application::linalg::svd
