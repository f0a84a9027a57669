// QR, column-pivoted QR and full-pivot LU at the operations level: the
// blocked panel path against the one-panel path, residuals of both paths,
// the worked sign and pivot examples, and the overflow mend of QR.
#include "sorn_ops/application/linalg/col_piv_qr/decompose.hpp"
#include "sorn_ops/application/linalg/full_piv_lu/decompose.hpp"
#include "sorn_ops/application/linalg/qr/decompose.hpp"

#include <gtest/gtest.h>

#include "jostra/simd/kernel_table.hpp"
#include "linalg_support.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using linalg_support::random_matrix;
using linalg_support::view_of;
namespace common = sorn_ops::application::linalg::common;
namespace qr = sorn_ops::application::linalg::qr;
namespace cpqr = sorn_ops::application::linalg::col_piv_qr;
namespace fplu = sorn_ops::application::linalg::full_piv_lu;
using sorn::ArrayView;
using sorn::Layout;

using linalg_support::EPS;
using linalg_support::RESIDUAL_BOUND;

double frobenius(const std::vector<double>& a) {
  double s = 0.0;
  for (double v : a) s += v * v;
  return std::sqrt(s);
}

// ||A - Q R|| / (m eps ||A||) and ||Q^T Q - I|| / (m eps).
std::pair<double, double> residuals(const std::vector<double>& a, const common::Matrix& q, const common::Matrix& r) {
  const std::size_t m = q.rows, n = r.cols;
  std::vector<double> diff(m * n), gram(m * m);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < m; ++k) s += q.at(i, k) * r.at(k, j);
      diff[i * n + j] = a[i * n + j] - s;
    }
    for (std::size_t j = 0; j < m; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < m; ++k) s += q.at(k, i) * q.at(k, j);
      gram[i * m + j] = s - (i == j ? 1.0 : 0.0);
    }
  }
  return {frobenius(diff) / (m * EPS * frobenius(a)), frobenius(gram) / (m * EPS)};
}

TEST(QrTest, PanelPathAgreesWithTheOnePanelPath) {
  // 300 x 40: panels of 32 and 8 columns, against 40 columns at once.
  const std::size_t m = 300, n = 40;
  ASSERT_EQ(qr::panel_width(m, n), 32u);
  ASSERT_EQ(qr::panel_width(255, n), n);
  const auto a = random_matrix(m, n, 3);
  auto blocked = qr::qr_decompose(view_of(a, m, n));
  auto single = qr::qr_decompose_panels(view_of(a, m, n), n);
  ASSERT_TRUE(blocked.has_value());
  ASSERT_TRUE(single.has_value());
  const double scale = frobenius(a);
  for (std::size_t i = 0; i < m * n; ++i) {
    EXPECT_LT(std::fabs(blocked->packed.span()[i] - single->packed.span()[i]) / (m * EPS * scale), RESIDUAL_BOUND) << i;
  }
  for (auto* d : {&*blocked, &*single}) {
    const common::Matrix q = d->form_q();
    const auto [rec, orth] = residuals(a, q, std::move(*d).take_r());
    EXPECT_LT(rec, RESIDUAL_BOUND);
    EXPECT_LT(orth, RESIDUAL_BOUND);
  }
}

// Q formed from blocks of reflections against one reflection at a time
// (form_q takes the latter below 32 rows and for these nearly square
// shapes): the same product to rounding, for group boundaries inside and at
// the end of the reflections, and for a square matrix whose last reflection
// is 1 x 1.
TEST(QrTest, BlockedQAgreesWithOneReflectionAtATime) {
  for (const auto& [m, n] : {std::pair<std::size_t, std::size_t>{63, 63}, {60, 33}, {50, 32}, {31, 1}}) {
    const auto a = random_matrix(m, n, 11);
    auto d = qr::qr_decompose(view_of(a, m, n));
    ASSERT_TRUE(d.has_value());
    const common::Matrix one = d->form_q();
    const common::Matrix blocked = d->form_q_blocked();
    for (std::size_t i = 0; i < m * m; ++i)
      EXPECT_NEAR(blocked.span()[i], one.span()[i], RESIDUAL_BOUND * m * EPS) << m << " " << i;
    const auto [rec, orth] = residuals(a, blocked, std::move(*d).take_r());
    EXPECT_LT(rec, RESIDUAL_BOUND);
    EXPECT_LT(orth, RESIDUAL_BOUND);
  }
}

