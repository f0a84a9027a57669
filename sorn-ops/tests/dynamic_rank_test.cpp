// The rank dispatch of the whole-array sum: every supported rank gives the
// bits of the fixed-rank instance over the same buffer, a layout that
// overflows or does not fit the buffer comes back as its SornError, and a
// rank outside 1 to 6 as no sum, once the layout has been checked.
#include "sorn_ops/application/reduction/dynamic_rank.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "sorn_ops/application/reduction/whole_array.hpp"

namespace {

namespace whole_array = sorn_ops::application::reduction::whole_array;

std::vector<float> buffer(std::size_t n) {
  std::vector<float> v(n);
  // Magnitudes that make the order of accumulation visible in the bits.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 7919) % 1000) * 1e-3f + (i % 3 == 0 ? 1e4f : 0.0f);
  return v;
}

std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Every rank folds the same 2*3*5*7 = 210 elements: the dynamic form must
// give exactly the contiguous sum the fixed-rank instances give for them.
TEST(ReduceAllDyn, EveryRankSumsLikeItsFixedRankInstance) {
  const std::vector<std::vector<std::uint64_t>> shapes = {
      {210}, {2, 105}, {2, 3, 35}, {2, 3, 5, 7}, {1, 2, 3, 5, 7}, {2, 1, 3, 1, 5, 7}};
  const std::vector<float> data = buffer(210);
  const float expected = whole_array::reduce_nonempty_slice(data);
  for (const auto& shape : shapes) {
    auto got = whole_array::reduce_all_dyn(data.data(), shape, data.size());
    ASSERT_TRUE(got.has_value()) << shape.size() << ": " << got.error();
    ASSERT_TRUE(got->has_value()) << "rank " << shape.size();
    EXPECT_EQ(bits(**got), bits(expected)) << "rank " << shape.size();
  }
}

TEST(ReduceAllDyn, EmptyShapeSumsToPositiveZero) {
  const std::vector<std::uint64_t> shape = {3, 0, 4};
  auto got = whole_array::reduce_all_dyn(nullptr, shape, 0);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(bits(**got), bits(0.0f));
}

struct FailureCase {
  const char* name;
  std::vector<std::uint64_t> shape;
  std::uint64_t count;
  const char* message;  // the SornError's display text; null: a rank no instance serves
};

class ReduceAllDynFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ReduceAllDynFailures, ComeBackAsTheLayoutErrorOrNoSum) {
  const std::vector<float> data = buffer(8);
  auto got = whole_array::reduce_all_dyn(data.data(), GetParam().shape, GetParam().count);
  if (GetParam().message == nullptr) {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_FALSE(got->has_value());
  } else {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().display(), GetParam().message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReduceAllDynFailures,
    ::testing::Values(
        FailureCase{"rank_zero", {}, 1, nullptr},
        FailureCase{"rank_seven", {1, 1, 1, 1, 1, 1, 1}, 1, nullptr},
        // A layout larger than the buffer is refused before any element is read.
        FailureCase{"layout_beyond_the_buffer", {3, 3}, 8,
                    "Storage error: storage length 8 does not cover layout physical offsets 0..=8"},
        // The layout is checked before the rank.
        FailureCase{"rank_seven_beyond_the_buffer", {3, 3, 1, 1, 1, 1, 1}, 8,
                    "Storage error: storage length 8 does not cover layout physical offsets 0..=8"},
        FailureCase{"stride_overflow", {std::uint64_t{1} << 32, std::uint64_t{1} << 32}, 8,
                    "Arithmetic overflow in layout calculations: C-contiguous stride multiplication"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
