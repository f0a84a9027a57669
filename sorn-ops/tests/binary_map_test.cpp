// The binary elementwise map end to end: every operation on every route
// (contiguous and strided, serial and parallel, row-wise and tiled) against
// the per-element reference, for broadcast, transposed, reversed, sliced and
// empty operands; the serial/parallel threshold; division by zero; the errors
// with their exact texts in detection order; who runs the work (the caller
// alone, or the caller with workers, or inline when nested); and many callers
// at once.
#include "sorn_ops/application/map/binary.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "elementwise_support.hpp"
#include "isa_paths.hpp"
#include "sorn_ops/application/index/mutable_output.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace {

using namespace sorn_ops::testing;
namespace map = sorn_ops::application::map;
using map::AddOp;
using map::CacheGeometry;
using map::DivOp;
using map::MulOp;
using map::SubOp;

// ---- results on every route ---------------------------------------------------

struct Case {
  const char* name;
  LayoutDesc a, b, out;
  bool contiguous;  // whether the contiguous routes apply
};

const Case kCases[] = {
    {"row-major", {{7, 9}, {9, 1}, 0}, {{7, 9}, {9, 1}, 0}, {{7, 9}, {9, 1}, 0}, true},
    {"column-major", {{7, 9}, {1, 7}, 0}, {{7, 9}, {1, 7}, 0}, {{7, 9}, {1, 7}, 0}, true},
    {"offsets inside larger storage", {{3, 4}, {4, 1}, 5}, {{3, 4}, {4, 1}, 1}, {{3, 4}, {4, 1}, 2}, true},
    {"b broadcast row", {{8, 5}, {5, 1}, 0}, {{1, 5}, {5, 1}, 0}, {{8, 5}, {5, 1}, 0}, false},
    {"b broadcast column", {{8, 5}, {5, 1}, 0}, {{8, 1}, {1, 1}, 0}, {{8, 5}, {5, 1}, 0}, false},
    {"b broadcast scalar", {{8, 5}, {5, 1}, 0}, {{1, 1}, {1, 1}, 0}, {{8, 5}, {5, 1}, 0}, false},
    {"column and one element", {{37, 1}, {1, 1}, 0}, {{1, 1}, {1, 1}, 0}, {{37, 1}, {1, 1}, 0}, false},
    {"row and one element", {{1, 37}, {37, 1}, 0}, {{1, 1}, {1, 1}, 3}, {{1, 37}, {37, 1}, 0}, false},
    {"column-major and one element", {{7, 9}, {1, 7}, 0}, {{1, 1}, {1, 1}, 0}, {{7, 9}, {1, 7}, 0}, false},
    {"transposed out and one element", {{7, 9}, {9, 1}, 0}, {{1, 1}, {1, 1}, 0}, {{7, 9}, {1, 7}, 0}, false},
    {"unit axis with another stride", {{1, 6}, {6, 1}, 0}, {{1, 6}, {7, 1}, 0}, {{1, 6}, {6, 1}, 0}, false},
    {"transposed out", {{40, 23}, {23, 1}, 0}, {{1, 23}, {23, 1}, 0}, {{40, 23}, {1, 40}, 0}, false},
    {"transposed a", {{40, 23}, {1, 40}, 0}, {{40, 23}, {23, 1}, 0}, {{40, 23}, {23, 1}, 0}, false},
    {"reversed a", {{6, 5}, {-5, -1}, 29}, {{6, 5}, {5, 1}, 0}, {{6, 5}, {5, 1}, 0}, false},
    {"negative wide column stride", {{17, 4}, {1, -17}, 51}, {{17, 1}, {1, 1}, 0}, {{17, 4}, {4, 1}, 0}, false},
    {"sliced out", {{4, 6}, {6, 1}, 0}, {{4, 6}, {6, 1}, 0}, {{4, 6}, {8, 1}, 1}, false},
    {"empty rows contiguous", {{0, 5}, {5, 1}, 0}, {{0, 5}, {5, 1}, 0}, {{0, 5}, {5, 1}, 0}, true},
    {"empty rows broadcast", {{0, 5}, {5, 1}, 0}, {{1, 5}, {5, 1}, 0}, {{0, 5}, {5, 1}, 0}, false},
    {"empty columns", {{5, 0}, {0, 1}, 0}, {{5, 1}, {1, 1}, 0}, {{5, 0}, {0, 1}, 0}, false},
    {"large contiguous", {{300, 257}, {257, 1}, 0}, {{300, 257}, {257, 1}, 0}, {{300, 257}, {257, 1}, 0}, true},
    {"large transposed out", {{257, 300}, {300, 1}, 0}, {{257, 1}, {1, 1}, 0}, {{257, 300}, {1, 257}, 0}, false},
};

