// Borrowed views: checked construction, checked element access against the
// storage, dense windows, the shared-window refusal, and derived views.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include <sorn_base/fatal.hpp>

#include "sorn/sorn.hpp"

namespace {

using sorn::ArrayView;
using sorn::ArrayViewMut;
using sorn::Layout;
using sorn::SornError;

// Both view kinds run through one table, so the read-only and mutable factories must accept and
// reject the same layouts with the same text.
TEST(ViewTest, FromPartsValidatesStorage) {
  std::vector<double> buf(6);
  struct Case {
    Layout<2> layout;
    std::uint64_t len;
    std::string error;
  };
  // Shape (2, 3) with strides (3, 1) reaches offset 1*3 + 2*1 = 5, so six elements are enough and
  // five are not. A zero extent addresses nothing, which is why offset 1000 passes over no
  // storage. With strides (-3, -1) the lowest offset is the base minus 5: base 5 lands on 0, base
  // 4 on -1.
  const Case cases[] = {
      {{{2, 3}, {3, 1}, 0}, 6, ""},
      {{{2, 3}, {3, 1}, 0}, 5, "Storage error: storage length 5 does not cover layout physical offsets 0..=5"},
      {{{2, 0}, {3, 1}, 1000}, 0, ""},
      {{{2, 3}, {-3, -1}, 5}, 6, ""},
      {{{2, 3}, {-3, -1}, 4}, 6, "Storage error: layout accesses negative physical offset -1"},
  };
  for (const auto& c : cases) {
    auto v = ArrayView<double, 2>::from_parts(buf.data(), c.layout, c.len);
    auto m = ArrayViewMut<double, 2>::from_parts(buf.data(), c.layout, c.len);
    // These two assertions tie both results to the same expectation, so the branch below can test
    // `v` alone and still read `m.error()`.
    ASSERT_EQ(v.has_value(), c.error.empty());
    ASSERT_EQ(m.has_value(), c.error.empty());
    if (!v) {
      EXPECT_EQ(v.error().display(), c.error);
      EXPECT_EQ(m.error().display(), c.error);
    }
  }
}

TEST(ViewTest, MutableAccessIsCheckedAgainstShapeAndStorage) {
  std::vector<float> buf = {10, 11, 12, 13, 14};
  ArrayViewMut<float, 1> v(buf.data(), Layout<1>{{5}, {1}, 0}, 5);

  // Index 5 is the first one past the end of shape (5); the error carries the index and the shape
  // as vectors.
  auto out = v.get(5);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), SornError::out_of_bounds(std::vector<std::uint64_t>{5}, std::vector<std::uint64_t>{5}));

  auto p = v.get_mut(3);
  ASSERT_TRUE(p.has_value());
  **p = 99;
  EXPECT_EQ(buf[3], 99.0f);
  EXPECT_EQ(v.get(3).value(), 99.0f);

  // A layout reaching beyond its storage (built unchecked) is caught per access.
  ArrayViewMut<float, 1> beyond(buf.data(), Layout<1>{{4}, {2}, 0}, 3);
  // Index 1 maps to offset 1*2 = 2, inside the stated length of 3.
  EXPECT_EQ(beyond.get(1).value(), 12.0f);
  // Index 3 is valid for shape (4) but maps to offset 3*2 = 6, so only the storage check can
  // reject it. The limit is the length given to the view, 3, not the size of `buf`.
  auto far = beyond.get_mut(3);
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().display(), "Storage error: physical offset 6 exceeds backing slice length 3");
  EXPECT_EQ(beyond.get(3).error().display(), "Storage error: physical offset 6 exceeds backing slice length 3");
}

