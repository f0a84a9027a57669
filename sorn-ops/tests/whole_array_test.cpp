// The whole-array sum: the portable slice sum bit for bit against a reference
// written here in the fixed order, and reduce_all over contiguous,
// column-major, strided, reversed, empty and rank 1 to 6 views against a
// straightforward reference traversal; plus its errors.
#include "sorn_ops/application/reduction/whole_array.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "isa_paths.hpp"
#include "jostra/simd/dispatch.hpp"

namespace {

namespace whole_array = sorn_ops::application::reduction::whole_array;
using sorn::ArrayView;
using sorn::Layout;

bool same_bits(float x, float y) { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); }
using sorn_ops::test::for_each_isa_path;
using sorn_ops::test::Isa;

std::vector<float> values(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen) * std::ldexp(1.0f, static_cast<int>(gen() % 15) - 7);
  return v;
}

// The slice sum of the active path, with L its lane count: element i of a
// complete 4L-block goes to lane (i mod L) of accumulator (i mod 4L) / L,
// each starting at +0.0; accumulators combine pairwise; up to three groups
// of L add lane-wise; the lanes fold as the path folds them (left to right
// in the portable loop, halving in the kernels); the zero-padded tail is
// folded on its own and added last.
float reference_slice_sum(std::span<const float> x) {
  const Isa isa = jostra::simd::active_isa();
  const std::size_t L = sorn_ops::test::lanes_of<float>(isa), B = 4 * L;
  const std::size_t n = x.size(), blocked = n / B * B, grouped = n / L * L;
  if (n == 0) return 0.0f;
  std::vector<float> v(B, 0.0f), s(L);
  for (std::size_t i = 0; i < blocked; ++i) v[i % B] = v[i % B] + x[i];
  for (std::size_t l = 0; l < L; ++l) s[l] = (v[l] + v[L + l]) + (v[2 * L + l] + v[3 * L + l]);
  for (std::size_t i = blocked; i < grouped; ++i) s[i % L] = s[i % L] + x[i];
  const float sum = sorn_ops::test::fold_lanes(s, isa);
  if (grouped == n) return sum;
  std::vector<float> t(L, 0.0f);
  for (std::size_t i = grouped; i < n; ++i) t[i - grouped] = x[i];
  return sum + sorn_ops::test::fold_lanes(t, isa);
}

TEST(SliceSumTest, EveryPathMatchesItsOrder) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 12u, 15u, 16u, 17u, 21u, 31u, 32u, 35u, 100u, 1001u, 65537u}) {
    const auto x = values(n, 5);
    for_each_isa_path([&](Isa isa) {
      const float want = reference_slice_sum(x);
      EXPECT_TRUE(same_bits(whole_array::reduce_nonempty_slice(x), want)) << n;
      if (isa == Isa::Portable) {
        EXPECT_TRUE(same_bits(whole_array::reduce_nonempty_slice_portable(x), want)) << n;
      }
    });
  }
}

TEST(SliceSumTest, OrderIsObservable) {
  // A plain left-to-right sum rounds differently on this data, so the bit
  // comparison above checks the order and not just the value.
  const auto x = values(1001, 5);
  float left_to_right = 0.0f;
  for (float v : x) left_to_right = left_to_right + v;
  EXPECT_FALSE(same_bits(left_to_right, reference_slice_sum(x)));
}

// ---------------------------------------------------------------- reduce_all

template <std::size_t N>
bool dense_in_order(const Layout<N>& l, bool row_major) {
  std::int64_t expected = 1;
  for (std::size_t step = 0; step < N; ++step) {
    const std::size_t k = row_major ? N - 1 - step : step;
    if (l.shape[k] == 1) continue;
    if (l.strides[k] != expected) return false;
    expected *= static_cast<std::int64_t>(l.shape[k]);
  }
  return true;
}