struct Operands {
  Operand a, b, out;
};

Operands make_operands(const Case& c, std::uint32_t seed) {
  return {Operand::random(c.a.shape, c.a.strides, c.a.offset, storage_for(c.a), seed),
          Operand::random(c.b.shape, c.b.strides, c.b.offset, storage_for(c.b), seed + 1),
          Operand::blank(c.out.shape, c.out.strides, c.out.offset, storage_for(c.out))};
}

// Settings that send the same operands down different routes: the defaults
// (everything here serial), one byte of traffic per thread (everything with
// two elements or more parallel), and 32-byte lines (tiles of 8 instead of
// 16).
struct Setting {
  CacheGeometry geometry;
  std::uint64_t min_bytes = map::kMinBytesPerParticipant;
};
const Setting kGeometries[] = {
    {CacheGeometry{}},
    {CacheGeometry{32768, 262144, 1, 64}, 1},
    {CacheGeometry{32768, 262144, 1, 32}, 1},
    {CacheGeometry{32768, 262144, 8388608, 32}},
};

class BinaryMapTest : public ::testing::TestWithParam<Case> {};

TEST_P(BinaryMapTest, ContiguousRouteTest) {
  const Case& c = GetParam();
  Operands o = make_operands(c, 1);
  EXPECT_EQ(map::contiguous_operands(o.a.view(), o.b.view(), o.out.view_mut()).has_value(), c.contiguous);
}

// One element of b against dense a and out is one run, whatever the lines.
TEST_P(BinaryMapTest, ScalarOperandRouteTest) {
  const Case& c = GetParam();
  Operands o = make_operands(c, 1);
  const bool one = c.b.shape == Shape2{1, 1};
  const bool dense = map::contiguous_operands(o.a.view(), o.a.view(), o.out.view_mut()).has_value();
  const auto runs = map::scalar_operand(o.a.view(), o.b.view(), o.out.view_mut());
  ASSERT_EQ(runs.has_value(), one && dense) << c.name;
  if (runs) {
    EXPECT_EQ(runs->b.size(), 1u) << c.name;
    EXPECT_EQ(runs->b.data(), o.b.storage.data() + c.b.offset) << c.name;
  }
}

TEST_P(BinaryMapTest, EveryRouteMatchesReference) {
  const Case& c = GetParam();
  for (const Setting& setting : kGeometries) {
    const CacheGeometry& g = setting.geometry;
    for_each_op([&]<class Op>(OpKind kind) {
      Operands o = make_operands(c, 7);
      const auto a_before = o.a.storage, b_before = o.b.storage;
      const auto want = expected_storage(kind, o.a, o.b, o.out);
      auto r = map::binary_map_with_geometry<Op>(o.a.view(), o.b.view(), o.out.view_mut(), g, setting.min_bytes);
      const std::string where = std::string(c.name) + " " + op_name(kind) +
                                " bytes/thread=" + std::to_string(setting.min_bytes) +
                                " line=" + std::to_string(g.line_bytes);
      ASSERT_TRUE(r.has_value()) << where << ": " << r.error().display();
      EXPECT_EQ(first_difference(o.out.storage, want), -1) << where;
      EXPECT_EQ(o.a.storage, a_before) << where;
      EXPECT_EQ(o.b.storage, b_before) << where;
    });
  }
}