// Large orders split the block updates over the executor; inside a task of
// another loop the same updates run on one thread. The bits must agree.
TEST(QrTest, BlockedResultsDoNotDependOnTheThreadCount) {
  const std::size_t m = 520, n = 400;
  const auto a = random_matrix(m, n, 5);
  const auto outside = qr::qr(view_of(a, m, n));
  ASSERT_TRUE(outside.has_value());
  std::optional<qr::QrFactors> inside;
  tavrel::parallel::for_each_index_with(
      1, [&](std::uint64_t) { inside.emplace(*qr::qr(view_of(a, m, n))); }, tavrel::parallel::LoopPolicy::Parallel);
  ASSERT_TRUE(inside.has_value());
  for (std::size_t i = 0; i < m * m; ++i) ASSERT_EQ(outside->q.as_slice()[i], inside->q.as_slice()[i]) << i;
  for (std::size_t i = 0; i < m * n; ++i) ASSERT_EQ(outside->r.as_slice()[i], inside->r.as_slice()[i]) << i;
}

TEST(QrTest, SignConventionsAndErrors) {
  const auto id = qr::qr(view_of({1, 0, 0, 1}, 2, 2));
  ASSERT_TRUE(id.has_value());
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(id->q.as_slice()[i], i % 3 == 0 ? -1.0 : 0.0);
    EXPECT_EQ(id->r.as_slice()[i], i % 3 == 0 ? -1.0 : 0.0);
  }
  const std::vector<double> col{3, 4};
  const auto c = qr::qr(view_of(col, 2, 1));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(*c->r.get(0, 0), -5.0);
  EXPECT_EQ(*c->r.get(1, 0), 0.0);
  EXPECT_NEAR(*c->q.get(0, 1), -0.8, 1e-15);

  struct Case {
    std::vector<double> a;
    std::uint64_t m, n;
    const char* text;
  };
  const Case cases[] = {
      {{1, 0, 2, 0}, 2, 2, "Storage error: QR pivot column 1 has zero norm: matrix is rank-deficient"},
      {{1e-200, 0, 0, 1e-200}, 2, 2, "Storage error: QR pivot column 0 has zero norm: matrix is rank-deficient"},
      {{1, 2, 3, 4, 5, 6}, 2, 3, "Shape mismatch: lhs [2, 3], rhs [3, 3]"},
      {{1, NAN, 0, 1}, 2, 2, "Storage error: QR input contains a non-finite value"},
      // Squares that overflow are no verdict on the rank: this is rank 1.
      {{1e154, 1e154, 1e154, 1e154}, 2, 2, "Storage error: QR pivot column 1 has zero norm: matrix is rank-deficient"},
      // Finite input whose R leaves the range (|r00| = 1.5e308 sqrt 2) is an
      // error, never inf.
      {{1.5e308, 1, 1.5e308, -1}, 2, 2,
       "Arithmetic overflow in layout calculations: QR factor entry exceeds the scalar range"},
  };
  for (const Case& k : cases) {
    const auto r = qr::qr(view_of(k.a, k.m, k.n));
    ASSERT_FALSE(r.has_value()) << k.text;
    EXPECT_EQ(r.error().display(), k.text);
  }
  // Entries whose squares overflow, R in range: the factors come back, R
  // exactly the scaled-down factorization's times the power of two.
  const std::vector<double> big{1e200, 3e199, 1e200, -3e199};
  std::vector<double> unit = big;
  for (double& v : unit) v = std::ldexp(v, -664);
  const auto f = qr::qr(view_of(big, 2, 2));
  const auto g = qr::qr(view_of(unit, 2, 2));
  ASSERT_TRUE(f.has_value() && g.has_value());
  for (std::uint64_t i = 0; i < 2; ++i) {
    for (std::uint64_t j = 0; j < 2; ++j) {
      EXPECT_EQ(*f->r.get(i, j), std::ldexp(*g->r.get(i, j), 664));
      EXPECT_EQ(*f->q.get(i, j), *g->q.get(i, j));
    }
  }
}

