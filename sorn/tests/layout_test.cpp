// Layout arithmetic: reachable ranges, positions, storage fit, broadcasting,
// transposition, row-major strides, density tests and element counts.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "sorn/domain/dynamic/layout.hpp"
#include "sorn/domain/layout/contiguity.hpp"
#include "sorn/domain/layout/kernels.hpp"
#include "sorn/domain/layout/layout.hpp"
#include "sorn/domain/layout/shape.hpp"

namespace {

namespace k = sorn::domain::layout::kernels;
using sorn::Layout;
using sorn::LayoutDyn;
using sorn::SornError;
using U = std::vector<std::uint64_t>;
using S = std::vector<std::int64_t>;

// Bounds of the signed arithmetic inside the kernels. I64_MAX is the largest offset that converts
// to a signed value and P63 the first that does not. P62 still fits, but doubling it gives 2^63
// and overflows, so a stride of P62 triggers a multiplication or accumulation error with very
// small extents.
constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(INT64_MAX);
constexpr std::uint64_t P62 = std::uint64_t{1} << 62;
constexpr std::uint64_t P63 = std::uint64_t{1} << 63;

// Expected outcome of a fallible call: a value or the display text of its error.
template <class T>
struct Outcome {
  // Decides which branch is checked: a value means success is expected, and an empty optional
  // means that the error text must match.
  std::optional<T> value;
  std::string error;
};
// The type can be deduced from the argument, but a bare literal needs it spelled out: ok(0) would
// give an Outcome<int>, which does not match a result holding std::uint64_t.
template <class T>
Outcome<T> ok(T v) {
  return {v, ""};
}
// The text says nothing about the value type, so callers must name T themselves.
template <class T>
Outcome<T> err(std::string text) {
  return {std::nullopt, std::move(text)};
}

// Compares a result with its expected outcome. The ASSERT checks come before the accesses to the
// value or the error, since reading the wrong one of the two is invalid. A failed ASSERT leaves
// only this helper, so the loop of the calling test goes on with its next case.
template <class T>
void expect_outcome(const sorn::Result<T>& got, const Outcome<T>& want, const std::string& label) {
  if (want.value) {
    // The streamed operands are evaluated only when the assertion fails, so error() is not read on
    // a result that holds a value.
    ASSERT_TRUE(got.has_value()) << label << ": " << got.error().display();
    EXPECT_EQ(*got, *want.value) << label;
  } else {
    ASSERT_FALSE(got.has_value()) << label;
    EXPECT_EQ(got.error().display(), want.error) << label;
  }
}

// ---- min_max_offsets ----------------------------------------------------------

struct MinMaxCase {
  U shape;
  S strides;
  std::uint64_t offset;
  // The lowest and highest physical offsets that the layout reaches, both inclusive.
  Outcome<std::pair<std::uint64_t, std::uint64_t>> want;
};

// An axis reaches (extent - 1) * stride away from the offset; negative reaches lower the minimum
// and positive ones raise the maximum. Shape [3, 4] with strides [4, -1] and offset 3 reaches +8
// and -3, hence 0 to 11. With offset 2 the minimum would be -1, which is an error.
TEST(LayoutKernelsTest, MinMaxOffsets) {
  using P = std::pair<std::uint64_t, std::uint64_t>;
  const std::string ov = "Arithmetic overflow in layout calculations: ";
  // The overflow cases each stop at a different step. A stride of 2^62 over extent 3 needs 2 *
  // 2^62 = 2^63, which fails in the multiplication. Two strides of -2^62 give -2^63 each: the
  // first still fits and the second fails in the sum. An empty shape returns its offset twice
  // without converting it, so P63 passes there but fails for shape [2, 3].
  const MinMaxCase cases[] = {
      {{3, 4}, {4, -1}, 3, ok(P{0, 11})},
      {{3, 4}, {4, -1}, 2, err<P>("Storage error: layout accesses negative physical offset -1")},
      {{2, 0}, {5, 1}, P63, ok(P{P63, P63})},
      {{}, {}, 9, ok(P{9, 9})},
      {{2, 3}, {5, 1}, P63, err<P>(ov + "layout base offset conversion")},
      {{2, 3}, {0, 0}, 4, ok(P{4, 4})},
      {{3}, {-3}, 6, ok(P{0, 6})},
      {{UINT64_MAX}, {1}, 0, err<P>(ov + "layout dimension bound conversion")},
      {{3}, {std::int64_t(P62)}, 0, err<P>(ov + "layout dimension bound multiplication")},
      {{3, 3}, {-std::int64_t(P62), -std::int64_t(P62)}, 0, err<P>(ov + "layout minimum offset accumulation")},
      {{3}, {std::int64_t(P62 / 2)}, I64_MAX - P62 + 1, err<P>(ov + "layout maximum offset accumulation")},
  };
  for (const auto& c : cases) expect_outcome(k::min_max_offsets(c.shape, c.strides, c.offset), c.want, "min_max");
}

// ---- physical_offset ------------------------------------------------------------

struct OffsetCase {
  U shape;
  S strides;
  std::uint64_t offset;
  // May have a different length from the shape; that mismatch is one of the errors tested.
  U index;
  Outcome<std::uint64_t> want;
};

// A position is the offset plus the sum of index * stride, with each step checked. Strides [-2,
// -1] at index [1, 1] subtract 3, so offset 3 lands on 0 and offset 2 on -1, which is refused.
TEST(LayoutKernelsTest, PhysicalOffsetErrors) {
  const std::string ov = "Arithmetic overflow in layout calculations: ";
  // The overflow cases pass the bounds check and fail later. Index 2^63 lies below the extent
  // UINT64_MAX but has no signed form, and a zero stride does not excuse it. Index 2 times stride
  // 2^62 overflows in the product, while two terms of 2^62 are fine alone and overflow in the sum.
  const OffsetCase cases[] = {
      // The index length is checked before the offset is looked at.
      {{2, 3}, {3, 1}, P63, {1}, err<std::uint64_t>("Index out of bounds: index [1], shape [2, 3]")},
      {{2, 3}, {3, 1}, 0, {1, 3}, err<std::uint64_t>("Index out of bounds: index [1, 3], shape [2, 3]")},
      {{2, 3}, {3, 1}, P63, {0, 0}, err<std::uint64_t>(ov + "layout base offset conversion")},
      {{UINT64_MAX}, {0}, 0, {P63}, err<std::uint64_t>(ov + "layout index conversion")},
      {{4}, {std::int64_t(P62)}, 0, {2}, err<std::uint64_t>(ov + "layout offset multiplication")},
      {{2, 2}, {std::int64_t(P62), std::int64_t(P62)}, 0, {1, 1}, err<std::uint64_t>(ov + "layout offset accumulation")},
      {{2, 2}, {-2, -1}, 2, {1, 1}, err<std::uint64_t>("Storage error: layout index accesses negative physical offset -1")},
      {{2, 2}, {-2, -1}, 3, {1, 1}, ok<std::uint64_t>(0)},
  };
  for (const auto& c : cases) expect_outcome(k::physical_offset(c.shape, c.strides, c.offset, c.index), c.want, "offset");
}

// Walks every index of each layout and compares the kernel with the plain formula.
TEST(LayoutKernelsTest, PhysicalOffsetMatchesStrideSum) {
  // The offsets keep every position non-negative. In the second layout the lowest position is at
  // index (1, 0, 3): 23 - 1 - 18 = 4. The third has a zero stride, so three different indices
  // share each position.
  const Layout<3> layouts[] = {{{2, 3, 4}, {12, 4, 1}, 0}, {{2, 3, 4}, {-1, 2, -6}, 23}, {{3, 1, 2}, {0, 9, 5}, 1}};
  for (const auto& l : layouts)
    for (std::uint64_t i = 0; i < l.shape[0]; ++i)
      for (std::uint64_t j = 0; j < l.shape[1]; ++j)
        for (std::uint64_t m = 0; m < l.shape[2]; ++m) {
          // Computed in signed arithmetic because strides may be negative; the cast back to
          // unsigned below loses nothing, as the sum never drops below zero for these layouts.
          const std::int64_t want = std::int64_t(l.offset) + std::int64_t(i) * l.strides[0] +
                                    std::int64_t(j) * l.strides[1] + std::int64_t(m) * l.strides[2];
          auto got = l.physical_offset({i, j, m});
          ASSERT_TRUE(got.has_value());
          EXPECT_EQ(*got, std::uint64_t(want));
        }
}

// ---- validate_storage --------------------------------------------------------------

struct StorageCase {
  U shape;
  S strides;
  std::uint64_t offset;
  std::uint64_t len;
  std::string error;  // empty: success
};

// Storage fits when its length exceeds the highest offset reached. Shape [2, 3] with strides [3,
// 1] reaches 5, so length 5 fails and 6 passes. An empty layout reaches nothing and fits length 0
// even at offset 1000, while rank 0 has one element and needs length 1. The element count is
// checked as well: 2^33 by 2^33 with zero strides touches only position 0, but its product of 2^66
// is refused.
TEST(LayoutKernelsTest, ValidateStorage) {
  const StorageCase cases[] = {
      {{2, 0}, {3, 1}, 1000, 0, ""},
      {{2, 3}, {3, 1}, 0, 5, "Storage error: storage length 5 does not cover layout physical offsets 0..=5"},
      {{2, 3}, {3, 1}, 0, 6, ""},
      {{3, 4}, {4, -1}, 3, 12, ""},
      {{3, 4}, {4, -1}, 3, 11, "Storage error: storage length 11 does not cover layout physical offsets 0..=11"},
      {{std::uint64_t(1) << 33, std::uint64_t(1) << 33}, {0, 0}, 0, 1,
       "Arithmetic overflow in layout calculations: layout shape product"},
      {{}, {}, 0, 1, ""},
      {{}, {}, 0, 0, "Storage error: storage length 0 does not cover layout physical offsets 0..=0"},
      {{2}, {1}, 2, 4, ""},
  };
  for (const auto& c : cases) {
    auto r = k::validate_storage(c.shape, c.strides, c.offset, c.len);
    // An empty error text marks a case that must succeed.
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().display();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// ---- broadcasting -------------------------------------------------------------------

struct BroadcastCase {
  U from;
  S strides;
  U to;
  std::optional<S> want;  // nullopt: IncompatibleBroadcast
};

// Axes are matched from the last one backwards. Equal extents keep their stride, an extent of 1
// stretches with stride 0, and added leading axes get stride 0: [4] with stride 5 becomes [0, 0,
// 5] over [2, 3, 4]. Extent 1 may stretch to 0, but extent 0 may not become 1, and a target of
// lower rank is refused.
TEST(LayoutKernelsTest, BroadcastStrides) {
  const BroadcastCase cases[] = {
      {{3, 1}, {1, 7}, {3, 4}, S{1, 0}},   {{4}, {5}, {2, 3, 4}, S{0, 0, 5}}, {{2}, {1}, {3, 4}, std::nullopt},
      {{0}, {1}, {1}, std::nullopt},      {{1}, {3}, {0}, S{0}},            {{2, 3}, {3, 1}, {3}, std::nullopt},
      {{1, 3}, {9, 2}, {1, 3}, S{9, 2}},  {{3}, {1}, {3, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The kernel writes into a buffer sized to the target rank. The filler 99 is not an expected
    // stride in these cases, so an entry left unwritten makes the comparison fail.
    S out(c.to.size(), 99);
    auto r = k::broadcast_strides(c.from, c.strides, c.to, out);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      EXPECT_EQ(out, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      // Comparing the whole error also checks that it carries both shapes, source first.
      EXPECT_EQ(r.error(), SornError::incompatible_broadcast(c.from, c.to));
    }
  }
}

// The layout method adds to the stride kernel: it keeps the offset and checks the resulting layout
// before returning it. The two failing layouts below pass the stride rules and are stopped by
// those later checks.
TEST(LayoutTest, BroadcastBuildsCheckedLayout) {
  const Layout<2> col{{3, 1}, {2, 1}, 4};
  auto b = col.broadcast({3, 5});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*b, (Layout<2>{{3, 5}, {2, 0}, 4}));

  // Both strides become 0, so only offset 0 is ever reached; it is the element count of 2^65 that
  // fails.
  const Layout<2> one{{1, 1}, {1, 1}, 0};
  auto huge = one.broadcast({std::uint64_t(1) << 32, std::uint64_t(1) << 33});
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), SornError::overflow("layout shape product"));

  // The literal is not checked when it is built and already reaches 1 - 2 = -1. The broadcast
  // examines the layout it produces, so the error surfaces here.
  const Layout<2> negative{{1, 3}, {1, -1}, 1};
  auto n = negative.broadcast({2, 3});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().display(), "Storage error: layout accesses negative physical offset -1");
}

struct TransposeCase {
  std::array<std::size_t, 2> axes;
  std::optional<Layout<2>> want;
  std::string error;
};

// Transposing reorders shape and strides together and leaves the offset alone. The axes must be a
// permutation: a repeated or out-of-range axis is an error that names the axis.
TEST(LayoutTest, Transpose) {
  const Layout<2> l{{2, 3}, {3, 1}, 5};
  const TransposeCase cases[] = {
      {{1, 0}, Layout<2>{{3, 2}, {1, 3}, 5}, ""},
      {{0, 1}, l, ""},
      {{0, 0}, std::nullopt, "Storage error: Duplicate axis 0 in transposition"},
      {{1, 1}, std::nullopt, "Storage error: Duplicate axis 1 in transposition"},
      {{2, 0}, std::nullopt, "Storage error: Axis 2 out of range for transposition"},
      {{0, 7}, std::nullopt, "Storage error: Axis 7 out of range for transposition"},
  };
  for (const auto& c : cases) {
    auto r = l.transpose(c.axes);
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().display(), c.error);
    }
  }
}

