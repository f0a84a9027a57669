// Dense arithmetic for the matrix functions and the matrix exponential:
// strided operands read in logical order, operand order of the difference,
// products through the router (its shape error, empty extents, a parallel
// order) and small dense ones past it with its bits, and exp(A) on inputs
// with known exponentials, at the edges of the scaling exponent and past
// the double range.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sorn_ops/application/linalg/lu/decompose.hpp"
#include "sorn_ops/application/linalg/matrix_function/dense.hpp"
#include "sorn_ops/application/linalg/matrix_function/exponential.hpp"
#include "spectral_residuals.hpp"

namespace {

namespace dense = sorn_ops::application::linalg::matrix_function::dense;
namespace expo = sorn_ops::application::linalg::matrix_function::exponential;
using V = std::vector<double>;

using spectral_test::view_of;

// The transpose of the rows x cols matrix m, without copying.
sorn::ArrayView<double, 2> transposed(const V& m, std::size_t rows, std::size_t cols) {
  const sorn::Layout<2> l{{cols, rows}, {1, static_cast<std::int64_t>(cols)}, 0};
  return sorn::ArrayView<double, 2>(m.data(), l, m.size());
}
V values(const sorn::Array<double, 2>& a) { return V(a.data(), a.data() + a.storage_len()); }
std::string error_text(const auto& r) { return r ? "" : r.error().display(); }

TEST(DenseTest, ElementwiseOperationsPairLogicalOrder) {
  const V a = {1, 2, 3, 4, 5, 6};       // 2x3
  const V bt = {10, 40, 20, 50, 30, 60};  // 3x2, whose transpose is [[10,20,30],[40,50,60]]
  EXPECT_EQ(values(dense::add(view_of(a, 2, 3), transposed(bt, 3, 2))), (V{11, 22, 33, 44, 55, 66}));
  EXPECT_EQ(values(dense::sub(view_of(a, 2, 3), transposed(bt, 3, 2))), (V{-9, -18, -27, -36, -45, -54}));
  EXPECT_EQ(values(dense::sub(transposed(bt, 3, 2), view_of(a, 2, 3))), (V{9, 18, 27, 36, 45, 54}));
  EXPECT_EQ(values(dense::scale(transposed(bt, 3, 2), 0.5)), (V{5, 10, 15, 20, 25, 30}));
  const auto same = dense::scale(view_of(a, 2, 3), 1.0);
  EXPECT_EQ(values(same), a);
  EXPECT_NE(same.data(), a.data());
  const V empty;
  EXPECT_EQ(dense::add(view_of(empty, 0, 3), view_of(empty, 0, 3)).shape(), (std::array<std::uint64_t, 2>{0, 3}));
}

TEST(DenseTest, ProductsThroughTheRouter) {
  const V a = {1, 2, 3, 4, 5, 6};  // 2x3
  auto p = dense::mul(view_of(a, 2, 3), transposed(a, 2, 3));
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(values(*p), (V{14, 32, 32, 77}));
  const V b(8, 1.0);
  EXPECT_EQ(error_text(dense::mul(view_of(a, 2, 3), view_of(b, 4, 2))), "Shape mismatch: lhs [2, 3], rhs [4, 2]");
  const V empty;
  auto z = dense::mul(view_of(empty, 2, 0), view_of(empty, 0, 3));
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(values(*z), V(6, 0.0));
  for (const auto& [rows, cols] : {std::pair{0u, 2u}, std::pair{2u, 0u}}) {
    const V left(rows * 3, 1.0), right(3 * cols, 1.0);
    auto none = dense::mul(view_of(left, rows, 3), view_of(right, 3, cols));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->shape(), (std::array<std::uint64_t, 2>{rows, cols}));
  }
  // Order 64 may be split into row tasks on the executor: the same numbers.
  const std::size_t n = 64;
  V m(n * n);
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<double>(i % 7) - 3.0;
  auto big = dense::mul(view_of(m, n, n), view_of(m, n, n));
  ASSERT_TRUE(big.has_value());
  for (std::size_t i = 0; i < n; i += 13)
    for (std::size_t j = 0; j < n; j += 11) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += m[i * n + k] * m[k * n + j];
      EXPECT_EQ(values(*big)[i * n + j], s);
    }
}

