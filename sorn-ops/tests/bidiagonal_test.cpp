// Bidiagonalization in its three forms: the full factors (A = U B V^T with
// orthogonal U and V and B exactly zero off its two diagonals), the SVD's
// thin form, and the column-major reduction that keeps only the diagonals.
// Residuals are scaled the LAPACK way and must stay below 30.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "isa_paths.hpp"
#include "linalg_support.hpp"
#include "sorn_ops/application/linalg/bidiagonal/bidiagonal.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace {

namespace bd = sorn_ops::application::linalg::bidiagonal;

using linalg_support::EPS;
using linalg_support::RESIDUAL_BOUND;

using linalg_support::random_matrix;
using linalg_support::view_of;

double max_abs(const std::vector<double>& a) {
  double r = 0.0;
  for (double x : a) r = std::max(r, std::fabs(x));
  return r;
}

// ||A - X Y Z^T||_max / (max(m, n) eps ||A||_max) for row-major X (m x p),
// Y (p x q), Z (n x q).
double reconstruction(const std::vector<double>& a, std::size_t m, std::size_t n, const double* x, std::size_t p,
                      const double* y, std::size_t q, const double* z) {
  double worst = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      long double sum = 0.0L;
      for (std::size_t k = 0; k < p; ++k) {
        for (std::size_t l = 0; l < q; ++l) {
          if (y[k * q + l] == 0.0) continue;
          sum += static_cast<long double>(x[i * p + k]) * y[k * q + l] * z[j * q + l];
        }
      }
      worst = std::max(worst, static_cast<double>(std::fabs(sum - a[i * n + j])));
    }
  }
  const double norm = max_abs(a);
  return norm == 0.0 ? worst : worst / (static_cast<double>(std::max(m, n)) * EPS * norm);
}

// ||X X^T - I||_max / (cols eps) over the rows of X (rows x cols).
double orthogonality_of_rows(const double* x, std::size_t rows, std::size_t cols) {
  double worst = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < rows; ++j) {
      long double s = 0.0L;
      for (std::size_t k = 0; k < cols; ++k) s += static_cast<long double>(x[i * cols + k]) * x[j * cols + k];
      worst = std::max(worst, static_cast<double>(std::fabs(s - (i == j ? 1.0L : 0.0L))));
    }
  }
  return worst / (static_cast<double>(std::max<std::size_t>(cols, 1)) * EPS);
}

std::vector<double> transpose(const double* x, std::size_t rows, std::size_t cols) {
  std::vector<double> t(rows * cols);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) t[j * rows + i] = x[i * cols + j];
  return t;
}

// ---- errors and small cases --------------------------------------------------------------

TEST(Bidiagonalize, Errors) {
  const std::vector<double> wide(6, 1.0);
  EXPECT_EQ(bd::bidiagonalize(view_of(wide, 2, 3)).error().display(), "Shape mismatch: lhs [2, 3], rhs [3, 3]");
  EXPECT_EQ(bd::bidiagonalize_thin(view_of(wide, 2, 3)).error().display(), "Shape mismatch: lhs [2, 3], rhs [3, 3]");
  EXPECT_EQ(bd::bidiagonal_diag_colmajor(view_of(wide, 2, 3)).error().display(),
            "Shape mismatch: lhs [2, 3], rhs [3, 3]");
  std::vector<double> nan = random_matrix(3, 2, 1);
  nan[3] = NAN;
  EXPECT_EQ(bd::bidiagonalize(view_of(nan, 3, 2)).error().display(),
            "Storage error: bidiagonalization input contains a non-finite value");
  // Finite input whose reduction overflows is refused, not returned as inf.
  const std::vector<double> huge(4, 1e308);
  EXPECT_EQ(bd::bidiagonalize(view_of(huge, 2, 2)).error().display(),
            "Arithmetic overflow in layout calculations: bidiagonal entry exceeds the scalar range");
}

TEST(Bidiagonalize, AlreadyBidiagonalNeedsNoReflection) {
  const std::vector<double> a{1, 2, 0, 3};
  auto r = bd::bidiagonalize(view_of(a, 2, 2));
  ASSERT_TRUE(r.has_value());
  const std::vector<double> id{1, 0, 0, 1};
  EXPECT_EQ(std::vector<double>(r->u.view().storage().begin(), r->u.view().storage().end()), id);
  EXPECT_EQ(std::vector<double>(r->v.view().storage().begin(), r->v.view().storage().end()), id);
  EXPECT_EQ(std::vector<double>(r->b.view().storage().begin(), r->b.view().storage().end()), a);
  // The column-major reduction leaves every tau at zero: signs included.
  auto de = bd::bidiagonal_diag_colmajor(view_of(a, 2, 2));
  ASSERT_TRUE(de.has_value());
  EXPECT_EQ(de->first, (std::vector<double>{1, 3}));
  EXPECT_EQ(de->second, (std::vector<double>{2, 0}));
}

