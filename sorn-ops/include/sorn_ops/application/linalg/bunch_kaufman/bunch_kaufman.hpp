// Bunch-Kaufman factorization P A Pᵀ = L D Lᵀ of a symmetric, possibly
// indefinite float64 matrix: L unit lower triangular, D block diagonal with
// 1 x 1 and 2 x 2 blocks, P a symmetric permutation chosen by the
// Bunch-Kaufman rule (alpha = (1 + sqrt(17)) / 8).
//
// The one idea: the input is accepted as symmetric within 1e-9 times its
// largest magnitude, and from then on only its lower triangle counts: the
// working copy W is read and updated in its lower triangle alone, so the
// column searched for colmax and the row searched for rowmax are the same
// numbers and the pivot rule's guarantees (a non-zero pivot whenever the
// column below it is non-zero) hold for the matrix actually factored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn/infrastructure/storage/vec.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::bunch_kaufman {

using common::Matrix;
using sorn::domain::error::Result;

struct BunchKaufmanDecomposition {
  Matrix l;  // unit lower triangular multipliers; L[k+1][k] = 0 at a 2 x 2 block
  Matrix d;  // 1 x 1 pivots on the diagonal, 2 x 2 blocks at rows/columns k, k+1
  // (P A Pᵀ)[i][j] = A[perm[i]][perm[j]].
  sorn::VecStorage<std::uint64_t> perm;
  // True at the first index of every 2 x 2 block.
  std::vector<bool> two_by_two;
  std::size_t n = 0;
};

// Errors, in this order: `ShapeMismatch` [r, c] vs [r, r]; `StorageError`
// "Bunch-Kaufman input contains a non-finite value"; "Bunch-Kaufman requires
// a symmetric matrix"; "Bunch-Kaufman encountered a zero 1x1 pivot" (a
// guard the pivot rule never trips); "Bunch-Kaufman encountered a singular
// 2x2 pivot"; `Overflow` "Bunch-Kaufman factor entry exceeds the scalar
// range" when a factor of finite input is itself out of range.
Result<BunchKaufmanDecomposition> bunch_kaufman_decompose(const sorn::ArrayView<double, 2>& a);

// The same factorization with the trailing updates delayed over panels of
// `panel` steps (0: every step updates at once, the form small orders take).
// Without interchanges every panel size gives the same bits; an interchange
// inside a panel may change the last bits of the entries it mirrors.
Result<BunchKaufmanDecomposition> bunch_kaufman_decompose_blocked(const sorn::ArrayView<double, 2>& a,
                                                                  std::size_t panel);

namespace decompose {

// Exchanges positions i and j of the symmetric matrix held in W's lower
// triangle (rows and columns at once, as they lie there), the first `done`
// entries of rows i and j of L, and perm[i], perm[j]. Nothing when i == j.
void symmetric_swap(Matrix& w, Matrix& l, sorn::VecStorage<std::uint64_t>& perm, std::size_t i, std::size_t j,
                    std::size_t done);

// The 2 x 2 pivot step on rows and columns k, k+1 of W (k + 1 < n);
// `scratch` holds at least 2 n + 16 values.
Result<void> eliminate_2x2(Matrix& w, BunchKaufmanDecomposition& f, std::size_t k, std::span<double> scratch);

}  // namespace decompose

}  // namespace sorn_ops::application::linalg::bunch_kaufman
