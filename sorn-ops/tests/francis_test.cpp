// The Francis double-shift QR iteration and the 2×2 block standardisation:
// quasi-triangular results that Q reproduces, agreement of the two update
// modes, inputs that need no sweep, the sweep limit per window, and blocks
// brought to standard form by the rotation they report.
#include "sorn_ops/application/linalg/schur/francis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include "sorn_ops/application/linalg/schur/standard_block.hpp"
#include "spectral_residuals.hpp"

using linalg_support::RESIDUAL_BOUND;

namespace {

namespace francis = sorn_ops::application::linalg::schur::francis;
namespace sb = sorn_ops::application::linalg::schur::standard_block;

using spectral_test::EPS;
using spectral_test::Mat;
using spectral_test::orthogonality_residual;

using linalg_support::identity;

Mat transposed(const Mat& m, std::size_t n) {
  Mat t(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) t[j * n + i] = m[i * n + j];
  return t;
}

Mat random_hessenberg(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Mat h(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = (i == 0 ? 0 : i - 1); j < n; ++j) h[i * n + j] = u(rng);
  return h;
}

// Every subdiagonal entry is zero or inside an isolated 2×2 block, and
// nothing lies below the first subdiagonal.
void expect_quasi_triangular(const Mat& t, std::size_t n) {
  for (std::size_t i = 2; i < n; ++i)
    for (std::size_t j = 0; j + 1 < i; ++j) EXPECT_EQ(t[i * n + j], 0.0) << i << "," << j;
  for (std::size_t i = 1; i + 1 < n; ++i)
    EXPECT_FALSE(t[i * n + i - 1] != 0.0 && t[(i + 1) * n + i] != 0.0) << "adjacent subdiagonals at " << i;
}

// Eigenvalues read off the diagonal blocks, sorted for comparison.
std::vector<std::complex<double>> block_eigenvalues(const Mat& t, std::size_t n) {
  std::vector<std::complex<double>> ev;
  for (std::size_t i = 0; i < n;) {
    if (i + 1 < n && t[(i + 1) * n + i] != 0.0) {
      const double a = t[i * n + i], b = t[i * n + i + 1], c = t[(i + 1) * n + i], d = t[(i + 1) * n + i + 1];
      const std::complex<double> tr = 0.5 * (a + d);
      const std::complex<double> disc = std::sqrt(std::complex<double>(0.25 * (a - d) * (a - d) + b * c));
      ev.push_back(tr + disc);
      ev.push_back(tr - disc);
      i += 2;
    } else {
      ev.emplace_back(t[i * n + i], 0.0);
      i += 1;
    }
  }
  std::sort(ev.begin(), ev.end(), [](auto x, auto y) { return x.real() != y.real() ? x.real() < y.real() : x.imag() < y.imag(); });
  return ev;
}

class FrancisRandomTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FrancisRandomTest, QuasiTriangularFormReproducedByQAndAgreeingWithoutQ) {
  const std::size_t n = GetParam();
  for (unsigned seed = 1; seed <= 3; ++seed) {
    const Mat h = random_hessenberg(n, seed * 7919 + static_cast<unsigned>(n));
    Mat t = h, qt = identity(n);
    ASSERT_TRUE(francis::iterate(t, n, std::span<double>(qt)).has_value());
    const Mat q = transposed(qt, n);
    expect_quasi_triangular(t, n);
    EXPECT_LT(spectral_test::similarity_residual(h, q, t, n), RESIDUAL_BOUND);
    EXPECT_LT(orthogonality_residual(q, n), RESIDUAL_BOUND);

    Mat t2 = h;
    ASSERT_TRUE(francis::iterate(t2, n, std::nullopt).has_value());
    const auto with_q = block_eigenvalues(t, n);
    const auto without_q = block_eigenvalues(t2, n);
    ASSERT_EQ(with_q.size(), without_q.size());
    for (std::size_t i = 0; i < with_q.size(); ++i)
      EXPECT_LT(std::abs(with_q[i] - without_q[i]), 1e-10 * (1.0 + std::abs(with_q[i]))) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Orders, FrancisRandomTest, ::testing::Values(3, 4, 5, 10, 33, 40, 130));

// Sweeps taken in chunks (the rest of T and Qᵀ updated after each chunk,
// split among threads at order 500) against every reflector applied at
// once: the same bits, with Q and without. Chunks of 1 and 2 reach the
// window's ends and 5 leaves a short last chunk.
TEST(FrancisTest, ChunkedSweepsGiveTheBitsOfReflectorAtATimeSweeps) {
  struct Case {
    std::size_t n, chunk;
  };
  for (const Case c : {Case{7, 1}, Case{12, 2}, Case{61, 5}, Case{130, 16}, Case{500, 64}}) {
    const Mat h = random_hessenberg(c.n, 4242 + static_cast<unsigned>(c.n));
    for (bool with_q : {true, false}) {
      if (!with_q && c.n == 500) continue;
      Mat t_ref = h, q_ref = identity(c.n), t = h, q = identity(c.n);
      auto q_of = [&](Mat& m) { return with_q ? std::optional<std::span<double>>(m) : std::nullopt; };
      ASSERT_TRUE(francis::iterate_chunked(t_ref, c.n, q_of(q_ref), 0).has_value());
      ASSERT_TRUE(francis::iterate_chunked(t, c.n, q_of(q), c.chunk).has_value());
      EXPECT_EQ(t, t_ref) << c.n << " chunk " << c.chunk << (with_q ? " with Q" : " without Q");
      EXPECT_EQ(q, q_ref) << c.n << " chunk " << c.chunk;
    }
  }
}

TEST(FrancisTest, InputsThatDeflateWithoutASweepAreLeftAlone) {
  // Upper triangular; a trailing complex block cut off by T[1,0] = 0; zeros.
  const Mat cases[] = {
      {1, 2, 3, 0, 4, 5, 0, 0, 6},
      {7, 1, 2, 0, 0, -1, 0, 1, 0},
      Mat(9, 0.0),
  };
  for (const Mat& c : cases) {
    Mat t = c, q = identity(3);
    ASSERT_TRUE(francis::iterate(t, 3, std::span<double>(q)).has_value());
    EXPECT_EQ(t, c);
    EXPECT_EQ(q, identity(3));
  }
}

TEST(FrancisTest, AWindowThatNeverDeflatesFailsAfterItsSweepLimit) {
  // A NaN subdiagonal is never negligible, so the window never shrinks.
  for (std::size_t n : {3u, 10u, 20u}) {
    Mat t = random_hessenberg(n, 5);
    t[1 * n + 0] = std::numeric_limits<double>::quiet_NaN();
    auto r = francis::iterate(t, n, std::nullopt);
    ASSERT_FALSE(r.has_value());
    const auto* e = r.error().get_if<sorn::SornError::ConvergenceError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->max_iters, 30 * std::max<std::size_t>(10, n));
    EXPECT_EQ(e->tol, EPS);
  }
}