TEST(Bidiagonalize, DegenerateShapes) {
  const std::vector<double> one{-4};
  auto r = bd::bidiagonalize(view_of(one, 1, 1));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->u.view().storage()[0], 1.0);
  EXPECT_EQ(r->b.view().storage()[0], -4.0);
  EXPECT_EQ(r->v.view().storage()[0], 1.0);

  const std::vector<double> none;
  auto empty = bd::bidiagonalize(view_of(none, 0, 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->u.shape()[0], 0u);
  auto tall_empty = bd::bidiagonalize(view_of(none, 3, 0));
  ASSERT_TRUE(tall_empty.has_value());
  EXPECT_EQ(tall_empty->u.shape()[0], 3u);
  EXPECT_EQ(tall_empty->u.view().storage()[4], 1.0);
  EXPECT_EQ(tall_empty->b.shape()[1], 0u);
  EXPECT_EQ(tall_empty->v.shape()[0], 0u);
  auto de = bd::bidiagonal_diag_colmajor(view_of(none, 3, 0));
  ASSERT_TRUE(de.has_value());
  EXPECT_TRUE(de->first.empty());
}

TEST(Larfg, ColumnExample) {
  std::vector<double> x{3, 4};
  const auto [tau, beta] = bd::larfg(x, 1e-150, 1e150);
  EXPECT_EQ(beta, -5.0);
  EXPECT_EQ(tau, 1.6);
  EXPECT_EQ(x, (std::vector<double>{-5.0, 0.5}));
  const std::vector<double> col{3, 4};
  auto de = bd::bidiagonal_diag_colmajor(view_of(col, 2, 1));
  ASSERT_TRUE(de.has_value());
  EXPECT_EQ(de->first, std::vector<double>{-5.0});
  EXPECT_EQ(de->second, std::vector<double>{0.0});
}

// ---- random sizes ---------------------------------------------------------------------------

struct Shape {
  std::size_t m;
  std::size_t n;
};

class Sizes : public ::testing::TestWithParam<Shape> {};

TEST_P(Sizes, FullFactorsReconstruct) {
  const auto [m, n] = GetParam();
  const std::vector<double> a = random_matrix(m, n, static_cast<unsigned>(m * 100 + n));
  auto r = bd::bidiagonalize(view_of(a, m, n));
  ASSERT_TRUE(r.has_value());
  const double* u = r->u.view().storage().data();
  const double* b = r->b.view().storage().data();
  const double* v = r->v.view().storage().data();
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (j != i && j != i + 1) {
        EXPECT_EQ(b[i * n + j], 0.0);
      }
  EXPECT_LT(reconstruction(a, m, n, u, m, b, n, v), RESIDUAL_BOUND);
  EXPECT_LT(orthogonality_of_rows(transpose(u, m, m).data(), m, m), RESIDUAL_BOUND);
  EXPECT_LT(orthogonality_of_rows(v, n, n), RESIDUAL_BOUND);
}

TEST_P(Sizes, ThinFormMatchesTheFullOne) {
  const auto [m, n] = GetParam();
  const std::vector<double> a = random_matrix(m, n, static_cast<unsigned>(m * 100 + n));
  auto full = bd::bidiagonalize(view_of(a, m, n));
  auto thin = bd::bidiagonalize_thin(view_of(a, m, n));
  ASSERT_TRUE(full.has_value() && thin.has_value());
  const double* b = full->b.view().storage().data();
  // Both forms take the same reduction for a shape (row by row, or on the
  // column-major copy where reduces_on_column_major_copy says so), so the
  // diagonals agree bit for bit.
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(thin->d[i], b[i * n + i]);
    EXPECT_EQ(thin->e[i], i + 1 < n ? b[i * n + i + 1] : 0.0);
  }
  // A = ut^T B vt with the thin factors alone.
  std::vector<double> bsq(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    bsq[i * n + i] = thin->d[i];
    if (i + 1 < n) bsq[i * n + i + 1] = thin->e[i];
  }
  const std::vector<double> u = transpose(thin->ut.data(), n, m);
  const std::vector<double> v = transpose(thin->vt.data(), n, n);
  EXPECT_LT(reconstruction(a, m, n, u.data(), n, bsq.data(), n, v.data()), RESIDUAL_BOUND);
  EXPECT_LT(orthogonality_of_rows(thin->ut.data(), n, m), RESIDUAL_BOUND);
  EXPECT_LT(orthogonality_of_rows(thin->vt.data(), n, n), RESIDUAL_BOUND);
}

TEST_P(Sizes, ColumnMajorDiagonalsAgreeOnEveryKernelFamily) {
  const auto [m, n] = GetParam();
  const std::vector<double> a = random_matrix(m, n, static_cast<unsigned>(m * 100 + n));
  auto thin = bd::bidiagonalize_thin(view_of(a, m, n));
  ASSERT_TRUE(thin.has_value());
  const double tol = RESIDUAL_BOUND * static_cast<double>(m) * EPS * max_abs(a) * std::sqrt(static_cast<double>(n));
  sorn_ops::test::for_each_isa_path([&](jostra::simd::Isa) {
    auto de = bd::bidiagonal_diag_colmajor(view_of(a, m, n));
    ASSERT_TRUE(de.has_value());
    // Same sign convention (beta opposes the leading entry), so the same B
    // up to rounding.
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NEAR(de->first[i], thin->d[i], tol);
      EXPECT_NEAR(de->second[i], thin->e[i], tol);
    }
  });
}