// ---- row-major strides -------------------------------------------------------------

struct CContigCase {
  U shape;
  std::optional<S> strides;
  // The reason expected in the overflow error; null in the cases that have strides.
  const char* overflow;
};

// Strides are built from the last axis backwards, each being the product of the extents after it:
// [2, 3, 4] gives [12, 4, 1]. A zero extent makes the strides before it 0, as in [2, 0, 3] with
// [0, 3, 1].
TEST(LayoutTest, RowMajorStrides) {
  // The leading extent takes part in the checks although no stride depends on it: [2^32, 2^32]
  // would need only strides 2^32 and 1, yet it fails on the full product. Likewise [P63, 0] fails
  // on the conversion of its first extent although the array would be empty.
  const CContigCase cases[] = {
      {{2, 0, 3}, S{0, 3, 1}, nullptr},
      {{}, S{}, nullptr},
      {{2, 3, 4}, S{12, 4, 1}, nullptr},
      {{0, 5}, S{5, 1}, nullptr},
      {{2, 0}, S{0, 1}, nullptr},
      {{P63}, std::nullopt, "C-contiguous dimension conversion"},
      {{std::uint64_t(1) << 32, std::uint64_t(1) << 32}, std::nullopt, "C-contiguous stride multiplication"},
      {{P63, 0}, std::nullopt, "C-contiguous dimension conversion"},
  };
  for (const auto& c : cases) {
    auto r = LayoutDyn::c_contiguous(c.shape);
    if (c.strides) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->shape, c.shape);
      EXPECT_EQ(r->strides, *c.strides);
      EXPECT_EQ(r->offset, 0u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), SornError::overflow(c.overflow));
    }
    // The fixed-rank constructor agrees for rank 2.
    if (c.shape.size() == 2) {
      auto f = Layout<2>::c_contiguous({c.shape[0], c.shape[1]});
      // Agreement covers failures too: both constructors must accept or refuse the same shape.
      ASSERT_EQ(f.has_value(), r.has_value());
      if (f) {
        EXPECT_EQ((S{f->strides[0], f->strides[1]}), r->strides);
      }
    }
  }
}

