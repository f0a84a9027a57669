// Logical-order iteration and contiguous copies, checked against an oracle
// that reads every multi-index through the checked position kernel.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include <sorn_base/fatal.hpp>

#include "sorn/sorn.hpp"

namespace {

using sorn::Array;
using sorn::ArrayView;
using sorn::ElementIter;
using sorn::Layout;

// Elements of `v` in row-major index order, each read with `get`.
template <class T, std::size_t N>
std::vector<T> oracle(const ArrayView<T, N>& v) {
  std::vector<T> out;
  std::array<std::uint64_t, N> idx{};
  for (auto e : v.shape())
    if (e == 0) return out;
  for (;;) {
    out.push_back(v.get(idx).value());
    std::size_t a = N;
    for (;;) {
      if (a == 0) return out;
      --a;
      if (++idx[a] < v.shape()[a]) break;
      idx[a] = 0;
    }
  }
}

template <class T>
std::vector<T> iota_buffer(std::size_t n) {
  std::vector<T> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = T(i) + T(0.25);
  return b;
}

template <class T>
class IterTest : public ::testing::Test {};
using ElementTypes = ::testing::Types<float, double>;
TYPED_TEST_SUITE(IterTest, ElementTypes);

struct Case2 {
  Layout<2> layout;
  std::uint64_t len;
};

// Row-major, column-major, gapped, negative, broadcast and degenerate layouts.
const Case2 kLayouts[] = {
    {{{2, 3}, {3, 1}, 0}, 6},     {{{2, 3}, {1, 2}, 0}, 6},     {{{2, 3}, {6, 2}, 0}, 12},
    {{{2, 2}, {-2, -1}, 3}, 4},   {{{3, 4}, {4, -1}, 3}, 12},   {{{3, 1}, {1, 7}, 0}, 3},
    {{{4, 3}, {0, 1}, 2}, 5},     {{{1, 1}, {5, 5}, 4}, 5},     {{{3, 5}, {1, 3}, 1}, 16},
    {{{5, 2}, {-1, 5}, 4}, 10},   {{{2, 3}, {3, 1}, 7}, 13},
    // Column-major windows that start inside a larger storage.
    {{{2, 3}, {1, 2}, 5}, 20},    {{{4, 2}, {1, 4}, 3}, 11},    {{{1, 4}, {9, 1}, 2}, 6},
};

TYPED_TEST(IterTest, LogicalOrderForEveryLayout) {
  using T = TypeParam;
  for (const auto& c : kLayouts) {
    auto buf = iota_buffer<T>(c.len);
    auto v = ArrayView<T, 2>::from_parts(buf.data(), c.layout, c.len);
    ASSERT_TRUE(v.has_value());
    const auto want = oracle(*v);

    ElementIter<T, 2> it(*v);
    EXPECT_EQ(it.remaining(), want.size());
    std::vector<T> stepped;
    while (auto x = it.next()) stepped.push_back(*x);
    EXPECT_EQ(stepped, want);
    EXPECT_EQ(it.remaining(), 0u);
    EXPECT_FALSE(it.next().has_value());

    EXPECT_EQ(v->iter().collect().to_vector(), want);
    std::vector<T> ranged;
    for (T x : v->iter()) ranged.push_back(x);
    EXPECT_EQ(ranged, want);

    Array<T, 2> copy = v->to_contiguous();
    EXPECT_EQ(copy.shape(), c.layout.shape);
    EXPECT_TRUE(copy.is_standard_layout());
    EXPECT_EQ(copy.storage().to_vector(), want);
  }
}

TYPED_TEST(IterTest, NegativeStridesVisitPositionsDownward) {
  using T = TypeParam;
  const std::vector<T> buf = {T(0), T(1), T(2), T(3)};
  ArrayView<T, 2> v(buf.data(), Layout<2>{{2, 2}, {-2, -1}, 3}, 4);
  EXPECT_EQ(v.iter().collect().to_vector(), (std::vector<T>{T(3), T(2), T(1), T(0)}));
}

TYPED_TEST(IterTest, TiledTransposeMatchesElementwiseCopy) {
  using T = TypeParam;
  // Sizes straddle the 256-byte tile edge (32 f64, 64 f32) in both dimensions
  // and take both loop orders (rows > cols and cols >= rows).
  const std::array<std::uint64_t, 2> shapes[] = {{70, 40}, {40, 70}, {129, 3}, {3, 129}, {65, 65}, {1, 200}};
  for (auto [rows, cols] : shapes) {
    auto buf = iota_buffer<T>(rows * cols);
    auto v = ArrayView<T, 2>::from_parts(
        buf.data(), Layout<2>{{rows, cols}, {1, std::int64_t(rows)}, 0}, rows * cols);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->to_contiguous().storage().to_vector(), oracle(*v)) << rows << "x" << cols;
  }
}