TEST(QrTest, ColumnPivotingChoosesTheFirstLargestAndStopsAtTheTolerance) {
  const auto a = cpqr::col_piv_qr(view_of({1, 2, 3, 4}, 2, 2));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->perm, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_NEAR(a->r.at(0, 0), -std::sqrt(20.0), 1e-14);

  const auto zero_col = cpqr::col_piv_qr(view_of({0, 1, 0, 2}, 2, 2));
  ASSERT_TRUE(zero_col.has_value());
  EXPECT_EQ(zero_col->perm, (std::vector<std::uint64_t>{1, 0}));
  EXPECT_EQ(zero_col->r.at(1, 1), 0.0);

  const auto ties = cpqr::col_piv_qr(view_of({1, -1, 1, 1}, 2, 2));  // equal norms: no exchange
  ASSERT_TRUE(ties.has_value());
  EXPECT_EQ(ties->perm, (std::vector<std::uint64_t>{0, 1}));

  const auto zero = cpqr::col_piv_qr(view_of({0, 0, 0, 0, 0, 0}, 2, 3));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->q.at(0, 0), 1.0);
  EXPECT_EQ(zero->q.at(0, 1), 0.0);
  EXPECT_EQ(zero->perm, (std::vector<std::uint64_t>{0, 1, 2}));

  // The gate scales 1e300 by 2^-485 and R comes back exactly.
  const auto huge = cpqr::col_piv_qr(view_of({1e300}, 1, 1));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(huge->r.at(0, 0), 1e300);

  const auto nan = cpqr::col_piv_qr(view_of({1, NAN}, 1, 2));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().display(), "Storage error: ColPivQR input contains a non-finite value");
}

TEST(QrTest, FullPivotLuPivotsAndStopsAtTheNumericalRank) {
  struct Case {
    std::vector<double> a;
    std::vector<std::uint64_t> rows, cols;
    std::vector<double> l, u;
  };
  const Case cases[] = {
      // The maximum 3 appears at (0, 1) and (1, 0): row-major order takes (0, 1).
      {{1, 3, 3, 2}, {0, 1}, {1, 0}, {1, 0, 2.0 / 3.0, 1}, {3, 1, 0, 3 - 2.0 / 3.0}},
      {{1, 0, 0, 1e-13}, {0, 1}, {0, 1}, {1, 0, 0, 1}, {1, 0, 0, 1e-13}},   // stops after one step
      {{2, 1, 4, 2}, {1, 0}, {0, 1}, {1, 0, 0.5, 1}, {4, 2, 0, 0}},         // rank 1
      {{0, 0, 0, 0}, {0, 1}, {0, 1}, {1, 0, 0, 1}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const auto d = fplu::full_piv_lu_decompose(view_of(c.a, 2, 2));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->row_perm, c.rows);
    EXPECT_EQ(d->col_perm, c.cols);
    const auto l = d->l(), u = d->u();
    EXPECT_EQ(std::vector<double>(l.as_slice().begin(), l.as_slice().end()), c.l);
    EXPECT_EQ(std::vector<double>(u.as_slice().begin(), u.as_slice().end()), c.u);
  }
  // Ties across a long row and between rows: the first in row-major order
  // wins, whatever order the search compares in.
  std::vector<double> ties(81, 0.5);
  ties[3 * 9 + 7] = 5.0;
  ties[3 * 9 + 2] = -5.0;
  ties[6 * 9 + 0] = 5.0;
  const auto tied = fplu::full_piv_lu_decompose(view_of(ties, 9, 9));
  ASSERT_TRUE(tied.has_value());
  EXPECT_EQ(tied->row_perm[0], 3u);
  EXPECT_EQ(tied->col_perm[0], 2u);
  EXPECT_EQ(tied->packed.at(0, 0), -5.0);

  const auto nan = fplu::full_piv_lu_decompose(view_of({1, 2, 3, NAN}, 2, 2));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().display(), "Storage error: FullPivLU input contains a non-finite value");
}

