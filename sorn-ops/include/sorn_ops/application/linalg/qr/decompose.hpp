// QR factorization A = Q R of an m x n matrix with m >= n by Householder
// reflections without pivoting; Q is the full m x m factor, R is m x n upper
// trapezoidal.
//
// The one idea: the reflectors stay packed below R's diagonal (their leading
// components and taus beside it), the reduction goes column by column inside
// panels of 32 columns once m >= 256 (one panel otherwise), and each panel's
// reflections reach the trailing columns as one block reflector. From order
// 64 on a panel is reduced on a column-major copy, so its sums and updates
// run over whole columns. Q is formed afterwards by applying the reflectors
// backward to the identity, in blocks of 64 from order 64 on.
//
// Signs: beta = -sqrt(sigma) when the column's diagonal entry is positive and
// +sqrt(sigma) otherwise, so R's diagonal is not normalised and even a column
// already of the form (alpha, 0, ..., 0) is reflected (beta = -alpha).
// Follows LAPACK's DGEQRF (DGEQR2 inside a panel, the trailing block by
// DLARFT/DLARFB) and DORGQR's backward forming of Q. Where it departs:
// - the reflector's sign: DLARFG takes beta = -sign(alpha) * norm with
//   sign(0) = +1, and leaves a column with nothing below its diagonal alone
//   (tau = 0); here alpha = 0 gives beta = +norm and such a column is still
//   reflected, as the sign rule above says;
// - panels start at m = 256 rather than at LAPACK's crossover, and from
//   order 64 a panel runs on a column-major copy; every trailing product is
//   a fused chain of the tiled kernel, so its last bits are not DGEMM's.
#pragma once

#include <cstddef>

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn/infrastructure/storage/vec.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::qr {

using sorn::domain::error::Result;

struct QrDecomposition {
  // m x n row-major: R on and above the diagonal (the diagonal holds each
  // column's beta), the Householder vector tails below it.
  common::Matrix packed;
  sorn::VecStorage<double> heads;  // heads[j]: leading component alpha - beta of column j's vector
  sorn::VecStorage<double> taus;   // taus[j] = 2 / ||v_j||^2

  // Q = H_0 H_1 ... H_{n-1}, m x m: one reflection at a time below 32 rows
  // and for nearly square m x n up to m = 111, else form_q_blocked.
  common::Matrix form_q() const;
  // The same product formed from blocks of reflections applied as three
  // matrix products each (on the executor for large orders).
  common::Matrix form_q_blocked() const;
  // R, m x n, exact zeros below the diagonal, in the working matrix's own
  // storage (the vectors are cleared, so form_q comes first): a fresh m x n
  // buffer's first touch alone was 5 % of an order-256 factorization.
  common::Matrix take_r() &&;
};

// Panel width of the factorization: 32 columns when m >= 256, else the
// whole matrix as one panel.
std::size_t panel_width(std::size_t m, std::size_t n) noexcept;

// Errors, in order: `ShapeMismatch` lhs [m, n], rhs [n, n] when n > m;
// `StorageError` "QR input contains a non-finite value"; `StorageError` "QR
// pivot column {j} has zero norm: matrix is rank-deficient" when the sum of
// squares of column j from the diagonal down is exactly zero at its step;
// `Overflow` "QR factor entry exceeds the scalar range" when a column's norm
// (its beta) is beyond the double range. A column whose sum of squares
// leaves the range while its norm does not is reflected from a copy scaled
// by a power of two (the same reflection). The view is only read.
Result<QrDecomposition> qr_decompose(const sorn::ArrayView<double, 2>& a);
// The same with a given panel width (>= 1): the blocked and the one-panel
// paths must agree to rounding.
Result<QrDecomposition> qr_decompose_panels(const sorn::ArrayView<double, 2>& a, std::size_t nb);

// qr_decompose, then Q and R as arrays; Q and R are also scanned, so a
// factor that leaves the double range is the `Overflow` above and never a
// result. When the updates overflowed, the factorization runs again with
// the input scaled by 2^-e (largest entry in [1, 2)) and R is scaled back.
struct QrFactors {
  sorn::Array<double, 2> q;
  sorn::Array<double, 2> r;
};
Result<QrFactors> qr(const sorn::ArrayView<double, 2>& a);

}  // namespace sorn_ops::application::linalg::qr
