// Hessenberg reduction, the real Schur form and the eigenvalues of general
// matrices: reconstruction with orthogonal Q at several orders, the exact
// zero pattern of H and the standard form of T, inputs that need no work,
// balancing at the ends of the double range, agreement of the eigenvalues
// with T's blocks, and the error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sorn_ops/application/linalg/hessenberg/hessenberg.hpp"
#include "sorn_ops/application/linalg/householder/reflector.hpp"
#include "sorn_ops/application/linalg/schur/schur.hpp"
#include "spectral_residuals.hpp"

using linalg_support::RESIDUAL_BOUND;

namespace {

namespace hess = sorn_ops::application::linalg::hessenberg;
namespace schur = sorn_ops::application::linalg::schur;

using spectral_test::EPS;
using spectral_test::Mat;
using spectral_test::view_of;

// Copies the whole storage in order. The checks below index the copy as i * n + j, so they rely on
// the result arrays being dense and row-major.
Mat values(const sorn::Array<double, 2>& a) { return Mat(a.data(), a.data() + a.storage_len()); }

using linalg_support::random_uniform_matrix;

// Both residuals are needed: the first multiplies by Qᵀ where a similarity has the inverse of Q,
// so it says little unless the second shows that Q is orthogonal. Order 0 gives 0 for both and
// passes.
void expect_orthogonal_similarity(const Mat& a, const Mat& q, const Mat& x, std::size_t n) {
  EXPECT_LT(spectral_test::similarity_residual(a, q, x, n), RESIDUAL_BOUND);
  EXPECT_LT(spectral_test::orthogonality_residual(q, n), RESIDUAL_BOUND);
}

// Compares with exact zero, not a tolerance, so rounding residue left under the subdiagonal fails.
// The first entry checked is (2, 0); orders below 3 have none.
void expect_zero_below_subdiagonal(const Mat& h, std::size_t n) {
  for (std::size_t i = 2; i < n; ++i)
    for (std::size_t j = 0; j + 1 < i; ++j) EXPECT_EQ(h[i * n + j], 0.0) << i << "," << j;
}

// Checks that T is made of 1 x 1 blocks and 2 x 2 blocks with equal diagonal entries and
// off-diagonal entries of opposite sign. Such a block holds a complex pair; {0, -1, 1, 0} is one.
// A block with real eigenvalues has to be split into two 1 x 1 blocks.
void expect_standard_form(const Mat& t, std::size_t n) {
  expect_zero_below_subdiagonal(t, n);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    // A zero here means rows i and i + 1 belong to different blocks, so there is nothing to
    // compare.
    if (t[(i + 1) * n + i] == 0.0) continue;
    EXPECT_EQ(t[i * n + i], t[(i + 1) * n + i + 1]) << i;
    EXPECT_NE(t[i * n + i + 1] < 0.0, t[(i + 1) * n + i] < 0.0) << i;
    // Two nonzero subdiagonal entries in a row would join three rows into one block. The guard
    // keeps row i + 2 inside the matrix.
    if (i + 2 < n) {
      EXPECT_EQ(t[(i + 2) * n + i + 1], 0.0) << "adjacent blocks at " << i;
    }
  }
}

// Success gives an empty string, so a call that should fail but doesn't shows up as a mismatch
// with the expected text.
std::string error_text(const auto& r) { return r ? "" : r.error().display(); }

class SpectralOrderTest : public ::testing::TestWithParam<std::size_t> {};