TYPED_TEST(IterTest, EmptyViewWithOffsetPastStorageIsEmpty) {
  using T = TypeParam;
  const std::vector<T> buf(3);
  const Layout<2> layouts[] = {{{0, 5}, {5, 1}, 100}, {{2, 0}, {1, 2}, 100}, {{0, 0}, {0, 0}, 7}};
  for (const auto& l : layouts) {
    auto v = ArrayView<T, 2>::from_parts(buf.data(), l, buf.size());
    ASSERT_TRUE(v.has_value());  // an empty layout touches no storage
    ElementIter<T, 2> it(*v);
    EXPECT_EQ(it.remaining(), 0u);
    EXPECT_FALSE(it.next().has_value());
    EXPECT_TRUE(v->iter().collect().empty());
    Array<T, 2> copy = v->to_contiguous();
    EXPECT_EQ(copy.shape(), l.shape);
    EXPECT_EQ(copy.storage_len(), 0u);
  }
}

// An empty view addresses no storage, so its offset may lie anywhere (a
// validated NumPy view of zero elements can point past its buffer): every
// rank must yield nothing and copy to an empty array, never stop fatally.
TYPED_TEST(IterTest, EmptyViewsOfOtherRanksArePastStorageSafe) {
  using T = TypeParam;
  const std::vector<T> buf(2);
  const Layout<1> r1[] = {{{0}, {1}, 50}, {{0}, {-3}, UINT64_MAX}};
  for (const auto& l : r1) {
    auto v = ArrayView<T, 1>::from_parts(buf.data(), l, buf.size());
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->iter().collect().empty());
    EXPECT_EQ(v->to_contiguous().storage_len(), 0u);
  }
  const Layout<3> r3[] = {{{2, 0, 3}, {0, 3, 1}, 9}, {{3, 4, 0}, {1, 3, 12}, 40}, {{0, 2, 2}, {-4, 2, 1}, 1000}};
  for (const auto& l : r3) {
    auto v = ArrayView<T, 3>::from_parts(buf.data(), l, buf.size());
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->iter().collect().empty());
    auto copy = v->to_contiguous();
    EXPECT_EQ(copy.shape(), l.shape);
    EXPECT_EQ(copy.storage_len(), 0u);
  }
  // Through a mutable view over an empty buffer as well.
  std::vector<T> none;
  auto m = sorn::ArrayViewMut<T, 2>::from_parts(none.data(), Layout<2>{{0, 4}, {4, 1}, 8}, 0);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->view().to_contiguous().shape(), (std::array<std::uint64_t, 2>{0, 4}));
  using Iter = ElementIter<T, 2>;
  EXPECT_EQ(Iter(m->view()).remaining(), 0u);
}

