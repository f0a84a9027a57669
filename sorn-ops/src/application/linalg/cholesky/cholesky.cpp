// Cholesky factorization (row by row, Cholesky–Banachiewicz order), the
// two-pass triangular solve and the column-by-column inverse.
//
// Every entry of L is one contiguous dot product of two already finished row
// prefixes, so the inner loop is the `Scalar` dot kernel; the factor is built
// in place in the private copy of the input.
#include "sorn_ops/application/linalg/cholesky/cholesky.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::cholesky {

namespace {

using common::Matrix;
using sorn::domain::error::fail;
using sorn::domain::error::SornError;
using Scalar = sorn_ops::domain::scalar::Scalar<double>;

SornError non_positive_pivot(std::size_t i) {
  return SornError::storage("Cholesky pivot " + std::to_string(i) +
                            " is non-positive: matrix is not positive-definite");
}

// Factors the lower triangle of the row-major n x n buffer in place and
// clears the upper triangle. Returns the first failing pivot's row, or n.
std::size_t factor_lower(Matrix& m) {
  const std::size_t n = m.rows;
  for (std::size_t i = 0; i < n; ++i) {
    double* row_i = m.row(i);
    for (std::size_t j = 0; j <= i; ++j) {
      const double* row_j = m.row(j);
      const double t = j == 0 ? 0.0
                              : Scalar::dot_slice(std::span<const double>(row_i, j),
                                                  std::span<const double>(row_j, j));
      const double s = row_i[j] - t;
      if (j == i) {
        // Written as !(s > 0) so that a NaN pivot fails too: it arises when
        // earlier multipliers overflowed, and its square root would pass
        // NaN off as a factor.
        if (!(s > 0.0)) return i;
        row_i[i] = std::sqrt(s);
      } else {
        row_i[j] = s / row_j[j];
      }
    }
    for (std::size_t j = i + 1; j < n; ++j) row_i[j] = 0.0;
  }
  return n;
}

}  // namespace

Result<CholeskyDecomposition> cholesky_decompose(const sorn::ArrayView<double, 2>& a) {
  if (auto square = common::require_square(a); !square) return fail(std::move(square).error());
  Matrix m = common::dense_copy(a);
  if (auto finite = common::require_finite(m.span(), "Cholesky"); !finite) return fail(std::move(finite).error());
  const std::size_t n = m.rows;
  if (const std::size_t bad = factor_lower(m); bad != n) return fail(non_positive_pivot(bad));
  return CholeskyDecomposition{std::move(m).into_array("square factor storage"), n};
}

// ---- solve ------------------------------------------------------------------------

void CholeskyDecomposition::solve_in_place(std::span<double> x) const {
  if (x.size() != n) sorn_base::fatal("invariant: a Cholesky solve takes exactly n values");
  const double* l_data = l.data();
  // Forward: L y = b, one dot product over a row prefix of L per entry.
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = l_data + i * n;
    const double t = i == 0 ? 0.0
                            : Scalar::dot_slice(std::span<const double>(row, i), std::span<const double>(x.data(), i));
    x[i] = (x[i] - t) / row[i];
  }
  // Backward: Lᵀ x = y, walking column i of L downwards (row i of Lᵀ).
  for (std::size_t i = n; i-- > 0;) {
    double h = x[i];
    for (std::size_t j = i + 1; j < n; ++j) h = h - x[j] * l_data[j * n + i];
    x[i] = h / l_data[i * n + i];
  }
}

Result<sorn::Array<double, 1>> CholeskyDecomposition::solve(const sorn::ArrayView<double, 1>& b) const {
  const std::uint64_t len = b.shape()[0];
  if (len != n) {
    const std::array<std::uint64_t, 1> lhs{len};
    const std::array<std::uint64_t, 1> rhs{n};
    return fail(SornError::shape_mismatch(lhs, rhs));
  }
  sorn::VecStorage<double> x = sorn::VecStorage<double>::zeroed(n);
  if (b.strides()[0] == 1 && b.offset() <= b.storage_len() && n <= b.storage_len() - b.offset()) {
    if (n != 0) std::memcpy(x.data(), b.data() + b.offset(), n * sizeof(double));
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      auto v = b.get(i);
      if (!v) return fail(std::move(v).error());
      x[i] = *v;
    }
  }
  solve_in_place(x.span());
  return common::into_vector(std::move(x));
}

// ---- inverse --------------------------------------------------------------------------

Result<sorn::Array<double, 2>> CholeskyDecomposition::inverse() const {
  Matrix inv = Matrix::zeros(n, n);
  sorn::VecStorage<double> e = sorn::VecStorage<double>::zeroed(n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) e[j] = 0.0;
    e[i] = 1.0;
    solve_in_place(e.span());
    for (std::size_t j = 0; j < n; ++j) inv.at(j, i) = e[j];
  }
  return std::move(inv).into_array("square inverse storage");
}

}  // namespace sorn_ops::application::linalg::cholesky