TEST(FrancisTest, CyclicPermutationNeedsTheExceptionalShifts) {
  // The standard shifts of this matrix are stationary: only the exceptional
  // shifts of sweeps 10 and 20 move it.
  const std::size_t n = 4;
  Mat h(n * n, 0.0);
  for (std::size_t i = 1; i < n; ++i) h[i * n + i - 1] = 1.0;
  h[0 * n + n - 1] = 1.0;
  Mat t = h, qt = identity(n);
  ASSERT_TRUE(francis::iterate(t, n, std::span<double>(qt)).has_value());
  expect_quasi_triangular(t, n);
  EXPECT_LT(spectral_test::similarity_residual(h, transposed(qt, n), t, n), RESIDUAL_BOUND);
  const auto ev = block_eigenvalues(t, n);
  for (const auto& z : ev) EXPECT_NEAR(std::abs(z), 1.0, 1e-12);
}

TEST(FrancisTest, RunFloorFollowsTheLargestMagnitude) {
  const double safmin = std::numeric_limits<double>::min();
  EXPECT_EQ(francis::deflation::run_floor(Mat(9, 0.0), 3), safmin);
  Mat t(9, 0.0);
  t[4] = 0x1.8p10;  // exponent 10
  EXPECT_EQ(francis::deflation::run_floor(t, 3), std::ldexp(1.0, 10 - 970));
  t[4] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(francis::deflation::run_floor(t, 3), safmin);
}