// The conversion keeps shape, strides and offset when the rank matches. Any other rank is an
// error; axes are not dropped to make a layout fit.
TEST(LayoutTest, DynamicToFixedChecksRank) {
  auto d = LayoutDyn::c_contiguous(U{2, 3, 4});
  ASSERT_TRUE(d.has_value());
  auto f3 = d->to_fixed<3>();
  ASSERT_TRUE(f3.has_value());
  EXPECT_EQ(*f3, (Layout<3>{{2, 3, 4}, {12, 4, 1}, 0}));
  auto f2 = d->to_fixed<2>();
  ASSERT_FALSE(f2.has_value());
  EXPECT_EQ(f2.error().display(), "Storage error: rank-checked strides failed fixed-length conversion");
}

// ---- density tests and element counts ------------------------------------------------

struct DensityCase {
  U shape;
  S strides;
  // Expected answers for dense row-major (c) and dense column-major (f) order; a layout can be
  // both or neither.
  bool c;
  bool f;
};

// The stride of an axis of extent 1 is ignored, so [1, 1] with strides [-7, 3] is dense in both
// orders. An extent of 0 gets no such leave: [0, 5] is row-major dense with strides [5, 1] but not
// with [0, 1]. Descending strides such as [-3, -1] do not count as dense, although they cover a
// gapless block.
TEST(LayoutTest, ContiguityTests) {
  namespace c = sorn::domain::layout::contiguity;
  const DensityCase cases[] = {
      {{3, 1}, {1, 5}, true, true},  {{1, 4}, {9, 1}, true, true},    {{0, 5}, {0, 1}, false, false},
      {{0, 5}, {5, 1}, true, false}, {{2, 3}, {3, 1}, true, false},   {{2, 3}, {1, 2}, false, true},
      {{2, 3}, {6, 2}, false, false}, {{2, 3}, {-3, -1}, false, false}, {{}, {}, true, true},
      {{2, 3, 4}, {12, 4, 1}, true, false}, {{2, 3, 4}, {1, 2, 6}, false, true}, {{1, 1}, {-7, 3}, true, true},
  };
  for (const auto& d : cases) {
    EXPECT_EQ(c::is_c_contiguous(d.shape, d.strides), d.c) << d.shape.size();
    EXPECT_EQ(c::is_f_contiguous(d.shape, d.strides), d.f) << d.shape.size();
  }
}

