// The strided traversal: walk selection (row-wise or T x T tiles), the
// parallel unit plan, serial and parallel results against the per-element
// reference over broadcast, transposed, reversed, offset and empty layouts
// (every storage element outside the output left alone, inputs unchanged),
// and the failure paths: a layout that fails to map an index, a storage index
// outside its slice, and a contiguous run beyond its inputs.
#include "sorn_ops/application/strided/traversal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "elementwise_support.hpp"
#include "sorn_base/fatal.hpp"

namespace {

using namespace sorn_ops::testing;
using sorn_ops::application::map::AddOp;
using sorn_ops::application::map::MulOp;
using sorn_ops::application::map::SubOp;
namespace strided = sorn_ops::application::strided;
using strided::StridedDescription;
using strided::StridedWalk;

// One layout combination with the walk it must select. Strides count elements, not bytes, and a
// and b may have axes of length 1 that broadcast to the shape of out.
struct Case {
  const char* name;
  LayoutDesc a, b, out;  // out.shape is the logical shape
  std::uint64_t input_tile, output_tile;
  StridedWalk walk;
};

// The expected walks follow one rule: tiles are used once the magnitude of a column stride reaches
// its tile, input_tile for a and b and output_tile for out. Strides 15 and 16 sit on either side
// of the limit, and -20 counts as 20. Output stride 10 with tiles 8 and 16 stays row-wise, because
// the output is measured against 16 only.
const Case kCases[] = {
    {"row-major", {{5, 7}, {7, 1}, 0}, {{5, 7}, {7, 1}, 0}, {{5, 7}, {7, 1}, 0}, 16, 16, StridedWalk::RowWise},
    {"b broadcast row", {{6, 9}, {9, 1}, 0}, {{1, 9}, {9, 1}, 0}, {{6, 9}, {9, 1}, 0}, 16, 16, StridedWalk::RowWise},
    {"b broadcast column", {{6, 9}, {9, 1}, 0}, {{6, 1}, {1, 1}, 0}, {{6, 9}, {9, 1}, 0}, 16, 16,
     StridedWalk::RowWise},
    {"b scalar", {{4, 4}, {4, 1}, 0}, {{1, 1}, {1, 1}, 2}, {{4, 4}, {4, 1}, 0}, 16, 16, StridedWalk::RowWise},
    {"transposed out", {{37, 21}, {21, 1}, 0}, {{37, 21}, {21, 1}, 0}, {{37, 21}, {1, 37}, 0}, 16, 16,
     StridedWalk::Tiled},
    {"transposed a, b row", {{37, 21}, {1, 37}, 0}, {{1, 21}, {21, 1}, 0}, {{37, 21}, {21, 1}, 0}, 16, 16,
     StridedWalk::Tiled},
    {"out column stride 16", {{3, 5}, {5, 1}, 0}, {{3, 5}, {5, 1}, 0}, {{3, 5}, {1, 16}, 0}, 16, 16,
     StridedWalk::Tiled},
    {"out column stride 15", {{3, 5}, {5, 1}, 0}, {{3, 5}, {5, 1}, 0}, {{3, 5}, {1, 15}, 0}, 16, 16,
     StridedWalk::RowWise},
    {"negative column stride 20", {{19, 8}, {1, -20}, 140}, {{19, 8}, {8, 1}, 0}, {{19, 8}, {8, 1}, 0}, 16, 16,
     StridedWalk::Tiled},
    {"reversed rows and columns", {{6, 5}, {-5, -1}, 29}, {{6, 5}, {5, 1}, 0}, {{6, 5}, {-5, -1}, 31}, 16, 16,
     StridedWalk::RowWise},
    {"offset sliced out", {{4, 6}, {6, 1}, 0}, {{1, 6}, {6, 1}, 0}, {{4, 6}, {9, 1}, 5}, 16, 16,
     StridedWalk::RowWise},
    {"input tile 8 tiles on input", {{20, 11}, {1, 20}, 0}, {{20, 11}, {11, 1}, 0}, {{20, 11}, {11, 1}, 0}, 8, 16,
     StridedWalk::Tiled},
    {"output compared with output tile", {{20, 11}, {11, 1}, 0}, {{20, 11}, {11, 1}, 0}, {{20, 11}, {1, 10}, 0}, 8,
     16, StridedWalk::RowWise},
    {"tile of one element", {{5, 3}, {3, 1}, 0}, {{5, 3}, {3, 1}, 0}, {{5, 3}, {3, 1}, 0}, 1, 1, StridedWalk::Tiled},
    {"no rows", {{0, 5}, {5, 1}, 0}, {{1, 5}, {5, 1}, 0}, {{0, 5}, {5, 1}, 0}, 16, 16, StridedWalk::RowWise},
    {"no columns", {{5, 0}, {1, 5}, 0}, {{5, 0}, {1, 5}, 0}, {{5, 0}, {1, 5}, 0}, 16, 16, StridedWalk::RowWise},
    // Large enough that the parallel form really spreads over several blocks.
    {"large transposed out", {{700, 300}, {300, 1}, 0}, {{1, 300}, {300, 1}, 0}, {{700, 300}, {1, 700}, 0}, 16,
     16, StridedWalk::Tiled},
    {"large row broadcast", {{3000, 200}, {200, 1}, 0}, {{1, 200}, {200, 1}, 0}, {{3000, 200}, {200, 1}, 0}, 16,
     16, StridedWalk::RowWise},
};

// The operands own the storage, while d carries only shape, layouts and tiles. Tests hand the
// storage to the traversal separately, which lets them pass a shorter slice or raw pointers.
struct Operands {
  Operand a, b, out;
  StridedDescription d;
};

// Fixed seeds make each call return the same inputs, so a test can rebuild the operands for every
// operation.
Operands make_operands(const Case& c) {
  Operands o{Operand::random(c.a.shape, c.a.strides, c.a.offset, storage_for(c.a), 11),
             Operand::random(c.b.shape, c.b.strides, c.b.offset, storage_for(c.b), 23),
             Operand::blank(c.out.shape, c.out.strides, c.out.offset, storage_for(c.out)),
             {}};
  const Shape2 shape = c.out.shape;
  // Both inputs are broadcast to the logical shape first, so the traversal sees three layouts of
  // equal shape. The results are dereferenced unchecked: each row of the table must be
  // broadcastable.
  o.d = StridedDescription{shape,
                           *o.a.layout.broadcast(shape),
                           *o.b.layout.broadcast(shape),
                           shape[0] * shape[1],
                           o.out.layout,
                           c.input_tile,
                           c.output_tile};
  return o;
}

class StridedTest : public ::testing::TestWithParam<Case> {};

TEST_P(StridedTest, ChoosesTheWalkAndPlansUnits) {
  const Case& c = GetParam();
  const Operands o = make_operands(c);
  EXPECT_EQ(strided::select_walk(o.d), c.walk);
  const std::uint64_t rows = c.out.shape[0], cols = c.out.shape[1];
  // Empty shapes are checked for walk selection only, and no plan is requested for them.
  if (rows == 0 || cols == 0) return;
  const strided::ParallelPlan plan = strided::plan_parallel(o.d);
  EXPECT_EQ(plan.walk, c.walk);
  // Row-wise, one unit is one row. The 5 x 7 case plans 5 units of 12 * 7 = 84 bytes.
  if (c.walk == StridedWalk::RowWise) {
    EXPECT_EQ(plan.units, rows);
    EXPECT_EQ(plan.bytes_per_unit, 12 * cols);
  } else {
    // Tiled, one unit is a band of t rows, t being the smaller tile, and a short last band still
    // counts as a unit. For 37 x 21 with t = 16 that is (37 + 15) / 16 = 3 units of 12 * 16 * 21 =
    // 4032 bytes, although the third band has only 5 rows.
    const std::uint64_t t = std::min(c.input_tile, c.output_tile);
    EXPECT_EQ(plan.units, (rows + t - 1) / t);
    EXPECT_EQ(plan.bytes_per_unit, 12 * t * cols);
  }
}

TEST_P(StridedTest, SerialMatchesReference) {
  const Case& c = GetParam();
  for_each_op([&]<class Op>(OpKind kind) {
    // Fresh operands for each operation: values left by the previous one could otherwise hide an
    // element that was not written.
    Operands o = make_operands(c);
    const auto a_before = o.a.storage, b_before = o.b.storage;
    // Must be computed before the traversal runs, while out still has its initial contents. The
    // comparison covers the full storage, so a stray write between or around the output's elements
    // fails too.
    const auto want = expected_storage(kind, o.a, o.b, o.out);
    auto r = strided::strided_serial<Op>(o.d, o.out.storage, o.a.storage, o.b.storage);
    ASSERT_TRUE(r.has_value()) << c.name << " " << op_name(kind) << ": " << r.error().display();
    EXPECT_EQ(first_difference(o.out.storage, want), -1) << c.name << " " << op_name(kind);
    EXPECT_EQ(o.a.storage, a_before);
    EXPECT_EQ(o.b.storage, b_before);
  });
}

// Holds the parallel form to the same reference as the serial one, including the two large shapes.
TEST_P(StridedTest, ParallelMatchesReference) {
  const Case& c = GetParam();
  for_each_op([&]<class Op>(OpKind kind) {
    Operands o = make_operands(c);
    const auto a_before = o.a.storage, b_before = o.b.storage;
    const auto want = expected_storage(kind, o.a, o.b, o.out);
    // Takes raw pointers with the output last, whereas the serial form takes the output first. It
    // returns nothing to check, as its mapping failures are fatal errors.
    strided::strided_parallel<Op>(o.d, o.a.storage.data(), o.b.storage.data(), o.out.storage.data());
    EXPECT_EQ(first_difference(o.out.storage, want), -1) << c.name << " " << op_name(kind);
    EXPECT_EQ(o.a.storage, a_before);
    EXPECT_EQ(o.b.storage, b_before);
  });
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique,
// so case names must still differ after the replacement. "transposed a, b row" becomes
// "transposed_a__b_row".
INSTANTIATE_TEST_SUITE_P(Layouts, StridedTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.name;
  for (char& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

// ---- failure paths ------------------------------------------------------------

// a's second row lies beyond what a signed 64-bit offset can express, so
// mapping index (1, 0) fails; the first row is computable.
Operands unmappable_second_row() {
  // Offset 10 + INT64_MAX does not fit in a signed 64-bit integer. The 12 elements of storage are
  // just enough for the first row, at 10 and 11.
  Operands o{Operand::random({2, 2}, {INT64_MAX, 1}, 10, 12, 3), Operand::dense({2, 2}, 4),
             Operand::blank({2, 2}, {2, 1}, 0, 4), {}};
  o.d = StridedDescription{{2, 2}, o.a.layout, o.b.layout, 4, o.out.layout, 16, 16};
  return o;
}

TEST(StridedFailureTest, SerialReturnsTheMappingErrorKeepingEarlierRows) {
  Operands o = unmappable_second_row();
  // The layout's own error serves as the expected one, so the test shows that the traversal passes
  // it on unchanged.
  auto mapping = o.d.a.physical_offset({1, 0});
  ASSERT_FALSE(mapping.has_value());
  auto r = strided::strided_serial<AddOp>(o.d, o.out.storage, o.a.storage, o.b.storage);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), mapping.error());
  // Row 0 must hold its sums, and row 1, at storage 2 and 3, must still hold the sentinel: the
  // error neither undoes finished rows nor lets the failing one write.
  for (std::uint64_t j = 0; j < 2; ++j) {
    EXPECT_TRUE(same_bits(o.out.storage[j], o.a.storage[10 + j] + o.b.storage[j])) << j;
    EXPECT_TRUE(same_bits(o.out.storage[2 + j], sentinel())) << j;
  }
}

// a's rows step backwards through its storage: rows 0 to 2 start at 4, 2
// and 0, and row 3 would start at -2. Only the last line start fails, so a
// walk that maps the ends of the row range first must still write every
// line before it.
Operands negative_last_row() {
  Operands o{Operand::random({4, 2}, {-2, 1}, 4, 6, 5), Operand::dense({1, 2}, 6),
             Operand::blank({4, 2}, {2, 1}, 0, 8), {}};
  // b is a single row broadcast over four, so only a's layout can fail. All column strides are 1,
  // below the tile of 16, which makes this a row-wise walk.
  o.d = StridedDescription{{4, 2}, o.a.layout, *o.b.layout.broadcast({4, 2}), 8, o.out.layout, 16, 16};
  return o;
}

TEST(StridedFailureTest, SerialWritesEveryLineBeforeTheFirstUnmappableOne) {
  for_each_op([&]<class Op>(OpKind kind) {
    Operands o = negative_last_row();
    auto mapping = o.d.a.physical_offset({3, 0});
    ASSERT_FALSE(mapping.has_value());
    auto r = strided::strided_serial<Op>(o.d, o.out.storage, o.a.storage, o.b.storage);
    ASSERT_FALSE(r.has_value()) << op_name(kind);
    EXPECT_EQ(r.error(), mapping.error()) << op_name(kind);
    for (std::uint64_t i = 0; i < 3; ++i) {
      for (std::uint64_t j = 0; j < 2; ++j) {
        // a's row i starts at 4 - 2 * i, so row 2 reads elements 0 and 1. b supplies the same two
        // elements to every row.
        const float want = reference_op(kind, o.a.storage[4 - 2 * i + j], o.b.storage[j]);
        EXPECT_TRUE(same_bits(o.out.storage[2 * i + j], want)) << op_name(kind) << " " << i << "," << j;
      }
    }
    // Row 3 of the output is storage 6 and 7, which must stay untouched because the line could not
    // be mapped.
    EXPECT_TRUE(same_bits(o.out.storage[6], sentinel()) && same_bits(o.out.storage[7], sentinel())) << op_name(kind);
  });
}

// The serial form returns this mapping error, but the parallel form has no result to return and
// must throw. The catch is in the calling thread, so an error raised while the units run has to
// arrive there.
TEST(StridedFailureTest, ParallelFailureOfTheLastLineIsFatal) {
  Operands o = negative_last_row();
  const std::string debug = o.d.a.physical_offset({3, 0}).error().debug();
  try {
    strided::strided_parallel<AddOp>(o.d, o.a.storage.data(), o.b.storage.data(), o.out.storage.data());
    // Reached only if the call returns normally. Without it, a missing error would let the test
    // pass.
    ADD_FAILURE() << "expected a fatal internal error";
  } catch (const sorn_base::FatalError& e) {
    EXPECT_EQ(e.message(), "validated layout must map every logical index: " + debug);
  }
}

// The same rule for an offset that overflows instead of turning negative.
TEST(StridedFailureTest, ParallelMappingFailureIsFatal) {
  Operands o = unmappable_second_row();
  const std::string debug = o.d.a.physical_offset({1, 0}).error().debug();
  try {
    strided::strided_parallel<AddOp>(o.d, o.a.storage.data(), o.b.storage.data(), o.out.storage.data());
    ADD_FAILURE() << "expected a fatal internal error";
  } catch (const sorn_base::FatalError& e) {
    EXPECT_EQ(e.message(), "validated layout must map every logical index: " + debug);
  }
}

TEST(StridedFailureTest, SerialStorageIndexOutsideItsSliceIsFatal) {
  Operand a = Operand::dense({2, 3}, 1), b = Operand::dense({2, 3}, 2);
  Operand out = Operand::blank({2, 3}, {3, 1}, 0, 6);
  // All three layouts are valid and map every index, so the only thing that can fail is the bound
  // of the shortened output slice.
  const StridedDescription d{{2, 3}, a.layout, b.layout, 6, out.layout, 16, 16};
  try {
    (void)strided::strided_serial<MulOp>(d, std::span<float>(out.storage).first(4), a.storage, b.storage);
    ADD_FAILURE() << "expected a fatal internal error";
  } catch (const sorn_base::FatalError& e) {
    // Row 1 of the output starts at storage 3, so element (1, 1) at index 4 is the first outside a
    // slice of length 4. An index equal to the length is already out of bounds.
    EXPECT_EQ(e.message(), "index out of bounds: the len is 4 but the index is 4");
  }
}

TEST(ParallelSliceIntoTest, ComputesTheRunAtItsOffset) {
  const Operand a = Operand::dense({1, 40}, 5), b = Operand::dense({1, 40}, 6);
  std::vector<float> run(7, sentinel());
  // The returned callable takes the start offset and the run to fill, here elements 30 to 36 of
  // 40. Subtraction depends on operand order, so swapped inputs would show.
  strided::parallel_slice_into<SubOp>(a.storage, b.storage)(30, run);
  for (std::size_t k = 0; k < run.size(); ++k)
    EXPECT_TRUE(same_bits(run[k], a.storage[30 + k] - b.storage[30 + k])) << k;
}

TEST(ParallelSliceIntoTest, RunBeyondTheInputsIsFatal) {
  const Operand a = Operand::dense({1, 40}, 5), b = Operand::dense({1, 40}, 6);
  std::vector<float> run(7);
  // The run would end at 34 + 7 = 41, one element beyond the 40 available.
  EXPECT_THROW(strided::parallel_slice_into<AddOp>(a.storage, b.storage)(34, run), sorn_base::FatalError);
  // Here a is long enough and only b, cut to 36 elements, falls short of 30 + 7 = 37. Each input
  // has to be checked against its own length.
  EXPECT_THROW(strided::parallel_slice_into<AddOp>(a.storage, std::span<const float>(b.storage).first(36))(30, run),
               sorn_base::FatalError);
  // Adding 7 to this offset wraps around to 4, which would look like a valid end below 40. The
  // bound check must therefore hold up when the sum overflows.
  EXPECT_THROW(strided::parallel_slice_into<AddOp>(a.storage, b.storage)(UINT64_MAX - 2, run),
               sorn_base::FatalError);
}

}  // namespace