TYPED_TEST(IterTest, HigherRanks) {
  using T = TypeParam;
  auto buf = iota_buffer<T>(60);
  const Layout<3> layouts[] = {{{3, 4, 5}, {20, 5, 1}, 0}, {{3, 4, 5}, {1, 3, 12}, 0}, {{3, 4, 5}, {-20, 1, 4}, 40},
                               {{2, 1, 3}, {30, 99, -2}, 4}};
  for (const auto& l : layouts) {
    auto v = ArrayView<T, 3>::from_parts(buf.data(), l, buf.size());
    ASSERT_TRUE(v.has_value()) << v.error().display();
    const auto want = oracle(*v);
    EXPECT_EQ(v->iter().collect().to_vector(), want);
    EXPECT_EQ(v->to_contiguous().storage().to_vector(), want);
  }
  ArrayView<T, 1> back(buf.data(), Layout<1>{{4}, {-3}, 9}, 60);
  EXPECT_EQ(back.to_contiguous().storage().to_vector(), oracle(back));

  // Ranks 4 to 6: row-major, reversed axes, mixed signs and a broadcast axis.
  auto big = iota_buffer<T>(720);
  const Layout<4> l4[] = {{{2, 3, 4, 5}, {60, 20, 5, 1}, 0}, {{2, 3, 4, 5}, {1, 2, 6, 24}, 0},
                          {{2, 3, 4, 5}, {-60, 20, -5, 1}, 79}, {{2, 3, 4, 5}, {60, 0, 5, 1}, 0}};
  for (const auto& l : l4) {
    auto v = ArrayView<T, 4>::from_parts(big.data(), l, big.size());
    ASSERT_TRUE(v.has_value()) << v.error().display();
    const auto want = oracle(*v);
    EXPECT_EQ(v->iter().collect().to_vector(), want);
    EXPECT_EQ(v->to_contiguous().storage().to_vector(), want);
  }
  const Layout<5> l5{{2, 1, 3, 2, 4}, {-1, 100, 96, 48, 2}, 1};
  auto v5 = ArrayView<T, 5>::from_parts(big.data(), l5, big.size());
  ASSERT_TRUE(v5.has_value()) << v5.error().display();
  EXPECT_EQ(v5->to_contiguous().storage().to_vector(), oracle(*v5));
  const Layout<6> l6{{2, 3, 2, 2, 3, 5}, {360, -120, 60, 30, 10, 2}, 240};
  auto v6 = ArrayView<T, 6>::from_parts(big.data(), l6, big.size());
  ASSERT_TRUE(v6.has_value()) << v6.error().display();
  EXPECT_EQ(v6->iter().collect().to_vector(), oracle(*v6));
}

TEST(IterTest, IntoVecOfRank1ReadsLogicalOrder) {
  auto a = Array<double, 1>::from_vec({4}, sorn::VecStorage<double>{1, 2, 3, 4});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(std::move(*a).into_vec().to_vector(), (std::vector<double>{1, 2, 3, 4}));
}

TEST(IterTest, UnvalidatedViewReadingOutsideStorageIsFatal) {
  const std::vector<double> buf(4);
  // Gapped layout whose positions reach 2 * 3 = 6 while the storage holds 4.
  ArrayView<double, 1> v(buf.data(), Layout<1>{{4}, {2}, 0}, 4);
  using Iter = ElementIter<double, 1>;
  EXPECT_THROW(
      {
        Iter it(v);
        while (it.next()) {
        }
      },
      sorn_base::FatalError);
  // A row-major window past the storage is refused at creation.
  ArrayView<double, 1> run(buf.data(), Layout<1>{{4}, {1}, 2}, 4);
  EXPECT_THROW(Iter{run}, sorn_base::FatalError);
}

TEST(IterTest, UnvalidatedLastIndexStopsWithItsExpectation) {
  const std::vector<double> buf(4);
  // The last index (1, 1) lies at 2 - 2 - 1 = -1: creation checks it and stops.
  ArrayView<double, 2> v(buf.data(), Layout<2>{{2, 2}, {-2, -1}, 2}, 4);
  try {
    ElementIter<double, 2> it(v);
    FAIL() << "an iterator was created over an unreachable last index";
  } catch (const sorn_base::FatalError& e) {
    EXPECT_EQ(e.message(),
              "invariant: last index is valid: StorageError { reason: \"layout index accesses negative physical offset "
              "-1\" }");
  }
  // The contiguous copy takes the same path and stops the same way.
  EXPECT_THROW((void)v.to_contiguous(), sorn_base::FatalError);
}

}  // namespace