TEST(ViewTest, ReadsFollowStridesAndOffset) {
  std::vector<double> buf(12);
  // Each element equals its own position, so a wrong offset shows up as a wrong value.
  std::iota(buf.begin(), buf.end(), 0.0);
  // Shape (3, 4), strides (4, -1), offset 3: row i reads buf[4i+3] .. buf[4i].
  auto v = ArrayView<double, 2>::from_parts(buf.data(), Layout<2>{{3, 4}, {4, -1}, 3}, 12);
  ASSERT_TRUE(v.has_value());
  // For i = 2, j = 3 the view reads 3 + 2*4 - 3 = 8. The unsigned expression cannot wrap, because
  // 4 * i + 3 is formed before j, at most 3, is subtracted.
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 4; ++j) EXPECT_EQ(v->get(i, j).value(), buf[4 * i + 3 - j]);
}

TEST(ViewTest, WholeWindowRefusedForSharedWindow) {
  std::vector<double> buf(8);
  ArrayViewMut<double, 1> shared(buf.data(), Layout<1>{{2}, {1}, 0}, 8, true);
  try {
    (void)shared.whole_window();
    FAIL() << "a shared window was sliced";
  } catch (const sorn_base::FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "window is shared with sibling lane/axis views; a whole-window slice would alias their elements "
                 "(use per-element access instead)");
  }
  // The layout is contiguous and fits, so the flag alone causes this refusal, reported as an
  // absent value instead of an exception.
  EXPECT_FALSE(shared.c_contiguous_slice().has_value());
  // Element access stays available.
  EXPECT_TRUE(shared.get_mut(1).has_value());

  ArrayViewMut<double, 1> own(buf.data(), Layout<1>{{2}, {1}, 0}, 8);
  // The window spans the whole storage length of 8, not just the 2 elements the shape addresses.
  auto w = own.whole_window();
  EXPECT_EQ(w.data(), buf.data());
  EXPECT_EQ(w.size(), 8u);
}

TEST(ViewTest, DenseWindows) {
  std::vector<float> buf(20);
  struct Case {
    Layout<2> layout;
    std::uint64_t len;
    bool c_slice;
    bool dense;
  };
  // A dense layout fills its span in some axis order, while a C slice also needs row-major order.
  // Strides (6, 2) spread 6 elements over offsets 0 to 10, leaving gaps. Offset 15 would need 15 +
  // 6 = 21 elements. Even an empty window must start within the storage or exactly at its end,
  // which is stricter than `from_parts`, where an empty layout may have any offset tested above.
  const Case cases[] = {
      {{{2, 3}, {3, 1}, 4}, 20, true, true},    // row-major at an offset
      {{{2, 3}, {1, 2}, 0}, 20, false, true},   // column-major
      {{{2, 3}, {6, 2}, 0}, 20, false, false},  // gaps
      {{{2, 3}, {3, 1}, 15}, 20, false, false}, // window would end past the storage
      {{{0, 3}, {3, 1}, 50}, 20, false, false}, // empty, offset past the storage
      {{{0, 3}, {3, 1}, 20}, 20, true, true},   // empty, offset at the end
  };
  for (const auto& c : cases) {
    ArrayView<float, 2> v(buf.data(), c.layout, c.len);
    auto s = v.c_contiguous_slice();
    EXPECT_EQ(s.has_value(), c.c_slice);
    EXPECT_EQ(v.dense_slice().has_value(), c.dense);
    // The empty window is skipped because the size check expects 2*3 = 6 elements.
    if (s && !s->empty()) {
      EXPECT_EQ(s->data(), buf.data() + c.layout.offset);
      EXPECT_EQ(s->size(), 6u);
    }
  }
}

