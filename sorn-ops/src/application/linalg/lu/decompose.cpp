// LU with partial pivoting, its solves and the inverse (see decompose.hpp).
#include "sorn_ops/application/linalg/lu/decompose.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::lu {

namespace {

using Kernels = domain::scalar::Scalar<double>;
using sorn::domain::error::fail;
using sorn::domain::error::SornError;

// The first row of strictly largest magnitude in column k, rows k .. n-1,
// and that magnitude.
std::pair<std::size_t, double> find_pivot(const common::Matrix& a, std::size_t k) {
  std::size_t p = k;
  double best = std::fabs(a.at(k, k));
  for (std::size_t i = k + 1; i < a.rows; ++i) {
    const double m = std::fabs(a.at(i, k));
    if (m > best) {
      p = i;
      best = m;
    }
  }
  return {p, best};
}

}  // namespace

void eliminate_below(common::Matrix& a, std::size_t k, std::vector<double>& alphas) {
  const std::size_t n = a.rows;
  const std::size_t below = n - k - 1;
  if (below == 0) return;
  const double d = a.at(k, k);
  alphas.resize(below);
  for (std::size_t i = k + 1; i < n; ++i) {
    const double l = a.at(i, k) / d;
    a.at(i, k) = l;
    alphas[i - k - 1] = 0.0 - l;
  }
  const std::size_t width = n - k - 1;
  const std::span<const double> pivot_row(a.row(k) + k + 1, width);
  const std::span<double> trailing = a.span().subspan((k + 1) * n + k + 1);
  Kernels::axpy_rows(alphas, pivot_row, trailing, n, below, width);
}

Result<LuDecomposition> lu_decompose(const sorn::ArrayView<double, 2>& view) {
  if (auto square = common::require_square(view); !square) return fail(std::move(square).error());
  common::Matrix a = common::dense_copy(view);
  if (auto finite = common::require_finite(a.span(), "LU"); !finite) return fail(std::move(finite).error());

  const std::size_t n = a.rows;
  std::vector<std::size_t> perm(n);
  for (std::size_t i = 0; i < n; ++i) perm[i] = i;
  std::int8_t sign = 1;
  std::vector<double> alphas;
  for (std::size_t k = 0; k < n; ++k) {
    const auto [p, magnitude] = find_pivot(a, k);
    if (magnitude == 0.0) {
      return fail(SornError::storage("LU pivot column " + std::to_string(k) + " is exactly zero: matrix is singular"));
    }
    if (p != k) {
      // Whole rows, so the multipliers already stored move with them.
      std::swap_ranges(a.row(k), a.row(k) + n, a.row(p));
      std::swap(perm[k], perm[p]);
      sign = static_cast<std::int8_t>(-sign);
    }
    eliminate_below(a, k, alphas);
  }
  return LuDecomposition{std::move(a).into_array("square factor storage"), std::move(perm), sign};
}

void LuDecomposition::solve_in_place(std::span<double> x) const {
  const std::size_t n = order();
  if (x.size() < n) {
    sorn_base::fatal("LU solve: right-hand side of length " + std::to_string(x.size()) + " for order " +
                     std::to_string(n));
  }
  const std::span<double> xs = x.first(n);
  const double* f = factors.data();
  // L y = P b: unit diagonal, no division.
  for (std::size_t i = 1; i < n; ++i) {
    xs[i] = xs[i] - Kernels::dot_slice(std::span<const double>(f + i * n, i), xs.first(i));
  }
  // U x = y.
  for (std::size_t i = n; i-- > 0;) {
    const std::size_t rest = n - i - 1;
    const double s = Kernels::dot_slice(std::span<const double>(f + i * n + i + 1, rest), xs.subspan(i + 1, rest));
    xs[i] = (xs[i] - s) / f[i * n + i];
  }
}

Result<sorn::Array<double, 1>> LuDecomposition::solve(const sorn::ArrayView<double, 1>& b) const {
  const std::size_t n = order();
  const std::uint64_t len = b.shape()[0];
  if (len != n) {
    const std::array<std::uint64_t, 1> lhs{len};
    const std::array<std::uint64_t, 1> rhs{n};
    return fail(SornError::shape_mismatch(lhs, rhs));
  }
  sorn::Array<double, 1> x = sorn::Array<double, 1>::from_elem(n, 0.0);
  double* xs = x.data();
  if (auto run = b.c_contiguous_slice(); run && b.strides()[0] == 1) {
    for (std::size_t i = 0; i < n; ++i) xs[i] = (*run)[perm[i]];
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      auto value = b.get(perm[i]);
      if (!value) return fail(std::move(value).error());
      xs[i] = *value;
    }
  }
  solve_in_place(x.as_slice());
  return x;
}

Result<sorn::Array<double, 2>> inv(const sorn::ArrayView<double, 2>& a) {
  auto lu = lu_decompose(a);
  if (!lu) return fail(std::move(lu).error());
  const std::size_t n = lu->order();
  common::Matrix result = common::Matrix::zeros(n, n);
  std::vector<double> column(n);
  for (std::size_t t = 0; t < n; ++t) {
    // The t-th unit vector, already permuted.
    for (std::size_t i = 0; i < n; ++i) column[i] = lu->perm[i] == t ? 1.0 : 0.0;
    lu->solve_in_place(column);
    for (std::size_t i = 0; i < n; ++i) result.at(i, t) = column[i];
  }
  const std::array<std::uint64_t, 2> shape{n, n};
  return sorn::Array<double, 2>::from_vec(shape, std::move(result.values));
}

}  // namespace sorn_ops::application::linalg::lu
