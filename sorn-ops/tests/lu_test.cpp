// LU with partial pivoting: pivot choice and tie-breaking, the order of the
// errors and their texts, P A = L U and the inverse on a small random
// matrix, solves through strided right-hand sides, and the panel-blocked
// factorization against the unblocked one bit for bit.
#include "sorn_ops/application/linalg/lu/decompose.hpp"

#include <gtest/gtest.h>

#include "linalg_support.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

using linalg_support::RESIDUAL_BOUND;

namespace {

using linalg_support::view_of;
namespace lu = sorn_ops::application::linalg::lu;
namespace matrix = sorn_ops::application::matrix;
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

// A zero pivot column is an outcome of the factorization, not an input
// error: lu_factor names the column, and only the input errors stay errors.
TEST(LuTest, ZeroPivotColumnIsATypedOutcome) {
  struct Case {
    std::vector<double> a;
    std::size_t column;
  };
  const Case cases[] = {{{0, 1, 0, 2}, 0}, {{1, 2, 2, 4}, 1}, {{1, 2, 3, 2, 4, 6, 1, 1, 1}, 2}};
  for (const Case& c : cases) {
    const std::uint64_t n = c.a.size() == 4 ? 2 : 3;
    const auto r = lu::lu_factor(view_of(c.a, n, n));
    ASSERT_TRUE(r.has_value());
    const auto* singular = std::get_if<lu::SingularPivot>(&*r);
    ASSERT_NE(singular, nullptr);
    EXPECT_EQ(singular->column, c.column);
    EXPECT_EQ(singular->error().display(), "Storage error: LU pivot column " + std::to_string(c.column) +
                                               " is exactly zero: matrix is singular");
  }
  const std::vector<double> regular{0, 1, 1, 0};
  const auto factored = lu::lu_factor(view_of(regular, 2, 2));
  ASSERT_TRUE(factored.has_value());
  ASSERT_TRUE(std::holds_alternative<lu::LuDecomposition>(*factored));
  EXPECT_EQ(std::get<lu::LuDecomposition>(*factored).sign, -1);
  const auto wide = lu::lu_factor(view_of({1, 2, 3, 4, 5, 6}, 2, 3));
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().display(), "Shape mismatch: lhs [2, 3], rhs [2, 2]");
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
      EXPECT_LT(std::fabs(a[r->perm[i] * n + j] - lu_ij) / (n * eps * norm_a), RESIDUAL_BOUND);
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

// Small integers make many equal candidate pivots and exact zero
// multipliers (whose signed-zero updates must match too); normal entries
// make full-precision chains; a matrix whose rows below 70 vanish in the
// first 71 columns fails at pivot column 70, after several panels and
// trailing products. Every block size, and the automatic choice, must
// reproduce the unblocked factors, permutation, sign, inverse and error bit
// for bit.
struct BitInput {
  std::size_t n;
  std::vector<double> a;
};

// Small integers and normal entries at each order, then (last) a 100 x 100
// matrix whose rows below 70 vanish in the first 71 columns.
std::vector<BitInput> bit_inputs(std::initializer_list<std::size_t> orders) {
  std::vector<BitInput> inputs;
  for (const std::size_t n : orders) {
    std::mt19937_64 gen(n);
    std::uniform_int_distribution<int> small(-2, 2);
    std::vector<double> ints(n * n);
    for (double& v : ints) v = small(gen);
    inputs.push_back({n, std::move(ints)});
    inputs.push_back({n, linalg_support::random_matrix(n, n, static_cast<unsigned>(n))});
  }
  const std::size_t n = 100;
  std::vector<double> a = linalg_support::random_matrix(n, n, 11);
  for (std::size_t i = 70; i < n; ++i)
    for (std::size_t j = 0; j <= 70; ++j) a[i * n + j] = 0.0;
  inputs.push_back({n, std::move(a)});
  return inputs;
}

std::vector<std::uint64_t> bits(const sorn::Array<double, 2>& m) {
  std::vector<std::uint64_t> out;
  for (double v : m.as_slice()) out.push_back(std::bit_cast<std::uint64_t>(v));
  return out;
}

TEST(LuTest, BlockedFactorizationAndInverseMatchUnblockedBitForBit) {
  const std::vector<BitInput> inputs = bit_inputs({1u, 7u, 63u, 64u, 65u, 128u, 129u, 200u});
  // A failed assertion leaves the test with the switch still set.
  struct Unforce {
    ~Unforce() { matrix::force_matmul_threads_for_testing(std::nullopt); }
  } unforce;
  std::size_t failures = 0;
  for (const BitInput& in : inputs) {
    const auto reference = lu::lu_decompose_blocked(view_of(in.a, in.n, in.n), 0);
    const auto reference_inv = lu::inv_blocked(view_of(in.a, in.n, in.n), 0);
    // 0: the cost model's choice; 3: every trailing product split in row
    // ranges on the executor, each negating its own rows of L.
    for (const std::size_t threads : {0u, 3u}) {
      matrix::force_matmul_threads_for_testing(threads == 0 ? std::nullopt : std::optional<std::size_t>(threads));
      for (const std::size_t block : {1u, 5u, 16u, 64u, 100u}) {
        for (const bool automatic : {false, true}) {
          SCOPED_TRACE("n " + std::to_string(in.n) + " block " + std::to_string(block) +
                       (automatic ? " (automatic)" : "") + " threads " + std::to_string(threads));
          const auto got = automatic ? lu::lu_decompose(view_of(in.a, in.n, in.n))
                                     : lu::lu_decompose_blocked(view_of(in.a, in.n, in.n), block);
          const auto got_inv = automatic ? lu::inv(view_of(in.a, in.n, in.n))
                                         : lu::inv_blocked(view_of(in.a, in.n, in.n), block);
          ASSERT_EQ(got.has_value(), reference.has_value());
          ASSERT_EQ(got_inv.has_value(), reference.has_value());
          if (!reference.has_value()) {
            ++failures;
            EXPECT_EQ(got.error().display(), reference.error().display());
            EXPECT_EQ(got_inv.error().display(), reference_inv.error().display());
            continue;
          }
          EXPECT_EQ(got->perm, reference->perm);
          EXPECT_EQ(got->sign, reference->sign);
          EXPECT_EQ(bits(got->factors), bits(reference->factors));
          EXPECT_EQ(bits(*got_inv), bits(*reference_inv));
        }
      }
      matrix::force_matmul_threads_for_testing(std::nullopt);
    }
  }
  // The constructed singular matrix did fail, at the expected column.
  EXPECT_GE(failures, 20u);
  const auto singular = lu::lu_decompose(view_of(inputs.back().a, 100, 100));
  ASSERT_FALSE(singular.has_value());
  EXPECT_NE(singular.error().display().find("LU pivot column 70 is exactly zero"), std::string::npos);
  for (const std::size_t block : {0u, 1u, 16u, 64u}) {
    const auto outcome = lu::lu_factor_blocked(view_of(inputs.back().a, 100, 100), block);
    ASSERT_TRUE(outcome.has_value());
    const auto* pivot = std::get_if<lu::SingularPivot>(&*outcome);
    ASSERT_NE(pivot, nullptr) << "block " << block;
    EXPECT_EQ(pivot->column, 70u);
  }
}

// The look-ahead schedule hands its items to whichever participant claims
// them first; for every panel width, on the caller alone, on three and on
// every thread the executor has (once with every product split as well), and
// as lu_factor schedules it, the factors, permutation, sign and singular
// column are the unblocked ones.
TEST(LuTest, LookaheadScheduleMatchesUnblockedForEveryThreadCount) {
  const std::vector<BitInput> inputs = bit_inputs({1u, 2u, 65u, 130u, 320u});
  struct Unforce {
    ~Unforce() { matrix::force_matmul_threads_for_testing(std::nullopt); }
  } unforce;
  const std::size_t all = tavrel::parallel::worker_count() + 1;
  for (const BitInput& in : inputs) {
    const auto reference = lu::lu_factor_blocked(view_of(in.a, in.n, in.n), 0);
    ASSERT_TRUE(reference.has_value());
    const auto expect_reference = [&](const sorn::Result<lu::Factorization>& got) {
      ASSERT_TRUE(got.has_value());
      ASSERT_EQ(got->index(), reference->index());
      if (const auto* pivot = std::get_if<lu::SingularPivot>(&*reference)) {
        EXPECT_EQ(std::get<lu::SingularPivot>(*got).column, pivot->column);
        return;
      }
      const auto& want = std::get<lu::LuDecomposition>(*reference);
      const auto& have = std::get<lu::LuDecomposition>(*got);
      EXPECT_EQ(have.perm, want.perm);
      EXPECT_EQ(have.sign, want.sign);
      EXPECT_EQ(bits(have.factors), bits(want.factors));
    };
    for (const std::size_t panel : {1u, 7u, 16u, 64u, 96u, 100u}) {
      for (const std::size_t participants : {1u, 3u, 0u, 1000u}) {
        // 0: every participant the executor has, with each product inside an
        // item forced to split; 1000: more participants than panels.
        const std::size_t asked = participants == 0 ? all : participants;
        matrix::force_matmul_threads_for_testing(participants == 0 ? std::optional<std::size_t>(3) : std::nullopt);
        SCOPED_TRACE("n " + std::to_string(in.n) + " panel " + std::to_string(panel) + " participants " +
                     std::to_string(asked));
        const auto got = lu::lu_factor_lookahead(view_of(in.a, in.n, in.n), panel, asked);
        matrix::force_matmul_threads_for_testing(std::nullopt);
        expect_reference(got);
      }
    }
    // lu_factor's own schedule and panel width (the look-ahead one from
    // order 320 when the executor has workers).
    SCOPED_TRACE("n " + std::to_string(in.n) + " as lu_factor chooses");
    expect_reference(lu::lu_factor(view_of(in.a, in.n, in.n)));
  }
  // The errors of the input come first, as lu_factor's.
  const std::vector<double> wide{1, 2, 3, 4, 5, 6};
  const auto shape = lu::lu_factor_lookahead(view_of(wide, 2, 3), 16, all);
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().display(), "Shape mismatch: lhs [2, 3], rhs [2, 2]");
  const std::vector<double> infinite{1, 0, 0, std::numeric_limits<double>::infinity()};
  const auto non_finite = lu::lu_factor_lookahead(view_of(infinite, 2, 2), 16, all);
  ASSERT_FALSE(non_finite.has_value());
  EXPECT_EQ(non_finite.error().display(), "Storage error: LU input contains a non-finite value");
  const std::vector<double> none;
  const auto empty = lu::lu_factor_lookahead(view_of(none, 0, 0), 16, all);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(std::get<lu::LuDecomposition>(*empty).order(), 0u);
}

}  // namespace
