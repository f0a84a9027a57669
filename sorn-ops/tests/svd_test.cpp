// svd and singular_values below the Python boundary: views of any strides
// (a Fortran-ordered view reads as its logical matrix), the sign and order
// conventions, the gate's restore, and the error texts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "linalg_support.hpp"
#include "sorn_ops/application/linalg/svd/svd.hpp"

namespace {

namespace sv = sorn_ops::application::linalg::svd;
using linalg_support::random_matrix;
using linalg_support::view_of;

using linalg_support::EPS;

// The m x n matrix stored column by column in `cm`, as a strided view.
sorn::ArrayView<double, 2> fortran_view(const std::vector<double>& cm, std::uint64_t m, std::uint64_t n) {
  // Entry (i, j) is read at cm[j * m + i]: one step down a row moves 1 element, one step along a
  // column index moves m. In a 7 x 4 matrix, (2, 3) is cm[23]. The view points into `cm`, so the
  // vector must outlive it.
  return sorn::ArrayView<double, 2>(cm.data(), sorn::Layout<2>{{m, n}, {1, static_cast<std::int64_t>(m)}, 0},
                                    cm.size());
}

std::vector<double> values_of(const sorn::VecStorage<double>& v) { return {v.span().begin(), v.span().end()}; }

TEST(Svd, StridedViewsReadAsTheirLogicalMatrix) {
  // One tall and one wide shape, since the smaller dimension sets how many singular values there
  // are.
  for (auto [m, n] : {std::pair{7u, 4u}, std::pair{4u, 7u}}) {
    const std::vector<double> a = random_matrix(m, n, m * 10 + n);
    std::vector<double> cm(a.size());
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) cm[j * m + i] = a[i * n + j];
    auto row_major = sv::svd(view_of(a, m, n));
    auto strided = sv::svd(fortran_view(cm, m, n));
    ASSERT_TRUE(row_major.has_value() && strided.has_value());
    // Exact equality, not a tolerance: layout may change where entries are read from, but not the
    // order of the arithmetic.
    EXPECT_EQ(values_of(row_major->s), values_of(strided->s));
    auto values = sv::singular_values(view_of(a, m, n));
    auto strided_values = sv::singular_values(fortran_view(cm, m, n));
    ASSERT_TRUE(values.has_value() && strided_values.has_value());
    EXPECT_EQ(values_of(*values), values_of(*strided_values));
    for (std::size_t i = 0; i < values->size(); ++i) {
      // The values-only call may round differently from the full one, so the bound is relative to
      // the largest value, s[0].
      EXPECT_NEAR((*values)[i], row_major->s[i], 8 * 7 * EPS * row_major->s[0]);
    }
  }
}

TEST(Svd, SignsMoveIntoUAndEqualValuesKeepTheirOrder) {
  const std::vector<double> neg{-3};
  auto one = sv::svd(view_of(neg, 1, 1));
  ASSERT_TRUE(one.has_value());
  // -3 = (-1)(3)(1): a singular value cannot be negative, so a factor must carry the sign, and
  // this pins it to U rather than Vᵀ.
  EXPECT_EQ(one->u.view().storage()[0], -1.0);
  EXPECT_EQ(one->s[0], 3.0);
  EXPECT_EQ(one->vt.view().storage()[0], 1.0);

  const std::vector<double> id{1, 0, 0, 1};
  auto eye = sv::svd(view_of(id, 2, 2));
  ASSERT_TRUE(eye.has_value());
  EXPECT_EQ(values_of(eye->s), (std::vector<double>{1, 1}));
  // Swapping the two equal values would give {0, 1, 1, 0} here.
  const std::vector<double> storage(eye->u.view().storage().begin(), eye->u.view().storage().end());
  EXPECT_EQ(storage, id);
}

TEST(Svd, ScaledInputIsRestored) {
  const std::vector<double> base = random_matrix(5, 3, 3);
  auto ref = sv::singular_values(view_of(base, 5, 3));
  ASSERT_TRUE(ref.has_value());
  // Squares of entries near these scales, about 2^-2000 and 2^2000, underflow or overflow a
  // double, so unscaled sums of squares would fail.
  for (double scale : {0x1p-1000, 0x1p+1000}) {
    std::vector<double> a(base);
    for (double& x : a) x *= scale;
    auto s = sv::singular_values(view_of(a, 5, 3));
    auto f = sv::svd(view_of(a, 5, 3));
    ASSERT_TRUE(s.has_value() && f.has_value());
    for (std::size_t i = 0; i < 3; ++i) {
      // Power-of-two scaling is exact both ways.
      EXPECT_NEAR((*s)[i] / scale, (*ref)[i], 30 * 5 * EPS * (*ref)[0]);
      EXPECT_NEAR(f->s[i] / scale, (*ref)[i], 30 * 5 * EPS * (*ref)[0]);
    }
  }
}

TEST(Svd, Errors) {
  const std::vector<double> none;
  EXPECT_EQ(sv::svd(view_of(none, 0, 3)).error().display(), "Shape mismatch: lhs [0, 3], rhs [1, 3]");
  EXPECT_EQ(sv::singular_values(view_of(none, 3, 0)).error().display(), "Shape mismatch: lhs [3, 0], rhs [3, 1]");
  std::vector<double> bad = random_matrix(3, 3, 5);
  bad[4] = INFINITY;
  EXPECT_EQ(sv::svd(view_of(bad, 3, 3)).error().display(), "Storage error: SVD input contains a non-finite value");
  // Each entry is finite and passes the input check, but a 2 x 2 matrix filled with c has largest
  // singular value 2c, here 3e308, above the double maximum of about 1.8e308.
  const std::vector<double> huge(4, 1.5e308);
  EXPECT_EQ(sv::svd(view_of(huge, 2, 2)).error().display(),
            "Arithmetic overflow in layout calculations: singular value exceeds the scalar range");
  EXPECT_EQ(sv::singular_values(view_of(huge, 2, 2)).error().display(),
            "Arithmetic overflow in layout calculations: singular value exceeds the scalar range");
}

}  // namespace
