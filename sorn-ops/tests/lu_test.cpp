// LU with partial pivoting: pivot choice and tie-breaking, the order of the
// errors and their texts, P A = L U and the inverse on a small random
// matrix, and solves through strided right-hand sides.
#include "sorn_ops/application/linalg/lu/decompose.hpp"

#include <gtest/gtest.h>

#include "linalg_support.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using linalg_support::view_of;
namespace lu = sorn_ops::application::linalg::lu;
using sorn::ArrayView;
using sorn::Layout;

TEST(LuTest, PivotChoiceAndTies) {
  struct Case {
    std::vector<double> a;
    std::vector<std::size_t> perm;
    int sign;
    std::vector<double> factors;
  };
  const Case cases[] = {
      {{1, 5, -1, 3}, {0, 1}, 1, {1, 5, -1, 8}},     // equal magnitudes keep the earlier row
      {{0, 1, 1, 0}, {1, 0}, -1, {1, 0, 0, 1}},      // one exchange
      {{1, 2, 4, 2}, {1, 0}, -1, {4, 2, 0.25, 1.5}},  // |4| > |1|
      {{4}, {0}, 1, {4}},
      {{1e-300, 0, 0, 1}, {0, 1}, 1, {1e-300, 0, 0, 1}},  // tiny pivots are accepted
  };
  for (const Case& c : cases) {
    const std::uint64_t n = c.perm.size();
    const auto r = lu::lu_decompose(view_of(c.a, n, n));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->perm, c.perm);
    EXPECT_EQ(r->sign, c.sign);
    const auto got = r->factors.as_slice();
    EXPECT_EQ(std::vector<double>(got.begin(), got.end()), c.factors);
  }
  const std::vector<double> none;
  const auto empty = lu::lu_decompose(view_of(none, 0, 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->order(), 0u);
  EXPECT_EQ(empty->sign, 1);
  const auto empty_inv = lu::inv(view_of(none, 0, 0));
  ASSERT_TRUE(empty_inv.has_value());
  EXPECT_EQ(empty_inv->shape()[0], 0u);
}

TEST(LuTest, ErrorsComeInOrderWithTheirTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> a;
    std::uint64_t rows, cols;
    const char* text;
  };
  const Case cases[] = {
      {{1, 2, 3, nan, 5, 6}, 2, 3, "Shape mismatch: lhs [2, 3], rhs [2, 2]"},
      // The NaN sits where no elimination step would read it.
      {{0, 1, 0, 0, 2, 0, 0, 3, nan}, 3, 3, "Storage error: LU input contains a non-finite value"},
      {{0, 1, 0, 2}, 2, 2, "Storage error: LU pivot column 0 is exactly zero: matrix is singular"},
      // Row 1 is chosen, 2 - 0.5 * 4 is exactly 0.
      {{1, 2, 2, 4}, 2, 2, "Storage error: LU pivot column 1 is exactly zero: matrix is singular"},
  };
  for (const Case& c : cases) {
    const auto r = lu::lu_decompose(view_of(c.a, c.rows, c.cols));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.text);
    const auto i = lu::inv(view_of(c.a, c.rows, c.cols));
    ASSERT_FALSE(i.has_value());
    EXPECT_EQ(i.error().display(), c.text);
  }
}

TEST(LuTest, FactorsReconstructAndTheInverseInverts) {
  const std::size_t n = 9;
  const std::vector<double> a = linalg_support::random_matrix(n, n, 7);
  const auto r = lu::lu_decompose(view_of(a, n, n));
  ASSERT_TRUE(r.has_value());
  const double eps = std::ldexp(1.0, -52);
  double norm_a = 0.0;
  for (double v : a) norm_a = std::max(norm_a, std::fabs(v));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double lu_ij = 0.0;
      for (std::size_t k = 0; k <= std::min(i, j); ++k) {
        const double l = k == i ? 1.0 : *r->factors.get(i, k);
        lu_ij += l * *r->factors.get(k, j);
      }
      EXPECT_LT(std::fabs(a[r->perm[i] * n + j] - lu_ij) / (n * eps * norm_a), 30.0);
    }
  }
  const auto inverse = lu::inv(view_of(a, n, n));
  ASSERT_TRUE(inverse.has_value());
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += a[i * n + k] * *inverse->get(k, j);
      EXPECT_NEAR(s, i == j ? 1.0 : 0.0, 1e-12);
    }
  }
}

TEST(LuTest, SolvesWithUnitAndStridedRightHandSides) {
  const std::vector<double> a{0, 1, 1, 0};
  const auto r = lu::lu_decompose(view_of(a, 2, 2));
  ASSERT_TRUE(r.has_value());
  const std::vector<double> b{5, 9, 7};
  const auto unit = r->solve(ArrayView<double, 1>(b.data(), Layout<1>{{2}, {1}, 0}, 3));
  ASSERT_TRUE(unit.has_value());
  EXPECT_EQ(*unit->get(0), 9.0);
  EXPECT_EQ(*unit->get(1), 5.0);
  // b = (5, 7) read with stride 2.
  const auto strided = r->solve(ArrayView<double, 1>(b.data(), Layout<1>{{2}, {2}, 0}, 3));
  ASSERT_TRUE(strided.has_value());
  EXPECT_EQ(*strided->get(0), 7.0);
  EXPECT_EQ(*strided->get(1), 5.0);
  const auto wrong = r->solve(ArrayView<double, 1>(b.data(), Layout<1>{{3}, {1}, 0}, 3));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().display(), "Shape mismatch: lhs [3], rhs [2]");
}

}  // namespace
