// The power-of-two scaling gate: its integer arithmetic (ceil log2, pairwise
// squares, the norm-ratio bound, the exponent search), the exponents it picks
// for extreme single entries under each bound rule, when it declines to
// scale, and the restore step.
#include "sorn_ops/application/linalg/scaling/gate.hpp"
#include "sorn_ops/application/linalg/scaling/norm_ratio.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

#include <gtest/gtest.h>

#include "linalg_support.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <span>
#include <limits>
#include <vector>

namespace {

using linalg_support::view_of;
namespace sc = sorn_ops::application::linalg::scaling;
using sorn::ArrayView;
using sorn::Layout;

// The pairwise sum as its definition reads: halves split at floor(len / 2),
// each leaf (d / x)^2, each node the two halves brought to the larger
// exponent with scale_pow2 and halved once it reaches 2.
std::pair<std::int32_t, double> pairwise_by_definition(std::span<const double> d, double x) {
  if (d.size() == 1) return {0, (d[0] / x) * (d[0] / x)};
  const std::size_t h = d.size() / 2;
  const auto [e1, s1] = pairwise_by_definition(d.first(h), x);
  const auto [e2, s2] = pairwise_by_definition(d.subspan(h), x);
  const std::int32_t top = std::max(e1, e2);
  const double s = sorn_ops::application::linalg::common::scale_pow2(s1, e1 - top) +
                   sorn_ops::application::linalg::common::scale_pow2(s2, e2 - top);
  return s >= 2.0 ? std::make_pair(top + 1, s * 0.5) : std::make_pair(top, s);
}

// Every length up to 70 and two long ones, over entries spread across many
// binades (so the nodes shift by many different exponents) and with squared
// ratios deep in the subnormal range: the same exponent and bits. The
// longest is summed in subtrees on the executor's threads and joined on the
// caller, which must keep the tree of the definition.
TEST(ScalingGateTest, PairwiseSquaresFollowItsDefinitionBitForBit) {
  std::mt19937_64 gen(21);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> binade(-560, 0);
  for (std::size_t len : {1, 2, 3, 4, 5, 7, 8, 9, 16, 31, 33, 64, 70, 1000, 200003}) {
    for (int spread : {0, 8, 560}) {
      std::vector<double> d(len);
      double largest = 0.0;
      for (double& v : d) {
        v = std::ldexp(unit(gen), spread == 0 ? 0 : binade(gen) % (spread + 1));
        largest = std::max(largest, std::fabs(v));
      }
      EXPECT_EQ(sc::pairwise_squares(d, largest), pairwise_by_definition(d, largest)) << len << " " << spread;
    }
  }
}

TEST(ScalingGateTest, IntegerArithmetic) {
  const std::pair<std::uint64_t, std::int32_t> logs[] = {{1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {1024, 10},
                                                         {1025, 11}, {UINT64_MAX, 64}};
  for (auto [x, want] : logs) EXPECT_EQ(sc::ceil_log2(x), want) << x;

  EXPECT_EQ(sc::pairwise_squares(std::vector<double>{3, 4}, 4.0), std::make_pair(0, 1.5625));
  EXPECT_EQ(sc::pairwise_squares(std::vector<double>{7, 7, 7, 7}, 7.0), std::make_pair(2, 1.0));
  EXPECT_EQ(sc::pairwise_squares(std::vector<double>{}, 1.0), std::make_pair(0, 0.0));

  // ||(3, 4)|| / 4 = 1.25: log2 bound 1 (cap ceil(1/2) = 1); four equal
  // entries have ratio exactly 2, bound 1; a single entry has ratio 1, bound 0.
  EXPECT_EQ(sc::norm_ratio_log2(std::vector<double>{3, 4}, 4.0), 1);
  EXPECT_EQ(sc::norm_ratio_log2(std::vector<double>{7, 7, 7, 7}, 7.0), 1);
  EXPECT_EQ(sc::norm_ratio_log2(std::vector<double>{5}, 5.0), 0);
  // Tiny entries beside one large one: their squared ratios underflow, the
  // sum is exactly 1 and the bound 0, far below the cap ceil(6 / 2) = 3.
  std::vector<double> spiky(64, 1e-300);
  spiky[17] = 1e300;
  EXPECT_EQ(sc::norm_ratio_log2(spiky, 1e300), 0);
  // Sixty-four equal entries: ratio 8, bound 3 (the cap).
  EXPECT_EQ(sc::norm_ratio_log2(std::vector<double>(64, 2.5), 2.5), 3);

  EXPECT_FALSE(sc::balancing_exponent(1.0, 0.5, 2.0).has_value());
  EXPECT_FALSE(sc::balancing_exponent(2.0, 0.5, 2.0).has_value());
  EXPECT_EQ(sc::balancing_exponent(4.0, 0.5, 2.0), 1);   // 4 * 2^-1 = 2 <= hi
  EXPECT_EQ(sc::balancing_exponent(4.1, 0.5, 2.0), 2);
  EXPECT_EQ(sc::balancing_exponent(0.25, 0.5, 2.0), -1);
  EXPECT_EQ(sc::balancing_exponent(0.2, 0.5, 2.0), -2);
  EXPECT_EQ(sc::balancing_exponent(std::numeric_limits<double>::denorm_min(), 1.0, 2.0), -1074);
  // No power of two brings these into a band; the search used not to end.
  EXPECT_FALSE(sc::balancing_exponent(std::numeric_limits<double>::infinity(), 0.5, 2.0).has_value());
  EXPECT_FALSE(sc::balancing_exponent(std::numeric_limits<double>::quiet_NaN(), 0.5, 2.0).has_value());
}

TEST(ScalingGateTest, ExponentsForExtremeEntries) {
  struct Case {
    const char* rule;
    double entry;
    std::int32_t exponent;
  };
  const Case cases[] = {
      {"svd", 1e300, 486},
      {"svd", 1e-300, -512},
      {"col_piv_qr", 1e300, 485},
      {"francis", 1e300, 485},
  };
  for (const Case& c : cases) {
    const std::vector<double> v{c.entry};
    const auto view = view_of(v, 1, 1);
    const std::string rule = c.rule;
    auto r = rule == "svd" ? sc::balanced_svd(view, 1, 1)
                           : rule == "francis" ? sc::balanced_francis(view, 1) : sc::balanced_col_piv_qr(view);
    ASSERT_TRUE(r.has_value()) << c.rule;
    auto* scaled = std::get_if<sc::Scaled>(&*r);
    ASSERT_NE(scaled, nullptr) << c.rule << " " << c.entry;
    EXPECT_EQ(scaled->exponent, c.exponent) << c.rule << " " << c.entry;
    EXPECT_EQ(*scaled->matrix.get(0, 0), std::scalbn(c.entry, -c.exponent));
  }

  // The band edges of the worked cases.
  const std::vector<double> one{1e300};
  const auto svd = sc::svd_bound(one, 1e300, 1, 1);
  ASSERT_TRUE(svd.has_value());
  EXPECT_NEAR(svd->hi / 6.7039e153, 1.0, 1e-4);
  EXPECT_NEAR(svd->lo / 1.0010e-146, 1.0, 1e-4);
  const auto qr = sc::col_piv_qr_bound(1);
  ASSERT_TRUE(qr.has_value());
  EXPECT_NEAR(qr->hi / 1.3408e154, 1.0, 1e-4);
  EXPECT_EQ(qr->lo, svd->lo);
}

// A view that is not row-major is scaled into a row-major copy of its own
// entries: the transposed view of a 2 x 3 matrix gives the 3 x 2 transpose.
TEST(ScalingGateTest, StridedViewIsScaledIntoARowMajorCopy) {
  const std::vector<double> v{1e300, 2e300, 3e300, -4e300, 5e300, 6e300};
  const std::array<std::uint64_t, 2> shape{3, 2};
  const ArrayView<double, 2> transposed(v.data(), Layout<2>{shape, {1, 3}, 0}, v.size());
  const auto r = sc::balanced_svd(transposed, 3, 2);
  ASSERT_TRUE(r.has_value());
  const auto* scaled = std::get_if<sc::Scaled>(&*r);
  ASSERT_NE(scaled, nullptr);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 2; ++j)
      EXPECT_EQ(*scaled->matrix.get(i, j), std::scalbn(v[j * 3 + i], -scaled->exponent)) << i << "," << j;
}

TEST(ScalingGateTest, DeclinesModerateEmptyZeroAndNonFiniteInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::vector<double>> inputs = {
      {1.0, -0.5, 0.25, 0.0}, {0.0, 0.0, 0.0, 0.0}, {1e300, nan, 1e300, 1.0}, {inf, 1e-300, 0.0, 1.0}};
  for (const auto& v : inputs) {
    const auto check = [](const sc::Result<sc::Balanced>& r) {
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(std::holds_alternative<sc::NotScaled>(*r));
    };
    check(sc::balanced_svd(view_of(v, 2, 2), 2, 2));
    check(sc::balanced_francis(view_of(v, 2, 2), 2));
    check(sc::balanced_col_piv_qr(view_of(v, 2, 2)));
  }
  const std::vector<double> none;
  const auto empty = sc::balanced_svd(view_of(none, 0, 3), 0, 3);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(std::holds_alternative<sc::NotScaled>(*empty));
}

// Both outcomes carry the input as the gate read it, so a caller never reads
// its view again: an array another thread writes to during the call cannot
// pass the gate's checks and then feed the decomposition something else.
TEST(ScalingGateTest, BothOutcomesCarryTheInputAsRead) {
  for (const double scale : {1.0, 1e300}) {
    std::vector<double> v{1.0 * scale, -2.0 * scale, 0.5 * scale, 4.0 * scale};
    const std::vector<double> before = v;
    auto results = std::array{sc::balanced_svd(view_of(v, 2, 2), 2, 2), sc::balanced_francis(view_of(v, 2, 2), 2),
                              sc::balanced_col_piv_qr(view_of(v, 2, 2))};
    std::fill(v.begin(), v.end(), std::numeric_limits<double>::infinity());
    for (const auto& r : results) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(std::holds_alternative<sc::Scaled>(*r), scale != 1.0);
      const std::int32_t e = sc::exponent_to_restore(*r);
      for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(std::scalbn(*sc::matrix_of(*r).get(i / 2, i % 2), e), before[i]) << scale << " " << i;
    }
  }
}

TEST(ScalingGateTest, RestoreScalesEverythingThenRejectsTheFirstNonFinite) {
  std::vector<double> ok{1.5, -3.0};
  ASSERT_TRUE(sc::restore(ok, 10));
  EXPECT_EQ(ok, (std::vector<double>{1536.0, -3072.0}));

  std::vector<double> inf{1.0, std::numeric_limits<double>::infinity()};
  const auto r = sc::restore(inf, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Arithmetic overflow in layout calculations: eigenvalue exceeds the scalar range");

  std::vector<double> big{1e300, 2.0};
  const auto q = sc::restore_checked(big, 100, "R entry exceeds the scalar range");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().display(), "Arithmetic overflow in layout calculations: R entry exceeds the scalar range");
  EXPECT_EQ(big[1], std::scalbn(2.0, 100));  // scaled even after the overflow
}

}  // namespace