// Runs the three routines on one seeded random matrix per order, then rebuilds the eigenvalues by
// hand from the Schur T and compares them with what real_eigenvalues returns.
TEST_P(SpectralOrderTest, HessenbergAndSchurReproduceTheInput) {
  const std::size_t n = GetParam();
  const Mat a = random_uniform_matrix(n, n, 100 + static_cast<unsigned>(n));
  auto h = hess::hessenberg(view_of(a, n));
  ASSERT_TRUE(h.has_value());
  expect_zero_below_subdiagonal(values(h->h), n);
  expect_orthogonal_similarity(a, values(h->q), values(h->h), n);

  auto s = schur::schur_decompose(view_of(a, n));
  ASSERT_TRUE(s.has_value()) << error_text(s);
  const Mat t = values(s->t);
  expect_standard_form(t, n);
  expect_orthogonal_similarity(a, values(s->q), t, n);

  // The eigenvalue routine reads the same blocks off its own (Q-less) T.
  auto w = schur::real_eigenvalues(view_of(a, n));
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->size(), n);
  std::vector<std::complex<double>> from_t;
  for (std::size_t i = 0; i < n;) {
    // A nonzero subdiagonal entry opens a 2 x 2 block, which yields two eigenvalues and moves i by
    // two. The test on i + 1 comes first so that the last row never reads past T.
    if (i + 1 < n && t[(i + 1) * n + i] != 0.0) {
      // With equal diagonals p and off-diagonals b and c of opposite sign, the eigenvalues are p ±
      // i sqrt(|b| |c|). For b = -4 and c = 9 the imaginary part is 2 * 3 = 6. Taking the roots
      // separately avoids forming the product, which could overflow or underflow.
      const double im = std::sqrt(std::fabs(t[i * n + i + 1])) * std::sqrt(std::fabs(t[(i + 1) * n + i]));
      from_t.push_back({t[i * n + i], im});
      from_t.push_back({t[i * n + i], -im});
      i += 2;
    } else {
      from_t.push_back({t[i * n + i], 0.0});
      ++i;
    }
  }
  // Orders by real part, then imaginary part. Two separate runs need not list the eigenvalues in
  // the same order, so both lists are sorted before they are compared entry by entry.
  auto by_value = [](auto x, auto y) { return x.real() != y.real() ? x.real() < y.real() : x.imag() < y.imag(); };
  std::vector<std::complex<double>> mine(w->begin(), w->end());
  std::sort(mine.begin(), mine.end(), by_value);
  std::sort(from_t.begin(), from_t.end(), by_value);
  for (std::size_t i = 0; i < n; ++i) EXPECT_LT(std::abs(mine[i] - from_t[i]), 1e-9) << i;
  // Looks at w as returned, not at the sorted copy, because sorting puts the negative member of a
  // pair first. The rule checked is that the member with positive imaginary part comes first.
  for (std::size_t i = 0; i + 1 < n; ++i)
    if ((*w)[i].imag() != 0.0 && (*w)[i].imag() == -(*w)[i + 1].imag()) {
      EXPECT_GT((*w)[i].imag(), 0.0);
    }
}

// Orders 0 and 1 are the degenerate ends, and 33 is the first order past the panel crossover of
// 32, so the larger ones exercise the panel path.
INSTANTIATE_TEST_SUITE_P(Orders, SpectralOrderTest, ::testing::Values(0, 1, 2, 3, 5, 10, 33, 100, 161, 260));

TEST(HessenbergTest, ReducedInputsAreReturnedUnchanged) {
  // Orders 1 and 2 have no entry below the subdiagonal, and the 3 x 3 case already has its only
  // one, (2, 0), equal to zero. H must therefore equal the input exactly and Q the identity.
  const Mat cases[] = {{4}, {1, 2, 3, 4}, {1, 2, 3, 4, 5, 6, 0, 7, 8}};
  const std::size_t orders[] = {1, 2, 3};
  for (std::size_t c = 0; c < 3; ++c) {
    const std::size_t n = orders[c];
    auto h = hess::hessenberg(view_of(cases[c], n));
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(values(h->h), cases[c]);
    Mat id(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) id[i * n + i] = 1.0;
    EXPECT_EQ(values(h->q), id);
  }
}

// Orders up to the panel crossover (32) reduce one reflector at a time.
TEST(HessenbergTest, SameBitsAsTheReflectorAppliedRowByRow) {
  namespace hh = sorn_ops::application::linalg::householder;
  for (std::size_t n : {3u, 7u, 32u}) {
    const Mat a = random_uniform_matrix(n, n, 31 + static_cast<unsigned>(n));
    Mat h = a, q(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) q[i * n + i] = 1.0;
    std::vector<double> scratch;
    // Column n - 3 is the last with an entry below the subdiagonal, so the loop stops there. Each
    // step builds a reflector from the part of column k under the diagonal and applies it from
    // both sides.
    for (std::size_t k = 0; k + 2 < n; ++k) {
      Mat x;
      for (std::size_t i = k + 1; i < n; ++i) x.push_back(h[i * n + k]);
      auto r = hh::reflector(x);
      // No reflector means the column needs no change, so neither H nor Q is touched.
      if (!r) continue;
      hh::apply_left(*r, h, n, k + 1, k, n, scratch);
      // The right-hand application starts at column k + 1, so it leaves column k, just reduced
      // from the left, as it is.
      for (std::size_t i = 0; i < n; ++i) hh::apply_right(*r, std::span<double>(h.data() + i * n + k + 1, n - k - 1));
      // Q starts as the identity and takes each reflector from the right only, which accumulates
      // their product in the order they were made.
      for (std::size_t i = 0; i < n; ++i) hh::apply_right(*r, std::span<double>(q.data() + i * n + k + 1, n - k - 1));
    }
    // Sets the exact zeros the routine's result has. The comparison below is for equal values, so
    // any residue of the reflections here would fail it.
    for (std::size_t i = 2; i < n; ++i)
      for (std::size_t j = 0; j + 1 < i; ++j) h[i * n + j] = 0.0;
    auto got = hess::hessenberg(view_of(a, n));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(values(got->h), h);
    EXPECT_EQ(values(got->q), q);
  }
}

