// Shared linear-algebra helpers: machine constants found by arithmetic,
// scalbn-exact rescaling across the range edges, the square and finiteness
// checks with their texts, dense copies of strided views, and the transpose
// on every kernel path.
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"

#include <gtest/gtest.h>

#include "isa_paths.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace {

namespace common = sorn_ops::application::linalg::common;
using sorn::ArrayView;
using sorn::Layout;

TEST(LinalgCommonTest, MachineConstantsAreTheDoubleFormatsEdges) {
  const auto& c = common::machine();
  EXPECT_EQ(c.eps, std::ldexp(1.0, -52));
  EXPECT_EQ(c.safmin, std::numeric_limits<double>::min());
  EXPECT_EQ(c.big, std::ldexp(1.0, 1023));
  EXPECT_EQ(c.fmax, std::numeric_limits<double>::max());
}

TEST(LinalgCommonTest, ScalePow2MatchesScalbnAcrossTheRange) {
  const double xs[] = {1.0, -3.0, 1e300, 1e-300, 4.9e-324, 1.7976931348623157e308, 0.1, 0.0};
  const int ns[] = {0, 1, -1, 1023, 1024, -1022, -1023, -1074, 2000, -2000, 2100, -2100, 485, -486};
  for (double x : xs) {
    for (int n : ns) {
      const double got = common::scale_pow2(x, n);
      const double want = std::scalbn(x, n);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(want)) << x << " * 2^" << n;
      std::vector<double> v{x, -x};
      common::scale_pow2(v, n);
      EXPECT_EQ(v[0], want);
      EXPECT_EQ(v[1], -want);
    }
  }
  EXPECT_EQ(common::exponent_of(4.9e-324), -1074);
  EXPECT_EQ(common::exponent_of(4.0), 2);
}

TEST(LinalgCommonTest, ChecksReportShapeThenNonFiniteWithTheirTexts) {
  const std::vector<double> storage(6, 1.0);
  const ArrayView<double, 2> wide(storage.data(), Layout<2>{{2, 3}, {3, 1}, 0}, 6);
  const auto shape = common::require_square(wide);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().display(), "Shape mismatch: lhs [2, 3], rhs [2, 2]");
  const ArrayView<double, 2> square(storage.data(), Layout<2>{{2, 2}, {2, 1}, 0}, 6);
  EXPECT_TRUE(common::require_square(square));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> bad{1.0, 2.0, -inf, nan};
  const auto finite = common::require_finite(bad, "LU");
  ASSERT_FALSE(finite);
  EXPECT_EQ(finite.error().display(), "Storage error: LU input contains a non-finite value");
  EXPECT_EQ(common::first_non_finite(bad), 2u);
  EXPECT_TRUE(common::require_finite(std::span<const double>(bad.data(), 2), "LU"));

  // The scan screens whole blocks, then searches the tail: the first bad
  // value wins wherever it sits in a block, in the tail, or with a second one
  // later on; the largest finite values, negative zero and subnormals pass.
  std::vector<double> values(150, std::numeric_limits<double>::max());
  values[5] = -std::numeric_limits<double>::max();
  values[6] = std::numeric_limits<double>::denorm_min();
  values[70] = -0.0;
  values[71] = -std::numeric_limits<double>::denorm_min();
  EXPECT_EQ(common::first_non_finite(values), values.size());
  for (const double v : {nan, inf, -inf}) {
    for (const std::size_t at : {0u, 7u, 8u, 15u, 31u, 32u, 36u, 63u, 64u, 100u, 127u, 128u, 149u}) {
      std::vector<double> copy = values;
      copy[at] = v;
      if (at + 9 < copy.size()) copy[at + 9] = nan;
      EXPECT_EQ(common::first_non_finite(copy), at) << v << " at " << at;
    }
  }
}

TEST(LinalgCommonTest, DenseCopyReadsAnyLayoutInLogicalOrder) {
  const std::vector<double> storage{0, 1, 2, 3, 4, 5, 6, 7};
  struct Case {
    Layout<2> layout;
    std::vector<double> want;
  };
  const Case cases[] = {
      {{{2, 3}, {3, 1}, 1}, {1, 2, 3, 4, 5, 6}},   // C-contiguous with an offset
      {{{3, 2}, {1, 3}, 0}, {0, 3, 1, 4, 2, 5}},   // transposed
      {{{2, 2}, {-2, 1}, 4}, {4, 5, 2, 3}},        // rows reversed
      {{{0, 3}, {3, 1}, 0}, {}},                   // empty
  };
  for (const Case& c : cases) {
    const common::Matrix m = common::dense_copy(ArrayView<double, 2>(storage.data(), c.layout, storage.size()));
    EXPECT_EQ(m.rows, c.layout.shape[0]);
    EXPECT_EQ(m.cols, c.layout.shape[1]);
    EXPECT_EQ(std::vector<double>(m.span().begin(), m.span().end()), c.want);
  }
  common::Matrix id = common::Matrix::identity(3);
  const auto array = std::move(id).into_array("identity shape matches storage");
  EXPECT_EQ(array.shape()[0], 3u);
  EXPECT_EQ(*array.get(2, 2), 1.0);
  EXPECT_EQ(*array.get(2, 1), 0.0);
}

