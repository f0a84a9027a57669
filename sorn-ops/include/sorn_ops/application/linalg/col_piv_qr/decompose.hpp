// Rank-revealing QR with column pivoting, A P = Q R, for any m x n: at each
// step the remaining column of largest norm (over the trailing rows) moves
// to the front, and the reduction stops once that norm is at most 1e-12
// times the largest column norm of the input.
//
// The one idea: trailing norms are recomputed from scratch at every step
// rather than downdated, so the pivot choice is exact (ties keep the lower
// index); and the input first passes the scaling gate so squares of huge or
// tiny entries stay in range, R being scaled back afterwards.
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

// The scaling gate (column-pivoted QR bound), factor, and R scaled back.
// Errors: the gate's `Overflow`, factor's error, or `Overflow` "R entry
// exceeds the scalar range" when the restored R leaves the double range.
Result<ColPivQrDecomposition> col_piv_qr(const sorn::ArrayView<double, 2>& a);

}  // namespace sorn_ops::application::linalg::col_piv_qr
