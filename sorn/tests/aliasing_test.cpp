// The aliasing (injectivity) test: the documented layouts, overflow reasons,
// and an exhaustive comparison with a brute-force position count over every
// small layout of ranks 1 to 3.
#include <gtest/gtest.h>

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
        Case{{4, 3}, {0, 1}, false}, Case{{3, 4}, {1, 3}, true}));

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

}  // namespace