TEST_P(BinaryMapTest, ProcessGeometryMatchesReference) {
  const Case& c = GetParam();
  for_each_op([&]<class Op>(OpKind kind) {
    Operands o = make_operands(c, 3);
    const auto want = expected_storage(kind, o.a, o.b, o.out);
    auto r = map::binary_map_with_cache_line<Op>(o.a.view(), o.b.view(), o.out.view_mut());
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().display();
    EXPECT_EQ(first_difference(o.out.storage, want), -1) << c.name << " " << op_name(kind);
  });
}

INSTANTIATE_TEST_SUITE_P(Layouts, BinaryMapTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// ---- threshold ----------------------------------------------------------------

TEST(BinaryMapThresholdTest, OneThreadPerShareOfTrafficUpToTheCapacity) {
  std::uint64_t asked = 0;
  const auto nine = [&] {
    ++asked;
    return std::uint64_t{9};
  };
  struct Row {
    std::uint64_t n, min_bytes, want;
  };
  const Row rows[] = {
      {0, 120, 1},
      {19, 120, 1},   // 228 bytes: one share
      {20, 120, 2},   // 240 bytes: two shares
      {59, 120, 5},
      {1000, 120, 9},  // capped by the capacity
      {5, 0, 9},       // 0 bytes a share counts as 1
      {UINT64_MAX / 6, UINT64_MAX - 1, 1},  // 12 * n saturates instead of wrapping
      {UINT64_MAX / 6, UINT64_MAX / 2, 2},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(map::map_participants(r.n, r.min_bytes, nine), r.want) << r.n << " " << r.min_bytes;
  }
  // The capacity (which creates the executor) is asked only for two shares or more.
  asked = 0;
  (void)map::map_participants(19, 120, nine);
  EXPECT_EQ(asked, 0u);
  // The default: two threads from 2 MiB of traffic on.
  const std::uint64_t two_shares = 2 * map::kMinBytesPerParticipant / 12 + 1;
  EXPECT_EQ(map::map_participants(two_shares - 1, map::kMinBytesPerParticipant, nine), 1u);
  EXPECT_EQ(map::map_participants(two_shares, map::kMinBytesPerParticipant, nine), 2u);
  // One usable processor: a capacity of one keeps everything on the caller.
  EXPECT_EQ(map::map_participants(1u << 30, map::kMinBytesPerParticipant, [] { return std::uint64_t{1}; }), 1u);
}

TEST(BinaryMapThresholdTest, BothSidesOfTheThresholdMatchReference) {
  // Just below and just above two shares of the default traffic per thread,
  // contiguous and with b broadcast along rows (strided).
  const std::uint64_t two = 2 * map::kMinBytesPerParticipant / 12 + 1;
  const Shape2 shapes[] = {{1, two - 1}, {1, two}, {3, two / 3 + 1}};
  for (const Shape2& s : shapes) {
    for (bool broadcast : {false, true}) {
      for_each_op([&]<class Op>(OpKind kind) {
        Operand a = Operand::dense(s, 1);
        Operand b = broadcast ? Operand::dense({1, s[1]}, 2) : Operand::dense(s, 2);
        Operand out = Operand::blank(s, {static_cast<std::int64_t>(s[1]), 1}, 0, s[0] * s[1]);
        const auto want = expected_storage(kind, a, b, out);
        ASSERT_TRUE(map::binary_map_with_geometry<Op>(a.view(), b.view(), out.view_mut(), CacheGeometry{}));
        EXPECT_EQ(first_difference(out.storage, want), -1) << s[0] * s[1] << " " << op_name(kind) << broadcast;
      });
    }
  }
}

// The same map on one thread and shared over every thread gives the same
// bits on every kernel path, NaN operands included (a's NaN when both are
// NaN): equal shapes, b a broadcast row, b a broadcast column, b one scalar.
TEST(BinaryMapThresholdTest, ParallelBitsEqualSerialBitsOnEveryPath) {
  const Shape2 s{301, 517};
  const Shape2 b_shapes[] = {s, {1, s[1]}, {s[0], 1}, {1, 1}};
  const float a_nan = std::bit_cast<float>(0x7fc00011u), b_nan = std::bit_cast<float>(0xffc00022u);
  for (const Shape2& bs : b_shapes) {
    Operand a = Operand::dense(s, 31), b = Operand::dense(bs, 32);
    for (std::size_t i = 0; i < a.storage.size(); i += 7) a.storage[i] = a_nan;
    for (std::size_t i = 0; i < b.storage.size(); i += 2) b.storage[i] = b_nan;
    sorn_ops::test::for_each_isa_path([&](jostra::simd::Isa) {
      for_each_op([&]<class Op>(OpKind kind) {
        Operand serial = Operand::blank(s, {static_cast<std::int64_t>(s[1]), 1}, 0, s[0] * s[1]);
        Operand parallel = serial;
        ASSERT_TRUE(map::binary_map_with_geometry<Op>(a.view(), b.view(), serial.view_mut(), CacheGeometry{},
                                                      UINT64_MAX));
        ASSERT_TRUE(map::binary_map_with_geometry<Op>(a.view(), b.view(), parallel.view_mut(), CacheGeometry{}, 1));
        const std::string where = op_name(kind) + std::string(" b ") + std::to_string(bs[0]) + "x" +
                                  std::to_string(bs[1]);
        EXPECT_EQ(first_difference(parallel.storage, serial.storage), -1) << where;
        EXPECT_EQ(first_difference(serial.storage, expected_storage(kind, a, b, serial)), -1) << where;
        // Where both operands are NaN the result carries a's bits.
        for (std::uint64_t i = 0; i < s[0]; i += 50) {
          const float x = a.storage[i * s[1]], y = b.broadcast_at(s, i, 0);
          if (std::isnan(x) && std::isnan(y)) {
            EXPECT_EQ(std::bit_cast<std::uint32_t>(parallel.storage[i * s[1]]), 0x7fc00011u) << where << " " << i;
          }
        }
      });
    });
  }
}

// ---- arithmetic ---------------------------------------------------------------

TEST(BinaryMapArithmeticTest, DivisionByZeroGivesInfinitiesAndNaN) {
  const float a_values[] = {1.0f, -2.5f, 0.0f, -0.0f, 3.0f, 0.0f};
  const float b_values[] = {0.0f, 0.0f, 0.0f, 0.0f, -0.0f, -0.0f};
  for (const Setting& setting : kGeometries) {
    for (bool strided : {false, true}) {
      // The strided variant reads b through a transposed layout.
      Operand a{{{1, 6}, {6, 1}, 0}, std::vector<float>(std::begin(a_values), std::end(a_values))};
      Operand b{{{1, 6}, strided ? Strides2{1, 1} : Strides2{6, 1}, 0},
                std::vector<float>(std::begin(b_values), std::end(b_values))};
      Operand out = Operand::blank({1, 6}, {6, 1}, 0, 6);
      ASSERT_TRUE(map::binary_map_with_geometry<DivOp>(a.view(), b.view(), out.view_mut(), setting.geometry,
                                                       setting.min_bytes));
      for (int k = 0; k < 6; ++k) {
        const float got = out.storage[k];
        if (a_values[k] == 0.0f) {
          EXPECT_TRUE(std::isnan(got)) << k;
        } else {
          EXPECT_TRUE(std::isinf(got)) << k;
          EXPECT_EQ(std::signbit(got), std::signbit(a_values[k]) != std::signbit(b_values[k])) << k;
        }
      }
    }
  }
}

TEST(BinaryMapArithmeticTest, NaNPropagates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for_each_op([&]<class Op>(OpKind kind) {
    Operand a{{{2, 2}, {2, 1}, 0}, {nan, 1.0f, 2.0f, nan}};
    Operand b{{{2, 2}, {2, 1}, 0}, {1.0f, nan, 3.0f, nan}};
    Operand out = Operand::blank({2, 2}, {2, 1}, 0, 4);
    ASSERT_TRUE(map::binary_map_with_cache_line<Op>(a.view(), b.view(), out.view_mut()));
    EXPECT_TRUE(std::isnan(out.storage[0]) && std::isnan(out.storage[1]) && std::isnan(out.storage[3]))
        << op_name(kind);
    EXPECT_TRUE(same_bits(out.storage[2], reference_op(kind, 2.0f, 3.0f))) << op_name(kind);
  });
}

// ---- errors -------------------------------------------------------------------

struct ErrorCase {
  const char* name;
  LayoutDesc a, b, out;
  std::uint64_t a_len, b_len, out_len;  // 0: storage_for
  bool shared_window;
  std::string display;  // empty: compare with `expected` below
};

// Errors whose text belongs to this map.
const ErrorCase kErrorCases[] = {
    {"b larger than out", {{1, 3}, {3, 1}, 0}, {{2, 3}, {3, 1}, 0}, {{1, 3}, {3, 1}, 0}, 0, 0, 0, false,
     "Incompatible broadcast: from [2, 3] to [1, 3]"},
    {"a checked before b", {{2, 3}, {3, 1}, 0}, {{4, 3}, {3, 1}, 0}, {{3, 3}, {3, 1}, 0}, 0, 0, 0, false,
     "Incompatible broadcast: from [2, 3] to [3, 3]"},
    {"b mismatched columns", {{2, 3}, {3, 1}, 0}, {{2, 2}, {2, 1}, 0}, {{2, 3}, {3, 1}, 0}, 0, 0, 0, false,
     "Incompatible broadcast: from [2, 2] to [2, 3]"},
    {"shape product overflows", {{1, 1}, {1, 1}, 0}, {{1, 1}, {1, 1}, 0}, {{1ull << 33, 1ull << 33}, {1, 1}, 0}, 1,
     1, 1, false, "Arithmetic overflow in layout calculations: layout shape product"},
    {"shared window on the strided route", {{3, 4}, {4, 1}, 0}, {{1, 4}, {4, 1}, 0}, {{3, 4}, {4, 1}, 0}, 0, 0, 0,
     true,
     "Storage error: binary map output must exclusively own its storage window (interleaved iterator-yielded "
     "sub-views are rejected)"},
    {"shared window with one element of b", {{3, 4}, {4, 1}, 0}, {{1, 1}, {1, 1}, 0}, {{3, 4}, {4, 1}, 0}, 0, 0, 0,
     true,
     "Storage error: binary map output must exclusively own its storage window (interleaved iterator-yielded "
     "sub-views are rejected)"},
    {"aliasing output", {{3, 4}, {4, 1}, 0}, {{3, 4}, {4, 1}, 0}, {{3, 4}, {0, 1}, 0}, 0, 0, 0, false,
     "Storage error: binary map output layout must be injective (no aliasing)"},
    {"aliasing transposed output", {{3, 4}, {4, 1}, 0}, {{3, 4}, {4, 1}, 0}, {{3, 4}, {1, 1}, 0}, 0, 0, 0, false,
     "Storage error: binary map output layout must be injective (no aliasing)"},
};

std::uint64_t len_or_default(std::uint64_t len, const LayoutDesc& s) { return len != 0 ? len : storage_for(s); }

TEST(BinaryMapErrorTest, ErrorTextsAndOutputUntouched) {
  for (const ErrorCase& c : kErrorCases) {
    Operand a = Operand::random(c.a.shape, c.a.strides, c.a.offset, len_or_default(c.a_len, c.a), 1);
    Operand b = Operand::random(c.b.shape, c.b.strides, c.b.offset, len_or_default(c.b_len, c.b), 2);
    Operand out = Operand::blank(c.out.shape, c.out.strides, c.out.offset, len_or_default(c.out_len, c.out));
    const auto out_before = out.storage;
    for_each_op([&]<class Op>(OpKind kind) {
      auto r = map::binary_map_with_cache_line<Op>(a.view(), b.view(), out.view_mut(c.shared_window));
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().display(), c.display) << c.name << " " << op_name(kind);
      EXPECT_EQ(first_difference(out.storage, out_before), -1) << c.name;
    });
  }
}