// The panel form against one reflector at a time: the same reflectors with
// sums in another order, so H and Q agree to rounding. The cases cut the
// panels so that some end exactly at the crossover, some leave a short
// tail, and one matrix has columns that need no reflector (zero below the
// subdiagonal) inside a panel, and one whose first panel is a single column.
TEST(HessenbergTest, PanelsAgreeWithTheReflectorAtATimeReduction) {
  struct Case {
    std::size_t n, block, crossover;
    bool reduced_columns;
  };
  const Case cases[] = {{12, 1, 3, false}, {40, 4, 8, false}, {41, 8, 9, true},
                        {70, 16, 6, false}, {100, 32, 20, true}, {65, 5, 0, false}};
  for (const Case& c : cases) {
    const std::size_t n = c.n;
    Mat a = random_uniform_matrix(n, n, 7 + static_cast<unsigned>(n));
    if (c.reduced_columns)
      for (std::size_t k : {1u, 2u, 9u})
        for (std::size_t i = k + 2; i < n; ++i) a[i * n + k] = 0.0;
    // Each run works on its own copy of a, because reduce_with overwrites the matrix it is given
    // with H.
    auto run = [&](hess::Blocking b) {
      sorn_ops::application::linalg::common::Matrix h{sorn::VecStorage<double>::copy_of(std::span<const double>(a)),
                                                      n, n};
      sorn_ops::application::linalg::common::Matrix q;
      hess::reduce_with(h, &q, b);
      return std::pair{Mat(h.data(), h.data() + n * n), Mat(q.data(), q.data() + n * n)};
    };
    const auto [hb, qb] = run({c.block, c.crossover});
    // Blocking {0, 0} is the baseline that works without panels.
    const auto [hu, qu] = run({0, 0});
    expect_zero_below_subdiagonal(hb, n);
    expect_orthogonal_similarity(a, qb, hb, n);
    Mat dh(n * n), dq(n * n);
    for (std::size_t i = 0; i < n * n; ++i) {
      dh[i] = hb[i] - hu[i];
      dq[i] = qb[i] - qu[i];
    }
    // The difference in H grows with the size of A and is divided by its norm. Q is orthogonal
    // whatever the scale of A, so its difference is divided by n ε alone.
    const double scale = static_cast<double>(n) * EPS;
    EXPECT_LT(spectral_test::frob(dh) / (scale * spectral_test::frob(a)), RESIDUAL_BOUND) << n << " block " << c.block;
    EXPECT_LT(spectral_test::frob(dq) / scale, RESIDUAL_BOUND) << n << " block " << c.block;
    // Summing in another order should change at least one bit of H. Identical results would mean
    // both runs took the same path and the comparison had shown nothing.
    EXPECT_NE(dh, Mat(n * n, 0.0)) << "the panel path did not run for order " << n;
  }
}

TEST(HessenbergTest, StridedViewGivesTheResultOfItsCopy) {
  const std::size_t n = 6;
  const Mat a = random_uniform_matrix(n, n, 9);
  Mat at(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) at[j * n + i] = a[i * n + j];
  // The transpose of `at`, seen through swapped strides, is `a` again.
  const sorn::Layout<2> transposed{{n, n}, {1, static_cast<std::int64_t>(n)}, 0};
  // Index (1, 2) maps to 1 + 2 * 6 = 13, and at[13] holds a[1 * 6 + 2]. Both calls thus see equal
  // entries, and the results must match exactly, not just to rounding.
  auto strided = hess::hessenberg(sorn::ArrayView<double, 2>(at.data(), transposed, at.size()));
  auto plain = hess::hessenberg(view_of(a, n));
  ASSERT_TRUE(strided && plain);
  EXPECT_EQ(values(strided->h), values(plain->h));
  EXPECT_EQ(values(strided->q), values(plain->q));
}

