// Kronecker product and trace on views of any layout: strided and reversed
// operands give the dense result, zero blocks stay zero even against NaN,
// the size checks fail in their order, and the trace walks the diagonal by
// the sum of the strides.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "sorn_ops/application/linalg/products/kron.hpp"
#include "sorn_ops/application/linalg/products/trace.hpp"

namespace {

using sorn::ArrayView;
using sorn::Layout;
namespace kr = sorn_ops::application::linalg::products::kronecker;
using sorn_ops::application::linalg::products::trace;

ArrayView<double, 2> dense(const std::vector<double>& a, std::size_t rows, std::size_t cols) {
  return ArrayView<double, 2>(a.data(), Layout<2>{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0}, a.size());
}

// Blocks of several columns, and blocks of one column (b a column or one
// element, the packed path) with an odd count of them per row.
void expect_products_for_any_layout(std::size_t p, std::size_t q, std::size_t r, std::size_t s) {
  std::vector<double> a(p * q), b(r * s);
  for (std::size_t k = 0; k < a.size(); ++k) a[k] = static_cast<double>(k) - 2.0;  // holds a zero
  a[a.size() - 1] = -0.0;
  for (std::size_t k = 0; k < b.size(); ++k) b[k] = 0.5 + static_cast<double>(k * k);
  b[std::min<std::size_t>(3, b.size() - 1)] = std::numeric_limits<double>::quiet_NaN();
  // a stored column-major and read through a transposed layout; b reversed in both axes.
  std::vector<double> a_cols(p * q), b_rev(r * s);
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < q; ++j) a_cols[j * p + i] = a[i * q + j];
  for (std::size_t k = 0; k < b.size(); ++k) b_rev[b.size() - 1 - k] = b[k];
  const ArrayView<double, 2> a_t(a_cols.data(), Layout<2>{{p, q}, {1, static_cast<std::int64_t>(p)}, 0}, a_cols.size());
  const ArrayView<double, 2> b_r(b_rev.data(), Layout<2>{{r, s}, {-static_cast<std::int64_t>(s), -1}, r * s - 1},
                                 b_rev.size());
  for (const auto& [va, vb] : {std::pair{dense(a, p, q), dense(b, r, s)}, std::pair{a_t, b_r}}) {
    const auto out = kr::kron(va, vb);
    ASSERT_TRUE(out);
    ASSERT_EQ(out->shape()[0], p * r);
    ASSERT_EQ(out->shape()[1], q * s);
    for (std::size_t i = 0; i < p; ++i)
      for (std::size_t j = 0; j < q; ++j)
        for (std::size_t k = 0; k < r; ++k)
          for (std::size_t l = 0; l < s; ++l) {
            const double got = out->data()[(i * r + k) * q * s + j * s + l];
            const double x = a[i * q + j];
            if (x == 0.0) {
              EXPECT_EQ(got, 0.0);  // the NaN of b stays out of a zero block
              EXPECT_FALSE(std::signbit(got));
            } else if (std::isnan(b[k * s + l])) {
              EXPECT_TRUE(std::isnan(got));
            } else {
              EXPECT_EQ(got, b[k * s + l] * x);
            }
          }
  }
}

TEST(KroneckerTest, ElementsAreProductsForAnyOperandLayout) {
  expect_products_for_any_layout(3, 2, 2, 4);
  expect_products_for_any_layout(3, 5, 4, 1);
  expect_products_for_any_layout(2, 6, 1, 1);
}

TEST(KroneckerTest, SizeChecksInOrder) {
  const std::vector<double> none;
  const std::uint64_t big = std::uint64_t{1} << 40;
  const ArrayView<double, 2> tall(none.data(), Layout<2>{{big, 0}, {0, 1}, 0}, 0);
  const ArrayView<double, 2> wide(none.data(), Layout<2>{{0, big}, {0, 1}, 0}, 0);
  const std::vector<double> one{1.0};
  const ArrayView<double, 2> both_one(one.data(), Layout<2>{{std::uint64_t{1} << 31, std::uint64_t{1} << 31}, {0, 0}, 0}, 1);
  EXPECT_EQ(kr::output_shape(tall, tall).error().display(),
            "Arithmetic overflow in layout calculations: kronecker output row count");
  EXPECT_EQ(kr::output_shape(wide, wide).error().display(),
            "Arithmetic overflow in layout calculations: kronecker output column count");
  EXPECT_EQ(kr::output_shape(both_one, both_one).error().display(),
            "Arithmetic overflow in layout calculations: kronecker output element count");
  const auto empty = kr::kron(dense(none, 0, 3), dense(std::vector<double>(4, 1.0), 2, 2));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->shape()[0], 0u);
  EXPECT_EQ(empty->shape()[1], 6u);
  // A layout that does not fit its storage is reported before any size.
  const ArrayView<double, 2> past(one.data(), Layout<2>{{1, 2}, {2, 1}, 0}, 1);
  EXPECT_EQ(kr::output_shape(past, tall).error().display(), past.validate().error().display());
}

TEST(TraceTest, WalksTheDiagonalOfAnyLayout) {
  const std::vector<double> a{1.0, 100.0, 100.0, 100.0, 2.0, 100.0, 100.0, 100.0, 4.0};
  const ArrayView<double, 2> reversed(a.data(), Layout<2>{{3, 3}, {-3, -1}, 8}, a.size());
  EXPECT_EQ(*trace(dense(a, 3, 3)), 7.0);
  EXPECT_EQ(*trace(reversed), 7.0);
  const std::vector<double> negative_zero{-0.0};
  const double t = *trace(dense(negative_zero, 1, 1));
  EXPECT_EQ(t, 0.0);
  EXPECT_FALSE(std::signbit(t));
  EXPECT_EQ(*trace(dense({}, 0, 0)), 0.0);
  EXPECT_EQ(trace(dense(a, 2, 3)).error().display(), "Shape mismatch: lhs [2, 3], rhs [2, 2]");
  const ArrayView<double, 2> past(a.data(), Layout<2>{{3, 3}, {4, 1}, 0}, a.size());
  EXPECT_EQ(trace(past).error().display(), past.validate().error().display());
}

}  // namespace
