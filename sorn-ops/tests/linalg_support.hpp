// Fixtures shared by the linear-algebra tests: row-major views over test
// vectors and seeded random matrices.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/layout/layout.hpp"

namespace linalg_support {

// A row-major rows x cols view of v (which must outlive it).
inline sorn::ArrayView<double, 2> view_of(const std::vector<double>& v, std::uint64_t rows, std::uint64_t cols) {
  return sorn::ArrayView<double, 2>(
      v.data(), sorn::Layout<2>{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0}, v.size());
}

// Standard normal entries, row-major, reproducible from the seed.
inline std::vector<double> random_matrix(std::size_t rows, std::size_t cols, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::normal_distribution<double> dist;
  std::vector<double> a(rows * cols);
  for (double& v : a) v = dist(gen);
  return a;
}

}  // namespace linalg_support