// Column norms run on the vector kernel of the active family or on portable
// code with the same bits, so every family picks the same pivots and forms
// the same R. Q's dot products follow each family's lane order, so Q only
// has to be orthogonal on each (its blocked application is compared with
// the immediate one bit for bit in the householder test); the largest case
// applies it on the workers.
TEST(QrTest, ColumnPivotedQrGivesTheSameBitsOnEveryKernelFamily) {
  using jostra::simd::Isa;
  const std::pair<std::size_t, std::size_t> shapes[] = {{37, 23}, {23, 37}, {420, 410}};
  for (const auto& [m, n] : shapes) {
    const auto a = random_matrix(m, n, 5 + m);
    jostra::simd::set_isa_cap_for_testing(Isa::Portable);
    const auto portable = cpqr::col_piv_qr(view_of(a, m, n));
    ASSERT_TRUE(portable.has_value());
    EXPECT_LT(residuals(a, portable->q, portable->r).second, RESIDUAL_BOUND);
    for (const Isa cap : {Isa::Avx2Fma, Isa::Avx512f}) {
      jostra::simd::set_isa_cap_for_testing(cap);
      const auto d = cpqr::col_piv_qr(view_of(a, m, n));
      ASSERT_TRUE(d.has_value());
      EXPECT_EQ(d->perm, portable->perm);
      EXPECT_LT(residuals(a, d->q, d->r).second, RESIDUAL_BOUND);
      EXPECT_EQ(0, std::memcmp(d->r.values.data(), portable->r.values.data(), m * n * sizeof(double)));
    }
    jostra::simd::set_isa_cap_for_testing(std::nullopt);
  }
}

// Forces the thread count of every product-priced split while alive (0:
// the cost model decides).
struct ForceThreads {
  explicit ForceThreads(std::size_t threads) {
    if (threads != 0) sorn_ops::application::matrix::force_matmul_threads_for_testing(threads);
  }
  ~ForceThreads() { sorn_ops::application::matrix::force_matmul_threads_for_testing(std::nullopt); }
};

