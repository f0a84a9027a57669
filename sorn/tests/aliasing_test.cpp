// The aliasing (injectivity) test: hand-picked layouts, overflow reasons,
// an exhaustive comparison with a brute-force position count over every small
// layout of ranks 1 to 3, and a seeded sample of layouts of ranks 4 to 6.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "sorn/domain/layout/injectivity.hpp"

namespace {

namespace k = sorn::domain::layout::kernels;
using sorn::SornError;
using U = std::vector<std::uint64_t>;
using S = std::vector<std::int64_t>;

struct Case {
  U shape;
  S strides;
  bool injective;
};

class InjectivityTest : public ::testing::TestWithParam<Case> {};

TEST_P(InjectivityTest, Decides) {
  const auto& c = GetParam();
  auto r = k::is_injective(c.shape, c.strides);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, c.injective);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, InjectivityTest,
    ::testing::Values(
        // Nested strides: settled by the greedy pass.
        Case{{2, 3}, {3, 1}, true}, Case{{2, 3}, {1, 2}, true}, Case{{2, 3}, {-3, -1}, true},
        Case{{2, 3}, {3, -1}, true}, Case{{2, 2}, {3, 2}, true},
        // Undecided by the greedy pass; the exact search answers.
        Case{{2, 3}, {2, 1}, false}, Case{{2, 2}, {1, 1}, false}, Case{{2, 2}, {2, 2}, false},
        Case{{2, 3}, {3, 2}, true}, Case{{3, 3}, {3, 2}, true}, Case{{4, 3}, {2, 3}, false}, Case{{2, 2, 2}, {4, 3, 2}, true},
        // Zero strides, empty and one-element layouts.
        Case{{3, 1}, {1, 0}, true}, Case{{3, 2}, {1, 0}, false}, Case{{4}, {0}, false}, Case{{4}, {-5}, true},
        Case{{0, 3}, {0, 0}, true}, Case{{1, 1, 1}, {0, 0, 0}, true}, Case{{}, {}, true},
        // Broadcast and transposed views of row-major data.
        Case{{4, 3}, {0, 1}, false}, Case{{3, 4}, {1, 3}, true},
        // Extreme strides: magnitudes of 2^63 and sums beyond 64 bits in the exact search.
        Case{{2, 2}, {INT64_MIN, INT64_MIN}, false}, Case{{2, 3}, {INT64_MIN, 1}, true},
        Case{{3, 2}, {INT64_MAX, INT64_MIN}, true}, Case{{2, 2}, {INT64_MAX, -INT64_MAX}, false}));

TEST(InjectivityTest, OverflowReasons) {
  struct OverflowCase {
    U shape;
    S strides;
    const char* reason;
  };
  const OverflowCase cases[] = {
      {{std::uint64_t(1) << 33}, {std::int64_t(1) << 32}, "layout injectivity axis span"},
      {{3, 3}, {1, INT64_MAX}, "layout injectivity covered span"},
      {{std::uint64_t(1) << 32, (std::uint64_t(1) << 32) + 1}, {1, 1}, "layout shape product"},
  };
  for (const auto& c : cases) {
    auto r = k::is_injective(c.shape, c.strides);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), SornError::overflow(c.reason));
  }
}

// Brute force: count the distinct positions of every multi-index.
bool distinct_positions(const U& shape, const S& strides) {
  std::set<std::int64_t> seen;
  std::vector<std::uint64_t> idx(shape.size(), 0);
  for (auto e : shape)
    if (e == 0) return true;
  for (;;) {
    std::int64_t p = 0;
    for (std::size_t a = 0; a < shape.size(); ++a) p += std::int64_t(idx[a]) * strides[a];
    if (!seen.insert(p).second) return false;
    std::size_t a = shape.size();
    while (a > 0) {
      --a;
      if (++idx[a] < shape[a]) break;
      idx[a] = 0;
      if (a == 0) return true;
    }
    if (shape.empty()) return true;
  }
}

