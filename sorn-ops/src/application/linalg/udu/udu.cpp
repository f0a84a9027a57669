// UDU factorization, bottom-up: column j needs the finished columns right of
// it, and the products u_jk d_k are formed once per column in a scratch
// vector w so every entry of the column is one dot product of a contiguous
// row segment of U with w.
#include "sorn_ops/application/linalg/udu/udu.hpp"

#include <cmath>
#include <optional>
#include <span>

#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::udu {

namespace {

using common::Matrix;
using sorn::domain::error::fail;
using sorn::domain::error::Result;
using sorn::domain::error::SornError;
using Scalar = sorn_ops::domain::scalar::Scalar<double>;

// Finiteness (first failure in row-major order), then symmetry within
// 1e-9 * amax; returns amax.
Result<double> check_input(std::span<const double> a, std::size_t n) {
  if (auto finite = common::require_finite(a, "UDU"); !finite) return fail(std::move(finite).error());
  double amax = 0.0;
  for (double v : a) {
    const double m = std::fabs(v);
    if (m > amax) amax = m;
  }
  const double tol = 1e-9 * amax;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      if (std::fabs(a[i * n + j] - a[j * n + i]) > tol)
        return fail(SornError::storage("UDU requires a symmetric matrix"));
    }
  }
  return amax;
}

// Columns n-1 down to 0 of the row-major input `a`.
Result<void> factor(std::span<const double> a, UduDecomposition& f, double tol_piv) {
  const std::size_t n = f.n;
  sorn::VecStorage<double> w = sorn::VecStorage<double>::zeroed(n);
  for (std::size_t j = n; j-- > 0;) {
    const std::size_t m = n - 1 - j;
    const double* u_j = f.u.row(j) + j + 1;
    for (std::size_t t = 0; t < m; ++t) w[t] = u_j[t] * f.d[j + 1 + t];
    const std::span<const double> wm(w.data(), m);
    const double dj = a[j * n + j] - Scalar::dot_slice(std::span<const double>(u_j, m), wm);
    // Written as !(tol < |dj|) so that a NaN pivot fails as well.
    if (!(tol_piv < std::fabs(dj)))
      return fail(SornError::storage("UDU encountered a zero pivot (needs symmetric pivoting)"));
    f.d[j] = dj;
    f.u.at(j, j) = 1.0;
    for (std::size_t i = j; i-- > 0;) {
      const double t = Scalar::dot_slice(std::span<const double>(f.u.row(i) + j + 1, m), wm);
      f.u.at(i, j) = (a[i * n + j] - t) / dj;
    }
  }
  return {};
}

}  // namespace

Result<UduDecomposition> decompose(const sorn::ArrayView<double, 2>& a) {
  if (auto square = common::require_square(a); !square) return fail(std::move(square).error());
  const std::size_t n = static_cast<std::size_t>(a.shape()[0]);
  if (n == 0) return UduDecomposition{Matrix::zeros(0, 0), {}, 0};
  // Read in place when the view is one row-major run; copy otherwise.
  std::optional<Matrix> copy;
  std::span<const double> values;
  if (auto block = a.c_contiguous_slice()) {
    values = *block;
  } else {
    copy.emplace(common::dense_copy(a));
    values = copy->span();
  }
  auto amax = check_input(values, n);
  if (!amax) return fail(std::move(amax).error());
  UduDecomposition f{Matrix::zeros(n, n), sorn::VecStorage<double>::zeroed(n), n};
  if (auto r = factor(values, f, 1e-12 * *amax); !r) return fail(std::move(r).error());
  return f;
}

}  // namespace sorn_ops::application::linalg::udu