// The panel form trusts a downdated sum of squares only within its error
// bound and falls back to sums recomputed from scratch when the bound leaves
// a choice, so it must pick the pivots of the one-column form, which
// recomputes every sum at every step: on well-separated norms, on exact ties
// (equal columns, an orthogonal matrix, the identity, where the first wins),
// on graded columns whose sums shrink far below their panel-start values,
// and on rank-deficient input, where both stop at the same step.
TEST(QrTest, ColumnPivotedPanelsPickThePivotsOfExactRecomputation) {
  struct Case {
    const char* name;
    std::size_t m, n;
    std::vector<double> a;
  };
  std::vector<Case> cases;
  cases.push_back({"random tall", 150, 100, random_matrix(150, 100, 11)});
  cases.push_back({"random wide", 90, 140, random_matrix(90, 140, 12)});
  {
    // Rank 20: a 130 x 20 times a 20 x 110 product.
    const auto l = random_matrix(130, 20, 13), r = random_matrix(20, 110, 14);
    std::vector<double> a(130 * 110, 0.0);
    for (std::size_t i = 0; i < 130; ++i)
      for (std::size_t k = 0; k < 20; ++k)
        for (std::size_t j = 0; j < 110; ++j) a[i * 110 + j] += l[i * 20 + k] * r[k * 110 + j];
    cases.push_back({"rank 20", 130, 110, std::move(a)});
  }
  {
    // Every column twice, and a few three times: exact ties at every step.
    auto base = random_matrix(120, 40, 15);
    std::vector<double> a(120 * 96);
    for (std::size_t i = 0; i < 120; ++i)
      for (std::size_t j = 0; j < 96; ++j) a[i * 96 + j] = base[i * 40 + (j % 48) % 40];
    cases.push_back({"repeated columns", 120, 96, std::move(a)});
  }
  {
    std::vector<double> a(100 * 100, 0.0);
    for (std::size_t i = 0; i < 100; ++i) a[i * 100 + i] = 1.0;
    cases.push_back({"identity", 100, 100, std::move(a)});
  }
  {
    // Sylvester's Hadamard matrix of order 128: orthogonal columns of equal norm.
    std::vector<double> a(128 * 128);
    for (std::size_t i = 0; i < 128; ++i)
      for (std::size_t j = 0; j < 128; ++j) a[i * 128 + j] = (__builtin_popcountll(i & j) % 2) ? -1.0 : 1.0;
    cases.push_back({"hadamard", 128, 128, std::move(a)});
  }
  {
    // Columns graded from 1 down to 1e-9: the trailing sums fall by orders
    // of magnitude within a panel.
    auto a = random_matrix(110, 110, 16);
    for (std::size_t i = 0; i < 110; ++i)
      for (std::size_t j = 0; j < 110; ++j) a[i * 110 + j] *= std::pow(10.0, -9.0 * ((j * 37) % 110) / 109.0);
    cases.push_back({"graded", 110, 110, std::move(a)});
  }
  {
    // Rank one short of full, from a repeated row and from a repeated
    // column: only the last column is left when the tolerance stops the
    // factorization, so the step that stops is decided without a flush of
    // the panel.
    auto rows = random_matrix(64, 64, 17);
    std::copy_n(rows.begin(), 64, rows.begin() + 63 * 64);
    cases.push_back({"repeated row", 64, 64, std::move(rows)});
    auto cols = random_matrix(130, 100, 18);
    for (std::size_t i = 0; i < 130; ++i) cols[i * 100 + 99] = cols[i * 100 + 7];
    cases.push_back({"repeated column", 130, 100, std::move(cols)});
  }
  // Tall and narrow: one panel narrower than its width.
  cases.push_back({"tall", 120, 12, random_matrix(120, 12, 19)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(cpqr::panel_width(c.m, c.n), 32u);
    const auto panels = cpqr::factor(view_of(c.a, c.m, c.n));
    const auto columns = cpqr::factor_panels(view_of(c.a, c.m, c.n), 1);
    ASSERT_TRUE(panels.has_value() && columns.has_value());
    EXPECT_EQ(panels->perm, columns->perm);
    std::vector<double> ap(c.m * c.n);
    for (std::size_t i = 0; i < c.m; ++i)
      for (std::size_t j = 0; j < c.n; ++j) ap[i * c.n + j] = c.a[i * c.n + panels->perm[j]];
    const auto [rec, orth] = residuals(ap, panels->q, panels->r);
    EXPECT_LT(rec, RESIDUAL_BOUND);
    EXPECT_LT(orth, RESIDUAL_BOUND);
    // Where the one-column form stopped, the panel form stopped too: the
    // same rows of R are (numerically) zero on the diagonal.
    const std::size_t k = std::min(c.m, c.n);
    for (std::size_t i = 0; i < k; ++i) {
      const bool small_p = std::fabs(panels->r.at(i, i)) <= 1e-10 * std::fabs(panels->r.at(0, 0));
      const bool small_c = std::fabs(columns->r.at(i, i)) <= 1e-10 * std::fabs(columns->r.at(0, 0));
      EXPECT_EQ(small_p, small_c) << i;
    }
  }
}

// The panel form's matrix-vector products, trailing updates and the
// forming of Q split over the executor at this order; inside a task of
// another loop everything runs on one thread. The bits must agree.
TEST(QrTest, ColumnPivotedPanelsDoNotDependOnTheThreadCount) {
  const std::size_t m = 420, n = 400;
  const auto a = random_matrix(m, n, 17);
  const auto split = cpqr::factor(view_of(a, m, n));
  std::optional<cpqr::ColPivQrDecomposition> inline_run;
  tavrel::parallel::for_each_index_with(
      1, [&](std::uint64_t) { inline_run.emplace(*cpqr::factor(view_of(a, m, n))); },
      tavrel::parallel::LoopPolicy::Parallel);
  ASSERT_TRUE(split.has_value() && inline_run.has_value());
  EXPECT_EQ(split->perm, inline_run->perm);
  EXPECT_EQ(0, std::memcmp(split->r.data(), inline_run->r.data(), m * n * sizeof(double)));
  EXPECT_EQ(0, std::memcmp(split->q.data(), inline_run->q.data(), m * m * sizeof(double)));
}

// Complete pivoting by the plain algorithm: a row-major scan of the whole
// trailing block for every pivot, then the elimination step.
fplu::FullPivLuDecomposition full_pivot_reference(std::vector<double> a, std::size_t n) {
  double largest = 0.0;
  for (double v : a) largest = std::max(largest, std::fabs(v));
  std::vector<std::uint64_t> rows(n), cols(n);
  for (std::size_t i = 0; i < n; ++i) rows[i] = cols[i] = i;
  std::size_t rank = 0;
  for (std::size_t k = 0; k < n; ++k, rank = k) {
    std::size_t pr = k, pc = k;
    for (std::size_t i = k; i < n; ++i)
      for (std::size_t j = k; j < n; ++j)
        if (std::fabs(a[i * n + j]) > std::fabs(a[pr * n + pc])) pr = i, pc = j;
    if (std::fabs(a[pr * n + pc]) <= 1e-12 * largest) break;
    for (std::size_t j = 0; j < n; ++j) std::swap(a[k * n + j], a[pr * n + j]);
    for (std::size_t i = 0; i < n; ++i) std::swap(a[i * n + k], a[i * n + pc]);
    std::swap(rows[k], rows[pr]);
    std::swap(cols[k], cols[pc]);
    for (std::size_t i = k + 1; i < n; ++i) {
      const double l = a[i * n + k] / a[k * n + k];
      a[i * n + k] = l;
      for (std::size_t j = k + 1; j < n; ++j) a[i * n + j] = std::fma(0.0 - l, a[k * n + j], a[i * n + j]);
    }
  }
  common::Matrix packed = common::Matrix::zeros(n, n);
  std::copy(a.begin(), a.end(), packed.values.begin());
  return fplu::FullPivLuDecomposition{std::move(packed), rows, cols, n, rank};
}

// The pivot search reads the row maxima the elimination leaves behind (a
// fused kernel on every family, or portable code): the same pivots and the
// same bits as rescanning the block, with ties and an early stop.
TEST(QrTest, FullPivotLuFusedSearchMatchesTheFullScanOnEveryFamily) {
  using jostra::simd::Isa;
  const std::size_t n = 70;
  std::vector<std::vector<double>> inputs = {random_matrix(n, n, 3)};
  std::mt19937 gen(9);
  std::uniform_int_distribution<int> small(-3, 3);
  std::vector<double> ints(n * n);
  for (double& v : ints) v = small(gen);
  inputs.push_back(ints);
  std::vector<double> low_rank(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) low_rank[i * n + j] = double((i % 5) + 1) * double(j % 7) - 3.0;
  inputs.push_back(low_rank);
  for (const auto& a : inputs) {
    const auto want = full_pivot_reference(a, n);
    for (const Isa cap : {Isa::Portable, Isa::Avx2Fma, Isa::Avx512f}) {
      jostra::simd::set_isa_cap_for_testing(cap);
      // The cost model's choice (all on the caller at this size), and every
      // step's rows split in 3 and 8 parts on the executor: the same record.
      for (const std::size_t threads : {0u, 3u, 8u}) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        ForceThreads force(threads);
        const auto d = fplu::full_piv_lu_decompose(view_of(a, n, n));
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(d->row_perm, want.row_perm);
        EXPECT_EQ(d->col_perm, want.col_perm);
        EXPECT_EQ(d->rank, want.rank);
        EXPECT_EQ(0, std::memcmp(d->packed.values.data(), want.packed.values.data(), n * n * sizeof(double)));
      }
    }
    jostra::simd::set_isa_cap_for_testing(std::nullopt);
  }
}

// Orders where the cost model splits the larger steps over the executor
// (from 512 on): the same record as every step on the caller.
TEST(QrTest, FullPivotLuSplitStepsMatchTheSerialElimination) {
  for (const std::size_t n : {512u, 521u}) {
    const auto a = random_matrix(n, n, 17 + n);
    auto serial = [&] {
      ForceThreads force(1);
      return fplu::full_piv_lu_decompose(view_of(a, n, n));
    }();
    const auto split = fplu::full_piv_lu_decompose(view_of(a, n, n));
    ASSERT_TRUE(serial.has_value() && split.has_value());
    EXPECT_EQ(split->row_perm, serial->row_perm);
    EXPECT_EQ(split->col_perm, serial->col_perm);
    EXPECT_EQ(split->rank, n);
    EXPECT_EQ(0, std::memcmp(split->packed.values.data(), serial->packed.values.data(), n * n * sizeof(double)));
  }
}

}  // namespace