INSTANTIATE_TEST_SUITE_P(Shapes, Sizes,
                         ::testing::Values(Shape{1, 1}, Shape{2, 1}, Shape{3, 2}, Shape{5, 5}, Shape{17, 3},
                                           Shape{40, 20}, Shape{50, 30}, Shape{33, 33}, Shape{260, 200},
                                           Shape{400, 195}, Shape{300, 97}));

// Forming the factors from blocks of reflections against one reflection at
// a time (a factor of order 60 takes the latter), with the reflections of
// a real reduction: vectors of decreasing length and skipped positions.
TEST(Factors, BlockedRowsAgreeWithOneReflectionAtATime) {
  const std::size_t m = 60, n = 45;
  std::vector<double> a = random_matrix(m, n, 21);
  // Column 0 zero below the diagonal and row 0 zero right of the
  // superdiagonal: neither side reflects at step 0.
  for (std::size_t i = 1; i < m; ++i) a[i * n] = 0.0;
  for (std::size_t j = 2; j < n; ++j) a[j] = 0.0;
  sorn_ops::application::linalg::common::Matrix copy = sorn_ops::application::linalg::common::dense_copy(view_of(a, m, n));
  const bd::RecordedReduction red = bd::reduce_recorded_colmajor(copy);
  ASSERT_EQ(red.left.count(), n - 1);
  ASSERT_EQ(red.left.first(0), 1u);
  ASSERT_EQ(red.right.first(0), 2u);
  for (const bd::ReflectorSet* set : {&red.left, &red.right}) {
    for (std::size_t rows : {std::size_t{1}, n - 1, set->dim}) {
      if (rows > set->dim) continue;
      const auto one = bd::leading_rows_of_transposed_product(*set, rows);
      const auto blocked = bd::leading_rows_blocked(*set, rows);
      for (std::size_t i = 0; i < rows * set->dim; ++i) {
        EXPECT_NEAR(blocked.span()[i], one.span()[i], RESIDUAL_BOUND * set->dim * EPS) << rows << " " << i;
      }
    }
  }
}

// The panels' matrix-vector and trailing products and the factors' block
// updates split over the executor for large orders, and so do a tall
// panel's folds and dot products (6000 x 100) and the single steps'
// products and column updates on a tall block past a few MiB (4000 x 90,
// 8000 x 40); inside a task of another loop they run on one thread. The
// bits must agree.
TEST(ColumnMajor, PanelResultsDoNotDependOnTheThreadCount) {
  for (const auto& [m, n] : {Shape{420, 360}, Shape{6000, 100}, Shape{4000, 90}, Shape{8000, 40}}) {
    const std::vector<double> a = random_matrix(m, n, 8);
    auto de = bd::bidiagonal_diag_colmajor(view_of(a, m, n));
    auto thin = bd::bidiagonalize_thin(view_of(a, m, n));
    ASSERT_TRUE(de.has_value() && thin.has_value());
    std::optional<std::pair<std::vector<double>, std::vector<double>>> de_inside;
    std::optional<bd::ThinBidiagonal> thin_inside;
    tavrel::parallel::for_each_index_with(
        1,
        [&](std::uint64_t) {
          de_inside.emplace(*bd::bidiagonal_diag_colmajor(view_of(a, m, n)));
          thin_inside.emplace(*bd::bidiagonalize_thin(view_of(a, m, n)));
        },
        tavrel::parallel::LoopPolicy::Parallel);
    ASSERT_TRUE(de_inside.has_value() && thin_inside.has_value());
    EXPECT_EQ(de->first, de_inside->first) << m << "x" << n;
    EXPECT_EQ(de->second, de_inside->second) << m << "x" << n;
    EXPECT_EQ(thin->d, thin_inside->d) << m << "x" << n;
    EXPECT_EQ(thin->e, thin_inside->e) << m << "x" << n;
    const auto same = [](const auto& x, const auto& y) {
      return std::equal(x.span().begin(), x.span().end(), y.span().begin(), y.span().end());
    };
    EXPECT_TRUE(same(thin->ut, thin_inside->ut)) << m << "x" << n;
    EXPECT_TRUE(same(thin->vt, thin_inside->vt)) << m << "x" << n;
  }
}

TEST(ColumnMajor, ExtremeMagnitudesAreRescaledInside) {
  const std::vector<double> a = random_matrix(6, 4, 9);
  auto ref = bd::bidiagonal_diag_colmajor(view_of(a, 6, 4));
  ASSERT_TRUE(ref.has_value());
  for (double scale : {1e300, 1e-300}) {
    std::vector<double> s(a);
    for (double& x : s) x *= scale;
    auto de = bd::bidiagonal_diag_colmajor(view_of(s, 6, 4));
    ASSERT_TRUE(de.has_value());
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_NEAR(de->first[i] / scale, ref->first[i], 1e-13 * max_abs(a));
      EXPECT_NEAR(de->second[i] / scale, ref->second[i], 1e-13 * max_abs(a));
    }
  }
}

}  // namespace