TEST(SchurTest, KnownSmallForms) {
  // Already in standard form, with equal diagonals and off-diagonals of opposite sign, so T must
  // be the input itself and Q the identity.
  const Mat rot = {0, -1, 1, 0};
  auto s = schur::schur_decompose(view_of(rot, 2));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(values(s->t), rot);
  EXPECT_EQ(values(s->q), (Mat{1, 0, 0, 1}));

  // Trace 4 and determinant 3 give the eigenvalues 3 and 1. Their order on the diagonal is left
  // open, hence the max and min. The eigenvectors are (1, 1) and (1, -1) over sqrt(2), so every
  // entry of Q has magnitude sqrt(0.5) with a free sign.
  const Mat sym = {2, 1, 1, 2};
  s = schur::schur_decompose(view_of(sym, 2));
  ASSERT_TRUE(s.has_value());
  const Mat t = values(s->t);
  EXPECT_EQ(t[2], 0.0);
  EXPECT_NEAR(std::max(t[0], t[3]), 3.0, 8 * EPS);
  EXPECT_NEAR(std::min(t[0], t[3]), 1.0, 8 * EPS);
  for (double v : values(s->q)) EXPECT_NEAR(std::fabs(v), std::sqrt(0.5), 8 * EPS);

  auto w = schur::real_eigenvalues(view_of(rot, 2));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)[0], std::complex<double>(0.0, 1.0));
  EXPECT_EQ((*w)[1], std::complex<double>(0.0, -1.0));
  // For a triangular input the eigenvalues come in diagonal order, not sorted: 1, -2, 3.
  const Mat tri = {1, 5, 6, 0, -2, 7, 0, 0, 3};
  w = schur::real_eigenvalues(view_of(tri, 3));
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ((*w)[0], std::complex<double>(1.0, 0.0));
  EXPECT_EQ((*w)[1], std::complex<double>(-2.0, 0.0));
  EXPECT_EQ((*w)[2], std::complex<double>(3.0, 0.0));
  // The equality above accepts -0.0 as 0.0, so the sign of the zero needs its own check.
  EXPECT_FALSE(std::signbit((*w)[2].imag()));
}

TEST(SchurTest, BalancingAtTheEndsOfTheRange) {
  const std::size_t n = 8;
  // Squares of such entries overflow to infinity or underflow to zero, so a norm computed without
  // scaling would fail at either end.
  for (double scale : {1e300, 1e-300}) {
    const Mat base = random_uniform_matrix(n, n, 17);
    Mat a = base;
    for (double& v : a) v *= scale;
    auto s = schur::schur_decompose(view_of(a, n));
    ASSERT_TRUE(s.has_value()) << error_text(s);
    expect_standard_form(values(s->t), n);
    // Checked in units of the scale, where the test's own sums cannot overflow.
    Mat t = values(s->t);
    // If A = s * base then base = Q (T / s) Qᵀ. Dividing T by the scale and keeping Q therefore
    // lets the residual use base, whose squares are harmless.
    for (double& v : t) v /= scale;
    expect_orthogonal_similarity(base, values(s->q), t, n);
    auto w = schur::real_eigenvalues(view_of(a, n));
    ASSERT_TRUE(w.has_value());
    for (const auto& z : *w) EXPECT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));
  }
}

TEST(SpectralErrorsTest, Texts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Mat wide = {1, 2, 3, 4, 5, 6};
  // The right-hand shape is the square one built from the row count, and the three routines must
  // report the same text.
  const char* shape = "Shape mismatch: lhs [2, 3], rhs [2, 2]";
  EXPECT_EQ(error_text(hess::hessenberg(view_of(wide, 2, 3))), shape);
  EXPECT_EQ(error_text(schur::schur_decompose(view_of(wide, 2, 3))), shape);
  EXPECT_EQ(error_text(schur::real_eigenvalues(view_of(wide, 2, 3))), shape);
  const char* non_finite = "Storage error: Hessenberg input contains a non-finite value";
  // Orders 1 and 2 need no reduction, yet the finiteness check must still run for them.
  for (std::size_t n : {1u, 2u, 3u, 5u}) {
    for (double bad : {nan, inf, -inf}) {
      Mat a = random_uniform_matrix(n, n, 3);
      // Puts the bad value in the last entry, so a scan that stops early would miss it. At order 1
      // it is the only entry.
      a[n * n - 1] = bad;
      EXPECT_EQ(error_text(hess::hessenberg(view_of(a, n))), non_finite);
      EXPECT_EQ(error_text(schur::schur_decompose(view_of(a, n))), non_finite);
      EXPECT_EQ(error_text(schur::real_eigenvalues(view_of(a, n))), non_finite);
    }
  }
}

}  // namespace