// Straightforward reference: a dense view is one slice sum over its storage
// run; otherwise rows along the last axis in row-major order, unit-stride
// rows (+1 or -1) as slice sums over their storage run, other rows element
// by element; the first row's value is taken as is.
template <std::size_t N>
float reference_reduce_all(const std::vector<float>& s, const Layout<N>& l) {
  std::uint64_t count = 1;
  for (auto e : l.shape) count *= e;
  if (count == 0) return 0.0f;
  if (dense_in_order(l, true) || dense_in_order(l, false))
    return reference_slice_sum(std::span<const float>(s).subspan(l.offset, count));
  const std::uint64_t cols = l.shape[N - 1];
  const std::int64_t step = l.strides[N - 1];
  std::optional<float> acc;
  std::array<std::uint64_t, N> idx{};
  for (std::uint64_t row = 0; row < count / cols; ++row) {
    std::int64_t p = static_cast<std::int64_t>(l.offset);
    for (std::size_t k = 0; k + 1 < N; ++k) p += static_cast<std::int64_t>(idx[k]) * l.strides[k];
    if (step == 1 || step == -1) {
      const std::int64_t start = step == 1 ? p : p - static_cast<std::int64_t>(cols - 1);
      const float row_sum = reference_slice_sum(std::span<const float>(s).subspan(start, cols));
      acc = acc ? *acc + row_sum : row_sum;
    } else {
      for (std::uint64_t j = 0; j < cols; ++j) {
        const float x = s[p + static_cast<std::int64_t>(j) * step];
        acc = acc ? *acc + x : x;
      }
    }
    for (std::size_t k = N - 1; k-- > 0;) {  // odometer over the leading axes
      if (++idx[k] < l.shape[k]) break;
      idx[k] = 0;
    }
  }
  return *acc;
}

template <std::size_t N>
void expect_sum(const char* what, const std::vector<float>& storage, const Layout<N>& layout) {
  // Every path, each against the reference in its own order.
  for_each_isa_path([&](Isa) {
    const ArrayView<float, N> view(storage.data(), layout, storage.size());
    const sorn::Result<float> got = whole_array::reduce_all<N>(view);
    ASSERT_TRUE(got.has_value()) << what << ": " << got.error().display();
    const float want = reference_reduce_all(storage, layout);
    EXPECT_TRUE(same_bits(*got, want)) << what << " got " << *got << " want " << want;
  });
}

TEST(ReduceAllTest, RankOneViews) {
  const auto s = values(64, 1);
  struct Case { const char* what; Layout<1> layout; };
  const Case cases[] = {
      {"contiguous", {{21}, {1}, 0}},           {"contiguous with offset", {{40}, {1}, 17}},
      {"reversed", {{33}, {-1}, 40}},           {"stride 2", {{20}, {2}, 3}},
      {"stride -3", {{9}, {-3}, 30}},           {"broadcast stride 0", {{6}, {0}, 5}},
      {"single element, odd stride", {{1}, {9}, 63}}, {"empty", {{0}, {1}, 1000}},
  };
  for (const Case& c : cases) expect_sum(c.what, s, c.layout);
}

TEST(ReduceAllTest, RankTwoViews) {
  const auto s = values(128, 2);
  struct Case { const char* what; Layout<2> layout; };
  const Case cases[] = {
      {"row-major 3x7", {{3, 7}, {7, 1}, 0}},
      {"column-major 3x7 (storage order)", {{3, 7}, {1, 3}, 0}},
      {"(3,1) with strides (1,5) is dense", {{3, 1}, {1, 5}, 2}},
      {"(1,4) with strides (9,1) is dense", {{1, 4}, {9, 1}, 2}},
      {"rows with gaps", {{2, 3}, {10, 1}, 0}},
      {"reversed rows", {{4, 5}, {6, -1}, 4}},
      {"element case", {{2, 2}, {4, 2}, 0}},
      {"transposed with gaps", {{5, 4}, {1, 20}, 1}},
      {"negative row stride", {{3, 6}, {-10, 1}, 40}},
      {"broadcast rows", {{3, 8}, {0, 1}, 5}},
      {"(0,5)", {{0, 5}, {5, 1}, 0}},
      {"(3,0)", {{3, 0}, {0, 1}, 999}},
  };
  for (const Case& c : cases) expect_sum(c.what, s, c.layout);
}

