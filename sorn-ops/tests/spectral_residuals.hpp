// Residuals of the spectral test suites, scaled the LAPACK way so that one
// bound (the kit's RESIDUAL_BOUND) serves every order: reconstruction ||A - Q X Qᵀ||_F / (n ε ||A||_F)
// and orthogonality ||QᵀQ - I||_F / (n ε), on row-major std::vector matrices.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "linalg_support.hpp"
#include "sorn/application/view/immutable.hpp"

namespace spectral_test {

using Mat = std::vector<double>;

using linalg_support::EPS;

inline sorn::ArrayView<double, 2> view_of(const Mat& m, std::size_t rows, std::size_t cols) {
  return sorn::ArrayView<double, 2>(m.data(), *sorn::Layout<2>::c_contiguous({rows, cols}), m.size());
}
inline sorn::ArrayView<double, 2> view_of(const Mat& m, std::size_t n) { return view_of(m, n, n); }

inline double frob(const Mat& m) {
  double s = 0.0;
  for (double v : m) s += v * v;
  return std::sqrt(s);
}

// ||A - Q X Qᵀ||_F / (n ε ||A||_F); 0 for an empty or zero A.
inline double similarity_residual(const Mat& a, const Mat& q, const Mat& x, std::size_t n) {
  const double na = frob(a);
  if (n == 0 || na == 0.0) return 0.0;
  Mat qx(n * n, 0.0), r(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t j = 0; j < n; ++j) qx[i * n + j] += q[i * n + k] * x[k * n + j];
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += qx[i * n + k] * q[j * n + k];
      r[i * n + j] = a[i * n + j] - s;
    }
  return frob(r) / (static_cast<double>(n) * EPS * na);
}

// ||QᵀQ - I||_F / (n ε); 0 for an empty Q.
inline double orthogonality_residual(const Mat& q, std::size_t n) {
  if (n == 0) return 0.0;
  Mat r(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += q[k * n + i] * q[k * n + j];
      r[i * n + j] = s - (i == j ? 1.0 : 0.0);
    }
  return frob(r) / (static_cast<double>(n) * EPS);
}

}  // namespace spectral_test