TEST(InjectivityTest, AgreesWithBruteForceOnSmallLayouts) {
  const std::uint64_t extents[] = {1, 2, 3, 4};
  const std::int64_t strides[] = {-5, -3, -2, -1, 0, 1, 2, 3, 4, 6};
  std::size_t checked = 0;
  for (std::size_t rank = 1; rank <= 3; ++rank) {
    std::size_t shapes = 1, strs = 1;
    for (std::size_t i = 0; i < rank; ++i) shapes *= std::size(extents), strs *= std::size(strides);
    for (std::size_t si = 0; si < shapes; ++si)
      for (std::size_t ti = 0; ti < strs; ++ti) {
        U shape(rank);
        S st(rank);
        for (std::size_t a = 0, x = si, y = ti; a < rank; ++a, x /= std::size(extents), y /= std::size(strides)) {
          shape[a] = extents[x % std::size(extents)];
          st[a] = strides[y % std::size(strides)];
        }
        auto r = k::is_injective(shape, st);
        ASSERT_TRUE(r.has_value());
        ASSERT_EQ(*r, distinct_positions(shape, st))
            << "shape " << ::testing::PrintToString(shape) << " strides " << ::testing::PrintToString(st);
        ++checked;
      }
  }
  EXPECT_GT(checked, 60000u);
}

// Ranks 4 to 6 cannot be enumerated exhaustively; a fixed-seed sample mixes
// nested strides (greedy pass), near-misses that need the exact search and
// repeated or zero strides, and every answer is checked by brute force.
TEST(InjectivityTest, AgreesWithBruteForceOnHigherRanks) {
  std::mt19937_64 rng(0x5eed);
  std::uniform_int_distribution<std::uint64_t> extent(1, 3);
  std::uniform_int_distribution<std::int64_t> small_stride(-7, 7);
  std::size_t aliasing = 0, injective = 0;
  for (int trial = 0; trial < 6000; ++trial) {
    const std::size_t rank = 4 + trial % 3;
    U shape(rank);
    S st(rank);
    for (std::size_t a = 0; a < rank; ++a) shape[a] = extent(rng);
    if (trial % 4 == 0) {
      // Row-major strides in a shuffled axis order with random signs: always injective.
      std::vector<std::size_t> order(rank);
      for (std::size_t a = 0; a < rank; ++a) order[a] = a;
      std::shuffle(order.begin(), order.end(), rng);
      std::int64_t p = 1;
      for (std::size_t a : order) {
        st[a] = (rng() & 1) ? p : -p;
        p *= std::int64_t(shape[a]);
      }
    } else {
      for (std::size_t a = 0; a < rank; ++a) st[a] = small_stride(rng) * ((trial % 4 == 1) ? 5 : 1);
    }
    auto r = k::is_injective(shape, st);
    ASSERT_TRUE(r.has_value());
    const bool want = distinct_positions(shape, st);
    ASSERT_EQ(*r, want) << "shape " << ::testing::PrintToString(shape) << " strides " << ::testing::PrintToString(st);
    ++(want ? injective : aliasing);
  }
  // The sample exercises both answers substantially.
  EXPECT_GT(aliasing, 1000u);
  EXPECT_GT(injective, 1500u);
}

// Large extents with strides that nest are settled without enumeration: the
// greedy pass alone answers, so these return at once despite ~2^60 elements.
TEST(InjectivityTest, LargeNestedLayoutsNeedNoSearch) {
  const std::uint64_t big = std::uint64_t(1) << 20;
  const Case cases[] = {
      {{big, big, big}, {std::int64_t(big * big), std::int64_t(big), 1}, true},
      {{big, big, big}, {1, -std::int64_t(big), std::int64_t(big * big)}, true},
      {{big, big, big}, {std::int64_t(big * big), 0, 1}, false},
      {{big, 2, big}, {std::int64_t(2 * big + 1), std::int64_t(big), 1}, true},
  };
  for (const auto& c : cases) {
    auto r = k::is_injective(c.shape, c.strides);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.injective);
  }
}

}  // namespace