TEST(ReduceAllTest, HigherRanks) {
  const auto s = values(2048, 3);
  expect_sum<3>("3-D row-major", s, {{2, 3, 4}, {12, 4, 1}, 0});
  expect_sum<3>("3-D column-major", s, {{2, 3, 4}, {1, 2, 6}, 5});
  expect_sum<3>("3-D last stride 3", s, {{2, 3, 4}, {40, 13, 3}, 1});
  expect_sum<3>("3-D empty middle axis", s, {{2, 0, 4}, {0, 4, 1}, 0});
  expect_sum<4>("4-D row-major", s, {{2, 3, 4, 5}, {60, 20, 5, 1}, 0});
  expect_sum<4>("4-D padded rows", s, {{2, 2, 2, 3}, {20, 8, 4, 1}, 0});
  expect_sum<5>("5-D row-major", s, {{2, 2, 3, 2, 5}, {120, 60, 20, 10, 1}, 0});
  expect_sum<5>("5-D reversed last axis", s, {{2, 2, 3, 2, 5}, {240, 120, 40, 20, -1}, 4});
  expect_sum<6>("6-D row-major", s, {{2, 2, 2, 2, 3, 4}, {192, 96, 48, 24, 8, 1}, 7});
  expect_sum<6>("6-D permuted", s, {{2, 2, 2, 2, 3, 4}, {1, 2, 4, 8, 16, 48}, 0});
  expect_sum<6>("6-D permuted, padded", s, {{2, 2, 2, 2, 3, 4}, {1, 2, 4, 8, 16, 50}, 0});
}

TEST(ReduceAllTest, SignOfZeroShowsTheTraversal) {
  // Element case: ((x00 + x01) + x10) + x11 keeps -0.0; on every path the
  // dense slice sum's accumulators start at +0.0 (64 elements fill a main
  // block of the widest kernels).
  const std::vector<float> zeros(64, -0.0f);
  for_each_isa_path([&](Isa) {
    const auto element_case =
        whole_array::reduce_all<2>(ArrayView<float, 2>(zeros.data(), {{2, 2}, {4, 2}, 0}, 64));
    const auto dense = whole_array::reduce_all<2>(ArrayView<float, 2>(zeros.data(), {{8, 8}, {8, 1}, 0}, 64));
    ASSERT_TRUE(element_case && dense);
    EXPECT_TRUE(std::signbit(*element_case));
    EXPECT_FALSE(std::signbit(*dense));
  });
}

TEST(ReduceAllTest, ExplicitRowOrder) {
  // 2x3 with strides (10, 1): the second row's slice sum is added to the first's.
  const auto s = values(16, 4);
  const auto got = whole_array::reduce_all<2>(ArrayView<float, 2>(s.data(), {{2, 3}, {10, 1}, 0}, s.size()));
  ASSERT_TRUE(got.has_value());
  const float row0 = whole_array::reduce_nonempty_slice(std::span<const float>(s).subspan(0, 3));
  const float row1 = whole_array::reduce_nonempty_slice(std::span<const float>(s).subspan(10, 3));
  EXPECT_TRUE(same_bits(*got, row0 + row1));
}

TEST(ReduceAllTest, StorageErrorsAreReturned) {
  const std::vector<float> s(8, 1.0f);
  struct Case { const char* what; Layout<2> layout; std::uint64_t storage_len; std::string want; };
  const Case cases[] = {
      {"beyond the storage", {{2, 3}, {3, 1}, 0}, 5, "Storage error: storage length 5 does not cover layout physical offsets 0..=5"},
      {"negative position", {{3, 4}, {4, -1}, 2}, 8, "Storage error: layout accesses negative physical offset -1"},
      {"shape product overflows", {{UINT64_C(1) << 40, UINT64_C(1) << 40}, {0, 0}, 0}, 8,
       "Arithmetic overflow in layout calculations: layout shape product"},
  };
  for (const Case& c : cases) {
    const ArrayView<float, 2> view(s.data(), c.layout, c.storage_len);
    const auto got = whole_array::reduce_all<2>(view);
    ASSERT_FALSE(got.has_value()) << c.what;
    EXPECT_EQ(got.error().display(), c.want) << c.what;
    EXPECT_EQ(got.error(), view.validate().error()) << c.what;
  }
}

}  // namespace
