// Extent checks: each table row is a set of extents and the code the rules
// give for it, including products and sums that overflow 64 bits.
#include "jostra/simd/checks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

using jostra::simd::AxpyRowsBatchExtents;
using jostra::simd::SimdError;
// With a 64-bit size_t, MAX / 2 + 1 is 2^63, so doubling it wraps to exactly 0. The overflow rows
// below rely on such wraps: an unchecked product would come out small and a bad extent would look
// as if it fitted.
constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();

// Success is 255 and 0 is a mismatch, so a code must be compared with the named values and not
// tested as true or false. The size is asserted at compile time, so a wider enum stops the build.
TEST(SimdErrorTest, CodesAreTheOneByteValues) {
  EXPECT_EQ(jostra::simd::code_of(SimdError::Success), 255);
  EXPECT_EQ(jostra::simd::code_of(SimdError::LengthMismatch), 0);
  EXPECT_EQ(jostra::simd::code_of(SimdError::OutputTooShort), 3);
  static_assert(sizeof(SimdError) == 1);
}

TEST(ChecksTest, LengthsEqual) {
  struct Case { std::size_t a, b; SimdError want; };
  // Unequal pairs appear in both orders, so a check that only looked for a shorter second length
  // would fail. Two lengths of zero count as equal.
  const Case cases[] = {{0, 0, SimdError::Success}, {5, 5, SimdError::Success}, {5, 4, SimdError::LengthMismatch},
                        {4, 5, SimdError::LengthMismatch}, {MAX, MAX, SimdError::Success}, {0, MAX, SimdError::LengthMismatch}};
  for (const Case& c : cases) EXPECT_EQ(jostra::simd::check_lengths_equal(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(ChecksTest, OutputLength) {
  struct Case { std::size_t len, out_len; SimdError want; };
  // Spare room in the output is accepted and only a shorter output is an error. The last row is
  // one element short at the top of the range, where computing len + 1 would wrap to 0.
  const Case cases[] = {{5, 7, SimdError::Success}, {5, 5, SimdError::Success}, {7, 5, SimdError::OutputTooShort},
                        {0, 0, SimdError::Success}, {1, 0, SimdError::OutputTooShort}, {MAX, MAX - 1, SimdError::OutputTooShort}};
  for (const Case& c : cases)
    EXPECT_EQ(jostra::simd::check_output_length(c.len, c.out_len), c.want) << c.len << " " << c.out_len;
}

TEST(ChecksTest, AxpyRowsBatchExtents) {
  struct Case {
    const char* what;
    std::size_t alphas_len, x_len, out_len, stride, rows, batch, cols;
    AxpyRowsBatchExtents want;
  };
  // The first flag reports extents that do not fit, the second that there is nothing to compute.
  // They are separate because an empty product is accepted even when its lengths and strides would
  // otherwise be refused.
  const AxpyRowsBatchExtents ok{false, false}, bad{true, false}, empty{false, true};
  // Exact fit needs rows*batch = 3*2 = 6 alphas, batch*cols = 2*3 = 6 elements of x and
  // (rows-1)*stride + cols = 2*4 + 3 = 11 of the output. In the overflow rows the wrapped need is
  // below MAX, so only checked arithmetic finds them bad: (MAX-1) + 2 wraps to 0. The last row
  // needs (MAX-1) + 1 = MAX, the largest need that still fits.
  const Case cases[] = {
      {"exact fit", 6, 6, 11, 4, 3, 2, 3, ok},
      {"packed rows (stride == cols)", 6, 6, 9, 3, 3, 2, 3, ok},
      {"stride below cols", 6, 6, 100, 2, 3, 2, 3, bad},
      {"alphas one short", 5, 6, 11, 4, 3, 2, 3, bad},
      {"x one short", 6, 5, 11, 4, 3, 2, 3, bad},
      {"out one short", 6, 6, 10, 4, 3, 2, 3, bad},
      {"rows 0 beats bad lengths", 0, 0, 0, 0, 0, 2, 3, empty},
      {"batch 0", 0, 0, 0, 0, 3, 0, 3, empty},
      {"cols 0 with stride below cols is still empty", 0, 0, 0, 0, 3, 2, 0, empty},
      {"one row ignores the stride", 2, 6, 3, 0, 1, 2, 3, bad},
      {"one row with stride == cols", 2, 6, 3, 3, 1, 2, 3, ok},
      {"rows*batch overflows", MAX, MAX, MAX, 1, MAX / 2 + 1, 2, 1, bad},
      {"batch*cols overflows", MAX, MAX, MAX, MAX, 1, 2, MAX / 2 + 1, bad},
      {"(rows-1)*stride overflows", MAX, MAX, MAX, MAX / 2, 4, 1, 1, bad},
      {"(rows-1)*stride + cols overflows", MAX, MAX, MAX, MAX - 1, 2, 1, 2, bad},
      {"largest fitting extents", MAX, MAX, MAX, MAX - 1, 2, 1, 1, ok},
  };
  for (const Case& c : cases) {
    // The fifth argument is the distance between x's rows. Passing cols there means x is packed,
    // which is why the table needs only batch*cols elements of x.
    EXPECT_EQ(jostra::simd::check_axpy_rows_batch_extents(c.alphas_len, c.x_len, c.out_len, c.stride, c.cols,
                                                          c.rows, c.batch, c.cols),
              c.want)
        << c.what;
  }
  // x's rows x_stride apart: the last one starts at (batch-1)*x_stride.
  struct StrideCase {
    const char* what;
    std::size_t x_len, x_stride, batch, cols;
    AxpyRowsBatchExtents want;
  };
  // Two terms 5 apart need 1*5 + 3 = 8 elements, four need 3*5 + 3 = 18. A stride below cols is
  // refused even for one term, where no second row could overlap the first, so the rule does not
  // depend on batch.
  const StrideCase strided[] = {
      {"x rows apart, exact fit", 8, 5, 2, 3, ok},
      {"x rows apart, one short", 7, 5, 2, 3, bad},
      {"x rows apart, four terms", 18, 5, 4, 3, ok},
      {"x_stride below cols", 40, 2, 2, 3, bad},
      {"x_stride below cols, one term", 40, 2, 1, 3, bad},
      {"(batch-1)*x_stride overflows", MAX, MAX / 2, 4, 1, bad},
      {"(batch-1)*x_stride + cols overflows", MAX, MAX - 1, 2, 2, bad},
  };
  for (const StrideCase& c : strided) {
    // With one row, batch alphas and an output of cols elements fit exactly, so x_len and x_stride
    // alone decide each verdict.
    EXPECT_EQ(jostra::simd::check_axpy_rows_batch_extents(c.batch, c.x_len, c.cols, c.cols, c.x_stride, 1, c.batch,
                                                          c.cols),
              c.want)
        << c.what;
  }
}

TEST(ChecksTest, GemvDimensions) {
  // Each row: extents and the verdicts of y += A*x and y += A^T*x. x and y
  // swap roles between the two: A*x reads cols elements of x and writes rows
  // of y, A^T*x reads rows of x and writes cols of y.
  struct Case {
    const char* what;
    std::size_t a_len, x_len, y_len, rows, cols, lda;
    SimdError gemv, gemv_t;
  };
  constexpr SimdError OK = SimdError::Success, BAD = SimdError::LengthMismatch;
  // A needs (rows-1)*lda + cols elements, 2*5 + 3 = 13 in the first row, and longer slices are
  // accepted, as the last row shows. A 3 by 6 matrix with x of 6 and y of 3 suits A*x but leaves y
  // three short for A^T*x. With no rows an empty A is enough, although rows - 1 has no unsigned
  // value there, while lda below cols is still refused.
  const Case cases[] = {
      {"exact fit, padded rows", 2 * 5 + 3, 3, 3, 3, 3, 5, OK, OK},
      {"square, lda == cols", 16, 4, 4, 4, 4, 4, OK, OK},
      {"a one short", 2 * 5 + 2, 3, 3, 3, 3, 5, BAD, BAD},
      {"lda below cols", 100, 4, 4, 3, 4, 3, BAD, BAD},
      {"wide: x of cols, y of rows", 2 * 6 + 6, 6, 3, 3, 6, 6, OK, BAD},
      {"wide: x of rows, y of cols", 2 * 6 + 6, 3, 6, 3, 6, 6, BAD, OK},
      {"x one short for both", 18, 2, 6, 3, 6, 6, BAD, BAD},
      {"no rows, lda below cols", 100, 100, 100, 0, 3, 2, BAD, BAD},
      {"no rows, empty a and y", 0, 3, 0, 0, 3, 3, OK, BAD},
      {"no rows, empty a and x", 0, 0, 3, 0, 3, 3, BAD, OK},
      {"no columns", 0, 0, 0, 0, 0, 0, OK, OK},
      {"(rows-1)*lda overflows", MAX, MAX, MAX, 3, 1, MAX / 2 + 1, BAD, BAD},
      {"(rows-1)*lda + cols overflows", MAX, MAX, MAX, 2, 2, MAX - 1, BAD, BAD},
      {"largest fitting need", MAX, MAX, MAX, 2, 1, MAX - 1, OK, OK},
  };
  for (const Case& c : cases) {
    // Both checks get identical arguments, x_len before y_len, so the exchange of roles has to
    // happen inside the transposed check.
    EXPECT_EQ(jostra::simd::check_gemv_dimensions(c.a_len, c.x_len, c.y_len, c.rows, c.cols, c.lda), c.gemv)
        << c.what;
    EXPECT_EQ(jostra::simd::check_gemv_t_dimensions(c.a_len, c.x_len, c.y_len, c.rows, c.cols, c.lda), c.gemv_t)
        << c.what;
  }
}

TEST(ChecksTest, TiledGemmDimensions) {
  struct Case {
    const char* what;
    std::size_t a_len, b_len, c_len, m, n, k;
    SimdError want;
  };
  // A needs m*k = 2*3 = 6 elements, B k*n = 3*4 = 12 and C m*n = 2*4 = 8. MAX*2 wraps to MAX - 1,
  // which a slice of MAX would seem to satisfy. With k zero A and B need nothing, yet an
  // overflowing m*n is still a mismatch.
  const Case cases[] = {
      {"exact fit", 6, 12, 8, 2, 4, 3, SimdError::Success},
      {"longer slices", 7, 13, 9, 2, 4, 3, SimdError::Success},
      {"a one short", 5, 12, 8, 2, 4, 3, SimdError::LengthMismatch},
      {"b one short", 6, 11, 8, 2, 4, 3, SimdError::LengthMismatch},
      {"c one short", 6, 12, 7, 2, 4, 3, SimdError::LengthMismatch},
      {"all extents zero", 0, 0, 0, 0, 0, 0, SimdError::Success},
      {"k zero", 0, 0, 8, 2, 4, 0, SimdError::Success},
      {"m*k overflows", MAX, MAX, MAX, MAX, 1, 2, SimdError::LengthMismatch},
      {"k*n overflows", MAX, MAX, MAX, 1, MAX, 2, SimdError::LengthMismatch},
      {"m*n overflows", MAX, MAX, MAX, MAX, 2, 1, SimdError::LengthMismatch},
      {"m*n overflows with k zero", MAX, MAX, MAX, MAX, 2, 0, SimdError::LengthMismatch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jostra::simd::check_tiled_gemm_dimensions(c.a_len, c.b_len, c.c_len, c.m, c.n, c.k), c.want) << c.what;
  }
}

}  // namespace
