// The linear-algebra test kit: the residual bound every factorization test
// checks against, the double format's epsilon, row-major views over test
// vectors, identity matrices and seeded random matrices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/layout/layout.hpp"

namespace linalg_support {

// Residuals scaled the LAPACK way (by the order, epsilon and the norm of the
// input) stay below this bound on every order.
constexpr double RESIDUAL_BOUND = 30.0;

// The spacing of doubles at 1.
constexpr double EPS = 0x1p-52;

// A row-major rows x cols view of v (which must outlive it).
inline sorn::ArrayView<double, 2> view_of(const std::vector<double>& v, std::uint64_t rows, std::uint64_t cols) {
  return sorn::ArrayView<double, 2>(
      v.data(), sorn::Layout<2>{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0}, v.size());
}

// The n x n identity, row-major.
inline std::vector<double> identity(std::size_t n) {
  std::vector<double> m(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) m[i * n + i] = 1.0;
  return m;
}

// Standard normal entries, row-major, reproducible from the seed.
inline std::vector<double> random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> dist;
  std::vector<double> a(rows * cols);
  for (double& v : a) v = dist(gen);
  return a;
}

// Entries uniform in [-1, 1), row-major, reproducible from the seed.
inline std::vector<double> random_uniform_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> a(rows * cols);
  for (double& v : a) v = dist(gen);
  return a;
}

}  // namespace linalg_support
