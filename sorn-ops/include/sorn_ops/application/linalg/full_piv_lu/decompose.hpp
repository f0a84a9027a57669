// LU with complete pivoting, P A Q = L U: each pivot is the largest entry of
// the remaining block, and the elimination stops without error once that
// entry is at most 1e-12 times the input's largest magnitude, so the number
// of completed steps is the numerical rank.
//
// The one idea: the threshold is fixed from the input before the first step,
// and the block left after an early stop is neither cleared nor factored: it
// belongs to U whole (L is the identity there), so L U reproduces the
// permuted matrix to rounding everywhere and the leftover entries, each at
// most the threshold, stay visible in U. The elimination follows Gaussian
// elimination with complete pivoting (Golub and Van Loan, Algorithm 3.4.3;
// LAPACK dgetc2); its departures are listed at the top of decompose.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::full_piv_lu {

using sorn::domain::error::Result;

struct FullPivLuDecomposition {
  // n x n: multipliers of L strictly below the diagonal, U on and above it,
  // in the pivoted row and column order.
  common::Matrix packed;
  std::vector<std::uint64_t> row_perm;  // row i of P A Q is row row_perm[i] of A
  std::vector<std::uint64_t> col_perm;  // column j of P A Q is column col_perm[j] of A
  std::size_t n = 0;
  // Completed elimination steps (the numerical rank); n without an early stop.
  std::size_t rank = 0;

  // Unit lower factor: 1 on the diagonal, the multipliers of the completed
  // columns below it.
  sorn::Array<double, 2> l() const;
  // Upper factor: the packed entries on and above the diagonal in the
  // completed rows, and the whole trailing block after an early stop.
  sorn::Array<double, 2> u() const;
  // l() and u(), U built in the packed factor's own storage: one n x n
  // buffer fewer to allocate, clear and fill.
  std::pair<sorn::Array<double, 2>, sorn::Array<double, 2>> into_factors() &&;
};

// Errors, in order: `ShapeMismatch` lhs [rows, cols], rhs [rows, rows];
// `StorageError` "FullPivLU input contains a non-finite value". Rank
// deficiency is not an error. The view is only read.
Result<FullPivLuDecomposition> full_piv_lu_decompose(const sorn::ArrayView<double, 2>& a);

}  // namespace sorn_ops::application::linalg::full_piv_lu