// Storage misfits are reported with the array core's own error, in the order
// a, b, out.
TEST(BinaryMapErrorTest, StorageMisfitsInOrder) {
  Operand a = Operand::dense({3, 4}, 1), b = Operand::dense({1, 4}, 2);
  Operand out = Operand::blank({3, 4}, {4, 1}, 0, 12);
  Operand short_a{a.layout, std::vector<float>(a.storage.begin(), a.storage.end() - 1)};
  Operand short_b{b.layout, std::vector<float>(b.storage.begin(), b.storage.end() - 1)};
  Operand short_out = Operand::blank({3, 4}, {4, 1}, 0, 11);
  struct Case {
    const char* name;
    const Operand *a, *b;
    Operand* out;
    sorn::SornError want;
  } cases[] = {
      {"a", &short_a, &short_b, &short_out, short_a.view().validate().error()},
      {"b", &a, &short_b, &short_out, short_b.view().validate().error()},
      {"out", &a, &b, &short_out, short_out.view().validate().error()},
  };
  for (const Case& c : cases) {
    auto r = map::binary_map_with_cache_line<AddOp>(c.a->view(), c.b->view(), c.out->view_mut());
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST(BinaryMapErrorTest, ValidateBinaryShapesIgnoresStorage) {
  // Only shapes and offsets matter here; the storage lengths are checked on
  // the strided route.
  Operand a = Operand::dense({3, 4}, 1), b = Operand::dense({3, 1}, 2);
  Operand out = Operand::blank({3, 4}, {4, 1}, 0, 12);
  sorn::ArrayView<float, 2> tiny_a(a.storage.data(), a.layout, 1);
  EXPECT_TRUE(map::validate_binary_shapes(tiny_a, b.view(), out.view_mut()).has_value());
  sorn::ArrayView<float, 2> b_too_big(b.storage.data(), {{4, 1}, {1, 1}, 0}, 4);
  auto r = map::validate_binary_shapes(a.view(), b_too_big, out.view_mut());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "Incompatible broadcast: from [4, 1] to [3, 4]");
}

TEST(BinaryMapErrorTest, SharedWindowAcceptedOnTheContiguousRoute) {
  Operand a = Operand::dense({3, 4}, 1), b = Operand::dense({3, 4}, 2);
  Operand out = Operand::blank({3, 4}, {4, 1}, 0, 12);
  const auto want = expected_storage(OpKind::Mul, a, b, out);
  ASSERT_TRUE(map::binary_map_with_cache_line<MulOp>(a.view(), b.view(), out.view_mut(true)));
  EXPECT_EQ(first_difference(out.storage, want), -1);
}

TEST(ValidateMutableOutputTest, NamesTheOperation) {
  Operand out = Operand::blank({2, 2}, {0, 1}, 0, 2);
  auto shared = sorn_ops::application::index::validate_mutable_output(out.view_mut(true), "matmul");
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(shared.error().display(),
            "Storage error: matmul output must exclusively own its storage window (interleaved iterator-yielded "
            "sub-views are rejected)");
  auto aliasing = sorn_ops::application::index::validate_mutable_output(out.view_mut(), "matmul");
  ASSERT_FALSE(aliasing.has_value());
  EXPECT_EQ(aliasing.error().display(), "Storage error: matmul output layout must be injective (no aliasing)");
  Operand fine = Operand::blank({2, 2}, {1, 2}, 0, 4);
  EXPECT_TRUE(sorn_ops::application::index::validate_mutable_output(fine.view_mut(), "matmul").has_value());
}

// ---- who runs the work --------------------------------------------------------

// An addition that notes the threads its slice kernel and element operation
// run on, and the runs the slice kernel is given.
struct SpyLog {
  std::mutex lock;
  std::set<std::thread::id> threads;
  std::vector<std::size_t> slice_lengths;
  void note(std::size_t len) {
    std::lock_guard guard(lock);
    threads.insert(std::this_thread::get_id());
    if (len != SIZE_MAX) slice_lengths.push_back(len);
  }
  void clear() {
    std::lock_guard guard(lock);
    threads.clear();
    slice_lengths.clear();
  }
};
SpyLog& spy_log() {
  static SpyLog* log = new SpyLog;  // never destroyed: workers may outlive main's statics
  return *log;
}
std::atomic<std::uint64_t> spy_generation{1};

struct SpyAdd {
  static constexpr std::string_view name = "add";
  static float apply(float a, float b) noexcept {
    // Once per thread and test generation, so that the log stays small.
    thread_local std::uint64_t seen = 0;
    const std::uint64_t g = spy_generation.load();
    if (seen != g) {
      seen = g;
      spy_log().note(SIZE_MAX);
      hold_the_thread();
    }
    return a + b;
  }
  static void slice(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    spy_log().note(out.size());
    AddOp::slice(a, b, out);
    hold_the_thread();
  }
  // Each run holds its thread a while (and gives up the processor), so that
  // the caller cannot claim every run of a parallel map before a worker is
  // scheduled: a worker that was woken onto the caller's own processor hands
  // it back and would otherwise find no run left.
  static void hold_the_thread() { std::this_thread::sleep_for(std::chrono::microseconds(20)); }
};

void reset_spy() {
  spy_log().clear();
  spy_generation.fetch_add(1);
}

// Runs go to whichever thread claims them first, so on a loaded machine the
// caller may finish every run before a woken worker gets a processor. The map
// is repeated (bounded) until one run shows a worker taking part; the log
// then describes that run.
template <class Run>
bool some_run_is_shared(Run run) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    reset_spy();
    run();
    if (spy_log().threads.size() > 1) return true;
  }
  return false;
}

