// The operation-level dot of two 1-D views: the length check and its text,
// storage validation, the unit-stride path through dot_slice and the strided
// running sum.
#include "sorn_ops/application/reduction/dot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using sorn::ArrayView;
using sorn::Layout;
using sorn_ops::application::reduction::dot_1d;

// Builds a view over the vector's own memory without copying it, so the vector must outlive the
// view. UINT64_MAX as storage_len means the vector's real size; a smaller value makes the view
// claim less storage than there is, which lets a test fail validation without reading out of
// bounds.
ArrayView<float, 1> view(const std::vector<float>& storage, std::uint64_t len, std::int64_t stride,
                         std::uint64_t offset = 0, std::uint64_t storage_len = UINT64_MAX) {
  return ArrayView<float, 1>(storage.data(), Layout<1>{{len}, {stride}, offset},
                             storage_len == UINT64_MAX ? storage.size() : storage_len);
}

TEST(DotTest, DifferentLengthsAreAShapeMismatch) {
  const std::vector<float> a(3, 1.0f), b(4, 1.0f);
  struct Case { ArrayView<float, 1> x, y; const char* want; };
  const Case cases[] = {
      {view(a, 3, 1), view(b, 4, 1), "Shape mismatch: lhs [3], rhs [4]"},
      {view(b, 4, 1), view(a, 3, 1), "Shape mismatch: lhs [4], rhs [3]"},
      {view(a, 0, 1), view(a, 1, 1), "Shape mismatch: lhs [0], rhs [1]"},
      // The length check comes before storage validation.
      {view(a, 3, 1, 0, 0), view(b, 2, 1), "Shape mismatch: lhs [3], rhs [2]"},
  };
  for (const Case& c : cases) {
    const auto r = dot_1d(c.x, c.y);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().kind(), sorn::SornError::Kind::ShapeMismatch);
    EXPECT_EQ(r.error().display(), c.want);
  }
}

TEST(DotTest, StorageValidationOfAFirstThenB) {
  const std::vector<float> s(4, 1.0f);
  // With three elements, bad_a reaches index 2 of a claimed length 2 and bad_b, at stride 2,
  // reaches index 4 of length 4. The last case has both invalid, and a's error must win.
  const auto bad_a = view(s, 3, 1, 0, 2), bad_b = view(s, 3, 2, 0, 4), good = view(s, 3, 1);
  struct Case { ArrayView<float, 1> x, y, reported; };
  const Case cases[] = {{bad_a, good, bad_a}, {good, bad_b, bad_b}, {bad_a, bad_b, bad_a}};
  for (const Case& c : cases) {
    const auto r = dot_1d(c.x, c.y);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.reported.validate().error());
  }
}

TEST(DotTest, UnitStrideViewsUseDotSlice) {
  for (std::size_t n : {0u, 1u, 5u, 16u, 21u, 100u}) {
    // The views start at different offsets, 2 and 1, so a dropped offset changes the result. At n
    // = 0, b's view starts at offset 1 of a one-element storage and must still be accepted.
    std::vector<float> a(n + 3), b(n + 1);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::ldexp(1.0f + 0.1f * float(i), int(i % 7) - 3);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.3f - 0.07f * float(i);
    const auto r = dot_1d(view(a, n, 1, 2), view(b, n, 1, 1));
    ASSERT_TRUE(r.has_value());
    const float want = sorn_ops::domain::scalar::Scalar<float>::dot_slice(std::span<const float>(a).subspan(2, n),
                                                                          std::span<const float>(b).subspan(1, n));
    // Comparing bits rather than values also catches a different summation order, as the mixed
    // magnitudes in a make rounding depend on it.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*r), std::bit_cast<std::uint32_t>(want)) << n;
  }
}

TEST(DotTest, StridedViewsSumOneRunningValue) {
  struct Case { std::uint64_t n; std::int64_t stride_a, stride_b; std::uint64_t offset_a, offset_b; };
  // Each case has at least one stride other than 1. The second reads a[4], a[3] down to a[0]
  // against b[0], b[3] up to b[12]; stride 0 in the fourth reads a[2] four times.
  const Case cases[] = {{7, 2, 1, 0, 0}, {5, -1, 3, 4, 0}, {33, 2, 2, 1, 0}, {4, 0, 1, 2, 0}, {0, 2, 2, 0, 0}};
  for (const Case& c : cases) {
    std::vector<float> a(200), b(200);
    for (std::size_t i = 0; i < a.size(); ++i) {
      a[i] = std::ldexp(1.0f + 0.013f * float(i), int(i % 11) - 5);
      b[i] = 0.7f - 0.011f * float(i);
    }
    float want = 0.0f;
    for (std::uint64_t i = 0; i < c.n; ++i) {
      // The product is rounded before it is added; a fused step could differ in the last bit. A
      // negative stride works through unsigned wraparound: 4 + 1 * -1 gives index 3.
      const float product = a[c.offset_a + std::int64_t(i) * c.stride_a] * b[c.offset_b + std::int64_t(i) * c.stride_b];
      want = want + product;
    }
    const auto r = dot_1d(view(a, c.n, c.stride_a, c.offset_a), view(b, c.n, c.stride_b, c.offset_b));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(std::bit_cast<std::uint32_t>(*r), std::bit_cast<std::uint32_t>(want)) << c.n << " " << c.stride_a;
  }
}

TEST(DotTest, LengthOneIgnoresTheStride) {
  const std::vector<float> a{0.0f, 3.0f}, b{-2.5f};
  // Either stride would leave the storage at a second element, but a single element sits at the
  // offset itself: a[1] * b[0].
  const auto r = dot_1d(view(a, 1, 77, 1), view(b, 1, -5, 0));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 3.0f * -2.5f);
}

TEST(DotTest, EmptyVectorsGivePositiveZero) {
  const std::vector<float> none;
  const auto r = dot_1d(view(none, 0, 1), view(none, 0, 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0.0f);
  // Negative zero compares equal to 0.0f, so the sign needs its own check.
  EXPECT_FALSE(std::signbit(*r));
}

TEST(DotTest, ResultIsRoundedInFloat32) {
  // 1 + 2^-24 is not a float: the f32 sum drops it where a double would not.
  const std::vector<float> a{1.0f, std::ldexp(1.0f, -12)}, b{1.0f, std::ldexp(1.0f, -12)};
  // The second product is 2^-24, half the gap between 1 and the next float, and the tie rounds to
  // even, back to 1.
  const auto r = dot_1d(view(a, 2, 1), view(b, 2, 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1.0f);
  EXPECT_NE(double(*r), 1.0 + std::ldexp(1.0, -24));
}

}  // namespace