// The empty product is 1, the element count of rank 0. A zero extent makes the product 0 even when
// the extents before it would overflow, as in [UINT64_MAX, UINT64_MAX, 0]. The count is unsigned,
// so UINT64_MAX alone is accepted here although the row-major constructor refuses extents of that
// size.
TEST(LayoutTest, ShapeProduct) {
  namespace sh = sorn::domain::layout::shape;
  struct Case {
    U shape;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {{{}, 1},
                        {{2, 3, 4}, 24},
                        {{5, 0, 7}, 0},
                        {{UINT64_MAX, UINT64_MAX, 0}, 0},
                        {{std::uint64_t(1) << 32, std::uint64_t(1) << 32}, std::nullopt},
                        {{UINT64_MAX}, UINT64_MAX}};
  for (const auto& c : cases) {
    auto r = sh::shape_product(c.shape);
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.want);
    }
    else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), SornError::overflow("layout shape product"));
    }
  }
}

}  // namespace

namespace {

// ---- derived layouts: the checks that follow a broadcast or a transposition -------------

struct DerivedCase {
  const char* label;
  Layout<2> from;
  bool transpose;                         // else broadcast to `target`
  // Read only for a broadcast; the transposed cases leave it zeroed.
  std::array<std::uint64_t, 2> target;
  std::optional<Layout<2>> want;
  std::string error;
};

// Both operations check the layout they return, not just their arguments, so a source literal that
// was never validated can fail here.
TEST(LayoutTest, DerivedLayoutsAreChecked) {
  const std::string ov = "Arithmetic overflow in layout calculations: ";
  // Each failing case isolates one check. The 2^32 by 2^32 layout with unit strides has a small
  // reach and fails only on its product of 2^64; the stride of 2^62 over extent 3 has a product of
  // 6 and fails on its reach. Empty results skip the reach check, which is why offset P63 survives
  // a transposition of [0, 4] but stops the broadcast to [3, 2].
  const DerivedCase cases[] = {
      {"stretch both", {{1, 1}, {4, 9}, 2}, false, {3, 5}, Layout<2>{{3, 5}, {0, 0}, 2}, ""},
      {"stretch to empty", {{1, 3}, {3, 1}, 0}, false, {0, 3}, Layout<2>{{0, 3}, {0, 1}, 0}, ""},
      {"extent 1 keeps its stride", {{1, 3}, {7, 1}, 0}, false, {1, 3}, Layout<2>{{1, 3}, {7, 1}, 0}, ""},
      {"target 1 never stretches", {{2, 3}, {3, 1}, 0}, false, {1, 3}, std::nullopt,
       "Incompatible broadcast: from [2, 3] to [1, 3]"},
      {"empty target skips the product", {{1, 1}, {0, 0}, 0}, false, {0, UINT64_MAX}, Layout<2>{{0, UINT64_MAX}, {0, 0}, 0},
       ""},
      {"broadcast offset out of signed range", {{1, 2}, {0, 1}, P63}, false, {3, 2}, std::nullopt,
       ov + "layout base offset conversion"},
      {"transposed product overflows", {{std::uint64_t(1) << 32, std::uint64_t(1) << 32}, {1, 1}, 0}, true, {}, std::nullopt,
       ov + "layout shape product"},
      {"transposed reach overflows", {{3, 2}, {std::int64_t(P62), 1}, 0}, true, {}, std::nullopt,
       ov + "layout dimension bound multiplication"},
      {"transposed negative reach", {{2, 2}, {-1, 1}, 0}, true, {}, std::nullopt,
       "Storage error: layout accesses negative physical offset -1"},
      {"transposed empty keeps offset", {{0, 4}, {4, 1}, P63}, true, {}, Layout<2>{{4, 0}, {1, 4}, P63}, ""},
  };
  for (const auto& c : cases) {
    auto r = c.transpose ? c.from.transpose({1, 0}) : c.from.broadcast(c.target);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().display();
      EXPECT_EQ(*r, *c.want) << c.label;
    } else {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error().display(), c.error) << c.label;
    }
  }
}