TEST(ViewTest, DerivedViewsShareStorage) {
  std::vector<double> buf(6);
  std::iota(buf.begin(), buf.end(), 0.0);
  ArrayView<double, 2> v(buf.data(), Layout<2>{{2, 3}, {3, 1}, 0}, 6);
  // Swapping the axes gives shape (3, 2), so t(2, 1) reads v(1, 2), which is 5.
  auto t = v.transpose({1, 0});
  ASSERT_TRUE(t.has_value());
  for (std::uint64_t i = 0; i < 3; ++i)
    for (std::uint64_t j = 0; j < 2; ++j) EXPECT_EQ(t->get(i, j).value(), v.get(j, i).value());

  // Offset 3 selects the elements 3, 4, 5 as a single row; its extent of 1 is what lets it stretch
  // to 4 below.
  ArrayView<double, 2> row(buf.data(), Layout<2>{{1, 3}, {3, 1}, 3}, 6);
  auto b = row.broadcast({4, 3});
  ASSERT_TRUE(b.has_value());
  for (std::uint64_t i = 0; i < 4; ++i) EXPECT_EQ(b->get(i, 2).value(), 5.0);
  // A leading extent of 2 is neither 1 nor 4, so it cannot be repeated to fit.
  auto bad = v.broadcast({4, 3});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Incompatible broadcast: from [2, 3] to [4, 3]");

  ArrayViewMut<double, 2> m(buf.data(), v.layout(), 6);
  // A mutable view converts implicitly to a read-only one over the same pointer and layout.
  ArrayView<double, 2> ro = m;
  EXPECT_EQ(ro.data(), buf.data());
  EXPECT_EQ(ro.layout(), v.layout());
}

TEST(ViewTest, SharedWindowFlagTravelsAndIsClearByDefault) {
  std::vector<double> buf(6);
  const Layout<2> l{{2, 3}, {3, 1}, 0};
  auto flagged = ArrayViewMut<double, 2>::from_parts(buf.data(), l, 6, true);
  ASSERT_TRUE(flagged.has_value());
  EXPECT_TRUE(flagged->shared_window());
  // This layout is dense and covers all six elements, so nothing but the flag can make the slice
  // unavailable.
  EXPECT_FALSE(flagged->dense_slice().has_value());
  EXPECT_THROW((void)flagged->whole_window(), sorn_base::FatalError);
  // Reading through it is still allowed, element by element and as a read-only view.
  EXPECT_TRUE(flagged->view().c_contiguous_slice().has_value());

  auto plain = ArrayViewMut<double, 2>::from_parts(buf.data(), l, 6);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->shared_window());
  auto a = sorn::Array<double, 2>::zeros({2, 3});
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->view_mut().shared_window());
  EXPECT_EQ(a->view_mut().whole_window().size(), 6u);
}

TEST(ViewTest, ReadOnlyAccessErrors) {
  std::vector<float> buf = {1, 2, 3};
  struct Case {
    Layout<2> layout;
    std::array<std::uint64_t, 2> index;
    std::string error;  // empty: reads buf[want]
    std::size_t want;
  };
  // Index (0, 2) would map to offset 2, which exists, so the shape check has to reject it
  // independently of storage. Index (1, 0) with stride -2 from base 1 gives -1. An offset of 2^63
  // is one above the largest signed 64-bit value, so even index (0, 0) fails, at the conversion of
  // the base.
  const Case cases[] = {
      {{{2, 2}, {2, 1}, 0}, {1, 0}, "", 2},
      {{{2, 2}, {2, 1}, 0}, {1, 1}, "Storage error: physical offset 3 exceeds backing slice length 3", 0},
      {{{2, 2}, {2, 1}, 0}, {0, 2}, "Index out of bounds: index [0, 2], shape [2, 2]", 0},
      {{{2, 2}, {-2, 1}, 1}, {1, 0}, "Storage error: layout index accesses negative physical offset -1", 0},
      {{{2, 2}, {2, 1}, std::uint64_t(1) << 63}, {0, 0},
       "Arithmetic overflow in layout calculations: layout base offset conversion", 0},
  };
  for (const auto& c : cases) {
    ArrayView<float, 2> v(buf.data(), c.layout, buf.size());
    auto got = v.get(c.index);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the assertion fails, so `error()` is not
      // called on a result that holds a value.
      ASSERT_TRUE(got.has_value()) << got.error().display();
      EXPECT_EQ(*got, buf[c.want]);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().display(), c.error);
    }
  }
}

}  // namespace