// Small dense operands skip the router for the tile kernel; the same values
// read at a row stride of 2n still go through it (its general route, which
// makes a dense copy). Both must give the same bits, on either side of the
// extent where the direct path stops.
TEST(DenseTest, DirectProductsKeepTheRoutersBits) {
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const std::size_t n : {2u, 5u, 64u, 65u}) {
    V a(n * n), b(n * n), wide(2 * n * n);
    for (auto& x : a) x = u(gen);
    for (auto& x : b) x = u(gen);
    for (std::size_t i = 0; i < n; ++i) std::copy_n(b.begin() + i * n, n, wide.begin() + 2 * i * n);
    const sorn::Layout<2> spread{{n, n}, {static_cast<std::int64_t>(2 * n), 1}, 0};
    auto direct = dense::mul(view_of(a, n, n), view_of(b, n, n));
    auto routed = dense::mul(view_of(a, n, n), sorn::ArrayView<double, 2>(wide.data(), spread, wide.size()));
    ASSERT_TRUE(direct.has_value() && routed.has_value());
    const V x = values(*direct), y = values(*routed);
    for (std::size_t t = 0; t < x.size(); ++t)
      ASSERT_EQ(std::bit_cast<std::uint64_t>(x[t]), std::bit_cast<std::uint64_t>(y[t])) << n << " at " << t;
  }
}

TEST(MatexpTest, KnownExponentials) {
  // Zero matrix: the identity exactly.
  for (std::size_t n : {1u, 3u, 64u}) {
    const V z(n * n, 0.0);
    auto e = expo::matexp(view_of(z, n, n));
    ASSERT_TRUE(e.has_value());
    V id(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) id[i * n + i] = 1.0;
    EXPECT_EQ(values(*e), id);
  }
  // Diagonal entries around the scaling thresholds (norm 0.5 gives s = 0,
  // 1.0 gives s = 1) and far from them.
  for (double d : {0.5, 1.0, -1.0, 3.25, 40.0, -40.0}) {
    const V a = {d, 0, 0, 0.25};
    auto e = expo::matexp(view_of(a, 2, 2));
    ASSERT_TRUE(e.has_value());
    EXPECT_NEAR(values(*e)[0] / std::exp(d), 1.0, 1e-13) << d;
    EXPECT_EQ(values(*e)[1], 0.0);
    EXPECT_EQ(values(*e)[2], 0.0);
    EXPECT_NEAR(values(*e)[3] / std::exp(0.25), 1.0, 1e-13);  // squarings grow the error
  }
  // A rotation generator: exp([[0, -t], [t, 0]]) = [[cos t, -sin t], [sin t, cos t]].
  const double t = 2.5;
  const V g = {0, -t, t, 0};
  auto r = expo::matexp(view_of(g, 2, 2));
  ASSERT_TRUE(r.has_value());
  const V want = {std::cos(t), -std::sin(t), std::sin(t), std::cos(t)};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(values(*r)[i], want[i], 1e-14);
  // A nilpotent matrix: exp(N) = I + N + N²/2.
  const V nil = {0, 1, 0, 0, 0, 1, 0, 0, 0};
  auto e = expo::matexp(view_of(nil, 3, 3));
  ASSERT_TRUE(e.has_value());
  const V want3 = {1, 1, 0.5, 0, 1, 1, 0, 0, 1};
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(values(*e)[i], want3[i], 1e-15);
}

// exp(A) by the documented chain, one dense operation at a time: every
// scaling, sum and product a matrix of its own. The solver builds its even
// and odd parts in one pass each; the bits must be the chain's.
sorn::Array<double, 2> matexp_by_chain(const V& a, std::size_t n, int s) {
  using M = sorn::Array<double, 2>;
  const auto ok = [](auto r) { return std::move(r).value(); };
  V id_values(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) id_values[i * n + i] = 1.0;
  const auto id = view_of(id_values, n, n);
  double c[7] = {1.0};
  for (int k = 1; k < 7; ++k) c[k] = (c[k - 1] * static_cast<double>(7 - k)) / static_cast<double>(k * (13 - k));
  const M as = dense::scale(view_of(a, n, n), std::ldexp(1.0, -s));
  const M a2 = ok(dense::mul(as.view(), as.view()));
  const M a4 = ok(dense::mul(a2.view(), a2.view()));
  const M a6 = ok(dense::mul(a2.view(), a4.view()));
  M v = dense::add(dense::scale(id, c[0]).view(), dense::scale(a2.view(), c[2]).view());
  v = dense::add(v.view(), dense::scale(a4.view(), c[4]).view());
  v = dense::add(v.view(), dense::scale(a6.view(), c[6]).view());
  M w = dense::add(dense::scale(id, c[1]).view(), dense::scale(a2.view(), c[3]).view());
  w = dense::add(w.view(), dense::scale(a4.view(), c[5]).view());
  const M u = ok(dense::mul(as.view(), w.view()));
  const M p = dense::add(v.view(), u.view());
  const M q = dense::sub(v.view(), u.view());
  const M q_inv = ok(sorn_ops::application::linalg::lu::inv(q.view()));
  M x = ok(dense::mul(q_inv.view(), p.view()));
  for (int k = 0; k < s; ++k) x = ok(dense::mul(x.view(), x.view()));
  return x;
}