// ---- dynamic rank, including rank 0 --------------------------------------------------------

TEST(LayoutDynTest, KernelsAtEveryRank) {
  struct Case {
    U shape;
    S strides;
    std::uint64_t offset;
    U last;                   // the last multi-index (ignored when empty)
    std::uint64_t last_pos;   // its position
    std::uint64_t storage;    // the smallest storage length that fits
  };
  // The last index need not hold the highest position: extent 5 with stride -2 and offset 8 ends
  // at 8 - 8 = 0, while index 0 sits at 8, so the storage must hold 9. In the six-axis case the
  // last index adds 2520 + 1680 + 630 + 168 + 35 + 6 = 5039 to offset 1, giving position 5040 and
  // length 5041.
  const Case cases[] = {
      {{}, {}, 4, {}, 4, 5},
      {{5}, {-2}, 8, {4}, 0, 9},
      {{2, 3, 4, 5, 6, 7}, {2520, 840, 210, 42, 7, 1}, 1, {1, 2, 3, 4, 5, 6}, 5040, 5041},
  };
  for (const auto& c : cases) {
    const LayoutDyn l{c.shape, c.strides, c.offset};
    EXPECT_EQ(l.rank(), c.shape.size());
    auto p = l.physical_offset(c.last);
    ASSERT_TRUE(p.has_value()) << p.error().display();
    EXPECT_EQ(*p, c.last_pos);
    EXPECT_TRUE(l.validate_storage(c.storage).has_value());
    // One element fewer must fail, which proves that the length above is the smallest that fits.
    // Every case needs at least one element, so the subtraction cannot wrap.
    auto short_storage = l.validate_storage(c.storage - 1);
    ASSERT_FALSE(short_storage.has_value());
    EXPECT_EQ(short_storage.error().kind(), SornError::Kind::StorageError);
  }
  // Rank 0 holds one element: count 1, dense in both orders.
  const LayoutDyn scalar{{}, {}, 0};
  EXPECT_EQ(scalar.element_count().value(), 1u);
  EXPECT_TRUE(scalar.is_c_contiguous());
  // With no axes there is no reach, so both bounds equal the offset.
  EXPECT_EQ(scalar.min_max_offsets().value(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  // The six-axis row-major layout is what c_contiguous builds.
  auto six = LayoutDyn::c_contiguous(U{2, 3, 4, 5, 6, 7});
  ASSERT_TRUE(six.has_value());
  // From the back: 7, 6 * 7 = 42, 5 * 42 = 210, 4 * 210 = 840 and 3 * 840 = 2520. The leading
  // extent 2 enters only the element count, 5040.
  EXPECT_EQ(six->strides, (S{2520, 840, 210, 42, 7, 1}));
  EXPECT_TRUE(six->is_c_contiguous());
  auto fixed = six->to_fixed<6>();
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->element_count().value(), 5040u);
  // Rank 0 is not widened to a one-element rank 1 layout, although both would hold a single
  // element.
  EXPECT_FALSE(scalar.to_fixed<1>().has_value());
}

}  // namespace