TEST(BinaryMapThreadsTest, SerialRoutesStayOnTheCaller) {
  Operand a = Operand::dense({20, 30}, 1), b = Operand::dense({20, 30}, 2), rowb = Operand::dense({1, 30}, 3);
  Operand out = Operand::blank({20, 30}, {30, 1}, 0, 600);
  reset_spy();
  ASSERT_TRUE(map::binary_map_with_geometry<SpyAdd>(a.view(), b.view(), out.view_mut(), CacheGeometry{}));
  EXPECT_EQ(spy_log().slice_lengths, std::vector<std::size_t>{600});  // one kernel call over everything
  EXPECT_EQ(spy_log().threads, std::set<std::thread::id>{std::this_thread::get_id()});
  reset_spy();
  ASSERT_TRUE(map::binary_map_with_geometry<SpyAdd>(a.view(), rowb.view(), out.view_mut(), CacheGeometry{}));
  EXPECT_EQ(spy_log().threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(BinaryMapThreadsTest, ParallelRoutesIncludeTheCaller) {
  const CacheGeometry tiny{32768, 262144, 1, 64};
  const std::uint64_t n = 10 * 5461 + 3;
  Operand a = Operand::dense({1, n}, 1), b = Operand::dense({1, n}, 2);
  Operand out = Operand::blank({1, n}, {static_cast<std::int64_t>(n), 1}, 0, n);
  EXPECT_TRUE(some_run_is_shared([&] {
    ASSERT_TRUE(map::binary_map_with_geometry<SpyAdd>(a.view(), b.view(), out.view_mut(), tiny, 1));
  }));
  // kClaimsPerShare slice calls per thread, each a whole number of 64-byte
  // lines but the last, together covering the output once.
  std::vector<std::size_t> runs = spy_log().slice_lengths;
  const std::uint64_t threads =
      std::min<std::uint64_t>(sorn_ops::infrastructure::parallel::parallel_capacity(), n / 16 + 1);
  EXPECT_EQ(runs.size(), threads * sorn_ops::infrastructure::parallel::kClaimsPerShare);
  EXPECT_EQ(std::accumulate(runs.begin(), runs.end(), std::size_t{0}), n);
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](std::size_t len) { return len % 16 != 0; }), 1);
  EXPECT_TRUE(spy_log().threads.contains(std::this_thread::get_id()));
  EXPECT_EQ(first_difference(out.storage, expected_storage(OpKind::Add, a, b, out)), -1);

  // Strided: 2000 rows of 200 against a broadcast row, 75 blocks of rows.
  Operand a2 = Operand::dense({2000, 200}, 4), row = Operand::dense({1, 200}, 5);
  Operand out2 = Operand::blank({2000, 200}, {200, 1}, 0, 400000);
  EXPECT_TRUE(some_run_is_shared([&] {
    ASSERT_TRUE(map::binary_map_with_geometry<SpyAdd>(a2.view(), row.view(), out2.view_mut(), tiny, 1));
  }));
  EXPECT_TRUE(spy_log().threads.contains(std::this_thread::get_id()));
  EXPECT_EQ(first_difference(out2.storage, expected_storage(OpKind::Add, a2, row, out2)), -1);
}