TEST(MatexpTest, EvenAndOddPartsKeepTheBitsOfTheScaleAndAddChain) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Orders on both sides of the parallel products; norms giving no, a few
  // and many squarings.
  for (const std::size_t n : {1u, 4u, 17u, 70u}) {
    for (const double size : {0.3, 5.0, 300.0}) {
      SCOPED_TRACE(testing::Message() << "order " << n << ", entries up to " << size);
      V a(n * n);
      for (double& x : a) x = size * u(rng) / static_cast<double>(n);
      double norm = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        double row = 0.0;
        for (std::size_t j = 0; j < n; ++j) row += std::fabs(a[i * n + j]);
        norm = std::max(norm, row);
      }
      int s = 0;
      for (double x = norm; x > 0.5; x *= 0.5) ++s;
      auto e = expo::matexp(view_of(a, n, n));
      ASSERT_TRUE(e.has_value()) << error_text(e);
      EXPECT_EQ(values(*e), values(matexp_by_chain(a, n, s)));
    }
  }
}

// A strided operand is read in logical order, as its contiguous copy is:
// the same norm, the same result, the same first non-finite entry.
TEST(MatexpTest, StridedInputMatchesItsContiguousCopy) {
  const std::size_t n = 5;
  V a(n * n), at(n * n);
  for (std::size_t i = 0; i < n * n; ++i) a[i] = std::sin(static_cast<double>(i)) * 3.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) at[i * n + j] = a[j * n + i];
  auto strided = expo::matexp(transposed(a, n, n));
  auto flat = expo::matexp(view_of(at, n, n));
  ASSERT_TRUE(strided.has_value() && flat.has_value());
  EXPECT_EQ(values(*strided), values(*flat));
  a[2 * n + 1] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(error_text(expo::matexp(transposed(a, n, n))), "Storage error: matrix exponential requires finite entries");
}

TEST(MatexpTest, ErrorsAndTheirOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const V wide = {1, 2, nan, 4, 5, 6};
  EXPECT_EQ(error_text(expo::matexp(view_of(wide, 2, 3))), "Shape mismatch: lhs [2, 3], rhs [2, 2]");
  for (double bad : {nan, std::numeric_limits<double>::infinity()}) {
    const V a = {1, 2, 3, bad};
    EXPECT_EQ(error_text(expo::matexp(view_of(a, 2, 2))),
              "Storage error: matrix exponential requires finite entries");
  }
  const double edge = std::ldexp(1.0, 1022);
  const V over = {edge, edge, 0, 0};  // row sum 2^1023
  EXPECT_EQ(error_text(expo::matexp(view_of(over, 2, 2))),
            "Storage error: matrix exponential scaling exponent overflow");
  const V sums_to_inf = {1.7e308, 1.7e308, 0, 0};  // the row sum itself overflows
  EXPECT_EQ(error_text(expo::matexp(view_of(sums_to_inf, 2, 2))),
            "Storage error: matrix exponential scaling exponent overflow");
  // Norm exactly 2^1022: the scaling succeeds (s = 1023); exp itself does not fit.
  const V at_edge = {-edge, 0, 0, 0};
  auto small = expo::matexp(view_of(at_edge, 2, 2));
  ASSERT_TRUE(small.has_value()) << error_text(small);
  EXPECT_EQ(values(*small)[3], 1.0);
  const char* range = "Arithmetic overflow in layout calculations: matrix exponential result exceeds the scalar range";
  for (const V& a : {V{2000, 0, 0, 0}, V{edge, 0, 0, 0}, V{710, 0, 0, 1}})
    EXPECT_EQ(error_text(expo::matexp(view_of(a, 2, 2))), range);
  auto fits = expo::matexp(view_of(V{709, 0, 0, 1}, 2, 2));
  ASSERT_TRUE(fits.has_value());
  EXPECT_NEAR(values(*fits)[0] / std::exp(709.0), 1.0, 1e-12);
}

TEST(MatexpTest, EmptyInput) {
  const V empty;
  auto e = expo::matexp(view_of(empty, 0, 0));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->shape(), (std::array<std::uint64_t, 2>{0, 0}));
}

}  // namespace