// ---- 2×2 standardisation ----------------------------------------------------------

struct Block {
  double a, b, c, d;
};

// G B Gᵀ for the rotation G = (cs sn; -sn cs).
Block rotate(const Block& m, double cs, double sn) {
  const double g[2][2] = {{cs, sn}, {-sn, cs}};
  const double b[2][2] = {{m.a, m.b}, {m.c, m.d}};
  double gb[2][2] = {}, r[2][2] = {};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) gb[i][j] += g[i][k] * b[k][j];
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 2; ++k) r[i][j] += gb[i][k] * g[j][k];
  return {r[0][0], r[0][1], r[1][0], r[1][1]};
}

TEST(StandardBlockTest, RotationProducesTheStandardBlock) {
  const Block cases[] = {
      {0, -1, 1, 0},    {2, 1, 1, 2},        {1, 2, 3, 4},          {1, -5, 2, 3},   {0, 0, 1, 0},
      {3, 0, 2, 5},     {1, 1e-20, 1e-20, 1}, {1e300, 1e300, -1e300, 1e300}, {1e-300, 2e-300, -3e-300, 4e-300},
      {5, 1, -1e-9, 5}, {-2, 3, -4, 1},      {1, 1, 1, 1 + 1e-15}};
  for (const Block& m : cases) {
    const sb::StandardBlock s = sb::standardize_block(m.a, m.b, m.c, m.d);
    EXPECT_NEAR(s.cs * s.cs + s.sn * s.sn, 1.0, 4 * EPS);
    const Block r = rotate(m, s.cs, s.sn);
    const double scale = std::max({std::fabs(m.a), std::fabs(m.b), std::fabs(m.c), std::fabs(m.d)});
    EXPECT_NEAR(r.a, s.a, 8 * EPS * scale) << m.a << " " << m.b << " " << m.c << " " << m.d;
    EXPECT_NEAR(r.b, s.b, 8 * EPS * scale);
    EXPECT_NEAR(r.c, s.c, 8 * EPS * scale);
    EXPECT_NEAR(r.d, s.d, 8 * EPS * scale);
    if (s.c != 0.0) {
      EXPECT_EQ(s.a, s.d);
      EXPECT_NE(s.b, 0.0);
      EXPECT_NE(s.b < 0.0, s.c < 0.0);  // signs compared: the product may underflow
    }
  }
}

TEST(StandardBlockTest, KnownBlocks) {
  const sb::StandardBlock rot = sb::standardize_block(0, -1, 1, 0);
  EXPECT_EQ(rot.a, 0.0);
  EXPECT_EQ(rot.b, -1.0);
  EXPECT_EQ(rot.c, 1.0);
  EXPECT_EQ(rot.d, 0.0);
  EXPECT_EQ(rot.cs, 1.0);
  EXPECT_EQ(rot.sn, 0.0);

  const sb::StandardBlock sym = sb::standardize_block(2, 1, 1, 2);
  EXPECT_EQ(sym.c, 0.0);
  EXPECT_NEAR(std::max(sym.a, sym.d), 3.0, 4 * EPS);
  EXPECT_NEAR(std::min(sym.a, sym.d), 1.0, 4 * EPS);
  EXPECT_NEAR(std::fabs(sym.cs), std::sqrt(0.5), 4 * EPS);

  // b = 0: rows and columns swapped.
  const sb::StandardBlock sw = sb::standardize_block(3, 0, 2, 5);
  EXPECT_EQ(sw.a, 5.0);
  EXPECT_EQ(sw.b, -2.0);
  EXPECT_EQ(sw.c, 0.0);
  EXPECT_EQ(sw.d, 3.0);
  EXPECT_EQ(sw.cs, 0.0);
  EXPECT_EQ(sw.sn, 1.0);
}

}  // namespace
