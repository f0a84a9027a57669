// Rank-revealing QR with column pivoting, A P = Q R, for any m x n: at each
// step the remaining column of largest norm (over the trailing rows) moves
// to the front, and the reduction stops once that norm is at most 1e-12
// times the largest column norm of the input.
//
// Classical routine: Businger and Golub's Householder QR with column
// pivoting, blocked as in LAPACK's xGEQP3/xLAQPS (Quintana-Orti, Sun and
// Bischof): a panel of reflectors is chosen with only the pivot column and
// the pivot row brought up to date, F = tau A^T v gathered alongside, and the
// trailing block updated once per panel as A -= V F^T (one matrix product,
// on the executor when large). The column sums of squares are downdated by
// the pivot row's squares between exact recomputations at each panel start.
//
// Departures, and the one idea: the pivot choice stays exact. LAPACK takes
// the largest downdated norm; here a downdated sum is only trusted within a
// proven error bound, and a step whose bound leaves more than one column
// able to be the largest ends the panel, so the next panel picks from sums
// recomputed from scratch (first largest wins ties). The chosen column is
// brought up to date and its sum recomputed exactly before the early-stop
// test. Against the one-column-at-a-time form (kept for small orders and as
// the reference) the blocked form reorders the sums of the updates, so R and
// Q differ in the last bits; R's diagonal is the reflector's beta rather
// than the reflected entry; and Q is formed from the logged panels as block
// reflectors (three matrix products per panel) instead of row by row. The
// input first passes the scaling gate so squares of huge or tiny entries
// stay in range, R being scaled back afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::col_piv_qr {

using sorn::domain::error::Result;

struct ColPivQrDecomposition {
  common::Matrix q;                 // m x m orthogonal
  common::Matrix r;                 // m x n, exact zeros below the diagonal
  std::vector<std::uint64_t> perm;  // column c of A P is column perm[c] of A
  std::size_t m = 0;
  std::size_t n = 0;
};

// The factorization of the view as it is. Error: `StorageError` "ColPivQR
// input contains a non-finite value". Rank deficiency is not an error.
Result<ColPivQrDecomposition> factor(const sorn::ArrayView<double, 2>& a);

// factor with panels of `nb` columns; nb <= 1 is the one-column-at-a-time
// form that recomputes every trailing sum of squares at every step.
Result<ColPivQrDecomposition> factor_panels(const sorn::ArrayView<double, 2>& a, std::size_t nb);

// The panel width factor takes for an m x n input.
std::size_t panel_width(std::size_t m, std::size_t n) noexcept;

// The scaling gate (column-pivoted QR bound), factor, and R scaled back.
// Errors: the gate's `Overflow`, factor's error, or `Overflow` "R entry
// exceeds the scalar range" when the restored R leaves the double range.
Result<ColPivQrDecomposition> col_piv_qr(const sorn::ArrayView<double, 2>& a);

}  // namespace sorn_ops::application::linalg::col_piv_qr