// Maps called from inside a parallel loop run all their work on the thread
// that called them, and still compute the right results.
TEST(BinaryMapThreadsTest, NestedCallsRunInline) {
  constexpr std::uint64_t kOuter = 8;
  const CacheGeometry tiny{32768, 262144, 1, 64};
  std::vector<Operand> as, bs, outs;
  for (std::uint64_t i = 0; i < kOuter; ++i) {
    as.push_back(Operand::dense({50, 400}, 10 + i));
    bs.push_back(i % 2 ? Operand::dense({1, 400}, 20 + i) : Operand::dense({50, 400}, 20 + i));
    outs.push_back(Operand::blank({50, 400}, {400, 1}, 0, 20000));
  }
  std::vector<std::thread::id> caller(kOuter);
  std::vector<std::vector<std::thread::id>> ran(kOuter);
  std::mutex lock;
  reset_spy();
  tavrel::parallel::for_each_index_with(
      kOuter,
      [&](std::uint64_t i) {
        caller[i] = std::this_thread::get_id();
        auto r = map::binary_map_with_geometry<SpyAdd>(as[i].view(), bs[i].view(), outs[i].view_mut(), tiny, 1);
        if (!r) sorn_base::fatal("nested map failed: " + r.error().display());
      },
      tavrel::parallel::LoopPolicy::Parallel);
  // Every thread that ran map work was one of the loop's own callers.
  const std::set<std::thread::id> callers(caller.begin(), caller.end());
  for (const auto& id : spy_log().threads) EXPECT_TRUE(callers.contains(id));
  for (std::uint64_t i = 0; i < kOuter; ++i)
    EXPECT_EQ(first_difference(outs[i].storage, expected_storage(OpKind::Add, as[i], bs[i], outs[i])), -1) << i;
}

TEST(BinaryMapThreadsTest, ManyCallersAtOnce) {
  constexpr int kCallers = 8;
  const CacheGeometry tiny{32768, 262144, 1, 64};
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      const Shape2 s{64, 130};
      for (int round = 0; round < 3; ++round) {
        Operand a = Operand::dense(s, 100 * t + round);
        Operand b = round == 1 ? Operand::dense({1, s[1]}, 7 * t) : Operand::dense(s, 7 * t);
        // Round 2 writes a transposed output: the tiled walk.
        Operand out = round == 2 ? Operand::blank(s, {1, 64}, 0, s[0] * s[1])
                                 : Operand::blank(s, {static_cast<std::int64_t>(s[1]), 1}, 0, s[0] * s[1]);
        auto r = (t % 2 == 0)
                     ? map::binary_map_with_geometry<SubOp>(a.view(), b.view(), out.view_mut(), tiny, 1)
                     : map::binary_map_with_cache_line<SubOp>(a.view(), b.view(), out.view_mut());
        if (!r || first_difference(out.storage, expected_storage(OpKind::Sub, a, b, out)) != -1) wrong.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