// The checked copy: strided and small views on the caller, a dense one in
// row blocks (on the caller or on the executor); the same values, zeros
// right of the diagonal for the lower copy, and the non-finite error
// wherever the bad value sits (above the diagonal and in the last row block
// included).
TEST(LinalgCommonTest, CheckedDenseCopyMatchesTheCopyAndFindsAnyNonFiniteValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::size_t n = 613;  // rows not a multiple of a block
  std::vector<double> big(n * n);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::ldexp(double(i % 977) - 400.0, -int(i % 13));
  struct Case {
    Layout<2> layout;
  };
  const Case cases[] = {{{{n, n}, {std::int64_t(n), 1}, 0}},       // dense: row blocks
                        {{{n, n}, {1, std::int64_t(n)}, 0}},       // transposed: the caller
                        {{{7, 7}, {9, 1}, 5}},                      // small square, strided rows
                        {{{7, 9}, {9, 1}, 5}}};                     // small
  struct Unforce {
    ~Unforce() { sorn_ops::application::matrix::force_matmul_threads_for_testing(std::nullopt); }
  } unforce;
  // Every pass on the caller, then split in 5 parts on the executor.
  for (const std::size_t threads : {1u, 5u}) {
    sorn_ops::application::matrix::force_matmul_threads_for_testing(threads);
    for (const Case& c : cases) {
      const ArrayView<double, 2> view(big.data(), c.layout, big.size());
      const auto copy = common::dense_finite_copy(view, "LU");
      ASSERT_TRUE(copy.has_value());
      common::Matrix want = common::dense_copy(view);
      EXPECT_EQ(std::vector<double>(copy->span().begin(), copy->span().end()),
                std::vector<double>(want.span().begin(), want.span().end()));
      if (want.rows != want.cols) continue;
      const auto lower = common::lower_finite_copy(view, "Cholesky");
      ASSERT_TRUE(lower.has_value());
      for (std::size_t i = 0; i < want.rows; ++i)
        for (std::size_t j = i + 1; j < want.cols; ++j) want.at(i, j) = 0.0;
      EXPECT_EQ(std::vector<double>(lower->span().begin(), lower->span().end()),
                std::vector<double>(want.span().begin(), want.span().end()))
          << "threads " << threads;
    }
    for (const std::size_t at : {std::size_t{0}, std::size_t{n - 1}, n * n / 2 + 3, n * n - 1}) {
      for (const double bad : {nan, -inf}) {
        std::vector<double> values = big;
        values[at] = bad;
        const ArrayView<double, 2> view(values.data(), Layout<2>{{n, n}, {std::int64_t(n), 1}, 0}, values.size());
        const auto copy = common::dense_finite_copy(view, "FullPivLU");
        ASSERT_FALSE(copy.has_value()) << at;
        EXPECT_EQ(copy.error().display(), "Storage error: FullPivLU input contains a non-finite value");
        const auto lower = common::lower_finite_copy(view, "Cholesky");
        ASSERT_FALSE(lower.has_value()) << at;
        EXPECT_EQ(lower.error().display(), "Storage error: Cholesky input contains a non-finite value");
      }
    }
  }
}

// Every path's transpose (the baseline pairs and each family's register
// blocks) is the plain copy, scaled or not, over ragged edges and padded
// strides, and leaves the destination's padding alone.
TEST(LinalgCommonTest, TransposeIsThePlainCopyOnEveryPath) {
  sorn_ops::test::for_each_isa_path([](sorn_ops::test::Isa) {
    for (std::size_t rows : {1, 2, 7, 9, 19}) {
      for (std::size_t cols : {1, 3, 8, 17}) {
        const std::size_t lds = cols + 1, ldd = rows + 3;
        std::vector<double> src(rows * lds), scale(cols);
        for (std::size_t i = 0; i < src.size(); ++i) src[i] = std::sin(static_cast<double>(i) + 0.25) * 1e3;
        for (std::size_t c = 0; c < cols; ++c) scale[c] = 1.0 / (static_cast<double>(c) + 3.0);
        for (const double* d : {static_cast<const double*>(nullptr), static_cast<const double*>(scale.data())}) {
          std::vector<double> dst(cols * ldd, -2.0);
          common::transpose(src.data(), lds, rows, cols, dst.data(), ldd, d);
          for (std::size_t c = 0; c < cols; ++c) {
            for (std::size_t r = 0; r < ldd; ++r) {
              const double want = r >= rows ? -2.0 : d ? src[r * lds + c] * d[c] : src[r * lds + c];
              ASSERT_EQ(std::bit_cast<std::uint64_t>(dst[c * ldd + r]), std::bit_cast<std::uint64_t>(want))
                  << rows << "x" << cols << " at " << r << "," << c;
            }
          }
        }
      }
    }
  });
}

}  // namespace
