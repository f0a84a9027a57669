// Householder reflectors: the worked examples (values, signs, when no
// reflector is made), range safety at both ends of the exponent range, and
// the left and right applications against an explicitly formed H.
#include "sorn_ops/application/linalg/householder/deferred.hpp"
#include "sorn_ops/application/linalg/householder/reflector.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

namespace hh = sorn_ops::application::linalg::householder;

// (H x) computed from the definition, in x's units.
std::vector<double> reflect(const hh::Reflector& h, const std::vector<double>& x) {
  double d = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) d += h.v[i] * x[i];
  std::vector<double> out(x);
  for (std::size_t i = 0; i < x.size(); ++i) out[i] -= h.tau * d * h.v[i];
  return out;
}

TEST(HouseholderTest, WorkedExamples) {
  struct Case {
    std::vector<double> x;
    double beta;
    std::vector<double> v;
    double tau;
  };
  const Case cases[] = {
      {{3, 4}, -5.0, {2.0, 1.0}, 0.4},           // k = 2: v = (3/4 + 5/4, 4/4)
      {{-3, 4}, 5.0, {-2.0, 1.0}, 0.4},          // beta opposes x0
      {{0, 2}, -2.0, {1.0, 1.0}, 1.0},           // a zero x0 gives a negative beta
  };
  for (const Case& c : cases) {
    const auto h = hh::reflector(c.x);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->beta, c.beta);
    ASSERT_EQ(h->v.size(), c.v.size());
    for (std::size_t i = 0; i < c.v.size(); ++i) EXPECT_EQ(h->v[i], c.v[i]);
    EXPECT_EQ(h->tau, c.tau);
    const auto hx = reflect(*h, c.x);
    // H x = (beta, 0): v is scaled, so compare in the scaled units' tolerance.
    EXPECT_NEAR(hx[1], 0.0, 1e-15 * std::fabs(c.beta));
  }
}

TEST(HouseholderTest, NoReflectorWhenNothingIsBelowTheHead) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(hh::reflector(std::vector<double>{}).has_value());
  EXPECT_FALSE(hh::reflector(std::vector<double>{5.0}).has_value());
  EXPECT_FALSE(hh::reflector(std::vector<double>{7, 0, 0}).has_value());
  EXPECT_FALSE(hh::reflector(std::vector<double>{0, -0.0}).has_value());
  EXPECT_TRUE(hh::reflector(std::vector<double>{0, 0, 1e-300}).has_value());
  EXPECT_TRUE(hh::reflector(std::vector<double>{1, nan}).has_value());  // NaN is not zero
}

TEST(HouseholderTest, ExtremeMagnitudesKeepBetaAccurate) {
  const auto big = hh::reflector(std::vector<double>{1e308, 1e308});
  ASSERT_TRUE(big.has_value());
  EXPECT_TRUE(std::isfinite(big->beta));
  EXPECT_TRUE(std::isfinite(big->tau));
  EXPECT_NEAR(big->beta / 1e308, -std::sqrt(2.0), 4e-16);

  // Deep subnormals: squaring them unscaled would give zero.
  const double tiny = 3 * std::numeric_limits<double>::denorm_min();
  const auto small = hh::reflector(std::vector<double>{3 * tiny, 4 * tiny});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->beta, -5 * tiny);
}

TEST(HouseholderTest, LeftAndRightApplicationsMatchTheExplicitReflector) {
  // 4 x 5 matrix; reflect rows 1..3, columns 2..4 from the left.
  std::vector<double> a(20);
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::sin(1.0 + static_cast<double>(i));
  const std::vector<double> x{a[1 * 5 + 2], a[2 * 5 + 2], a[3 * 5 + 2]};
  const auto h = hh::reflector(x);
  ASSERT_TRUE(h.has_value());

  std::vector<double> want(a);
  for (std::size_t c = 2; c < 5; ++c) {
    const auto col = reflect(*h, {a[5 + c], a[10 + c], a[15 + c]});
    for (std::size_t i = 0; i < 3; ++i) want[(i + 1) * 5 + c] = col[i];
  }
  std::vector<double> got(a), scratch;
  hh::apply_left(*h, got, 5, 1, 2, 5, scratch);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-15) << i;
  EXPECT_NEAR(got[5 + 2], h->beta, 1e-15);
  EXPECT_NEAR(got[10 + 2], 0.0, 1e-15);

  // H is symmetric, so a row times H is H times that row.
  std::vector<double> row{a[0], a[1], a[2]};
  const auto want_row = reflect(*h, row);
  hh::apply_right(*h, row);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(row[i], want_row[i], 1e-15);

  // An empty column range touches neither the matrix nor the scratch.
  std::vector<double> untouched(a), marker{42.0};
  hh::apply_left(*h, untouched, 5, 1, 3, 3, marker);
  EXPECT_EQ(untouched, a);
  EXPECT_EQ(marker, std::vector<double>{42.0});
}

// The deferred right products give every row exactly the bits of applying
// each reflector to the whole matrix as it comes: sizes around the row
// block, a partial last block, and an order large enough for the workers.
TEST(HouseholderTest, DeferredRightProductsMatchImmediateOnesBitForBit) {
  for (const std::size_t m : {std::size_t{1}, std::size_t{15}, std::size_t{17}, std::size_t{50}, std::size_t{420}}) {
    std::mt19937_64 rng(m);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> q(m * m), now;
    for (double& x : q) x = u(rng);
    now = q;
    hh::DeferredRightProducts later;
    for (std::size_t j = 0; j + 1 < m; ++j) {
      std::vector<double> x(m - j);
      for (double& e : x) e = u(rng);
      const auto h = hh::reflector(x);
      ASSERT_TRUE(h.has_value());
      for (std::size_t i = 0; i < m; ++i) hh::apply_right(*h, std::span<double>(now.data() + i * m + j, m - j));
      later.push(j, *h);
    }
    later.apply(q, m, m);
    for (std::size_t i = 0; i < m * m; ++i)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(q[i]), std::bit_cast<std::uint64_t>(now[i])) << "m=" << m << " i=" << i;
  }
}

}  // namespace
