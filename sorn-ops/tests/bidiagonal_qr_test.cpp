// The bidiagonal QR engine: the 2x2 triangular SVD, the deflation and shift
// decisions, the zero chases, and whole runs checked by reconstruction
// B = Ut^T diag(d) Vt and orthogonality, with residuals scaled the LAPACK way.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "linalg_support.hpp"
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/chase.hpp"
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/deflation.hpp"
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/sweep.hpp"
#include "sorn_ops/application/linalg/svd/triangular_pair.hpp"

namespace {

using namespace sorn_ops::application::linalg::svd;
using namespace sorn_ops::application::linalg::svd::bidiagonal_qr;

using linalg_support::EPS;
using linalg_support::RESIDUAL_BOUND;

// ---- triangular_svd -------------------------------------------------------------

// [[csl, snl], [-snl, csl]] [[f, g], [0, h]] [[csr, -snr], [snr, csr]] in
// long double, returned as its four entries.
std::vector<long double> rotated(double f, double g, double h, const TriangularSvd& t) {
  // The product runs in two steps, left rotation times triangle into la, then la times the right
  // rotation. Entries are pushed row by row, so out[0] and out[3] are the signed singular values
  // and out[1] and out[2] the off-diagonal leftovers that the caller expects to be near zero.
  const long double l[2][2] = {{t.csl, t.snl}, {-t.snl, t.csl}};
  const long double a[2][2] = {{f, g}, {0, h}};
  const long double r[2][2] = {{t.csr, -t.snr}, {t.snr, t.csr}};
  long double la[2][2]{};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) la[i][j] = l[i][0] * a[0][j] + l[i][1] * a[1][j];
  std::vector<long double> out;
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) out.push_back(la[i][0] * r[0][j] + la[i][1] * r[1][j]);
  return out;
}

TEST(TriangularSvd, WorkedExamples) {
  const TriangularSvd id = triangular_svd(1, 0, 1);
  EXPECT_EQ(id.ssmax, 1.0);
  EXPECT_EQ(id.ssmin, 1.0);
  EXPECT_EQ(id.csl, 1.0);
  EXPECT_EQ(id.csr, 1.0);
  EXPECT_EQ(id.snl, 0.0);
  EXPECT_EQ(id.snr, 0.0);

  const TriangularSvd off = triangular_svd(0, 1, 0);
  EXPECT_EQ(off.ssmax, 1.0);
  EXPECT_EQ(off.ssmin, 0.0);

  // The two singular values multiply to |f * h| = 6, so with the larger one at 1e300 the smaller
  // must be 6 / 1e300 = 6e-300. Squaring g would overflow to infinity, so this case fails for a
  // formula that forms g * g directly.
  const TriangularSvd huge_g = triangular_svd(2, 1e300, 3);
  EXPECT_EQ(huge_g.ssmax, 1e300);
  EXPECT_NEAR(huge_g.ssmin, 6e-300, 6e-300 * 4 * EPS);

  // Signed singular values: the sign of f stays on the larger one.
  const TriangularSvd neg = triangular_svd(-3, 0, 2);
  EXPECT_EQ(neg.ssmax, -3.0);
  EXPECT_EQ(neg.ssmin, 2.0);
}

TEST(TriangularSvd, RotationsDiagonalizeAcrossMagnitudes) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> expo(-300, 300);
  for (int trial = 0; trial < 2000; ++trial) {
    // The integer divisions give the three entries different spreads: f spans about 2^-75 to 2^75,
    // g 2^-300 to 2^300 and h 2^-150 to 2^150. Either g or h may therefore dominate by far, and
    // every 77th trial, starting with trial 0, has both of them zero.
    const double f = std::ldexp(unit(rng), expo(rng) / 4);
    const double g = trial % 7 == 0 ? 0.0 : std::ldexp(unit(rng), expo(rng));
    const double h = trial % 11 == 0 ? 0.0 : std::ldexp(unit(rng), expo(rng) / 2);
    const TriangularSvd t = triangular_svd(f, g, h);
    const auto r = rotated(f, g, h, t);
    const long double scale = std::max({std::fabs(f), std::fabs(g), std::fabs(h)});
    // The bounds are relative to the largest input entry, not to each result. A tiny ssmin is thus
    // checked here only to absolute accuracy at that scale; its relative accuracy is covered by
    // the huge_g example above.
    EXPECT_LE(std::fabs(r[1]), 8 * EPS * scale) << f << " " << g << " " << h;
    EXPECT_LE(std::fabs(r[2]), 8 * EPS * scale) << f << " " << g << " " << h;
    EXPECT_LE(std::fabs(r[0] - t.ssmax), 8 * EPS * scale);
    EXPECT_LE(std::fabs(r[3] - t.ssmin), 8 * EPS * std::max<long double>(scale, 0));
    // The values carry signs, so the ordering holds for magnitudes only: (-3, 0, 2) gives ssmax =
    // -3 and ssmin = 2.
    EXPECT_GE(std::fabs(t.ssmax), std::fabs(t.ssmin));
    EXPECT_NEAR(t.csl * t.csl + t.snl * t.snl, 1.0, 4 * EPS);
    EXPECT_NEAR(t.csr * t.csr + t.snr * t.snr, 1.0, 4 * EPS);
  }
}

// ---- deflation ---------------------------------------------------------------------

TEST(Deflation, Thresholds) {
  // The leading zero on the diagonal leaves nothing for a relative threshold to scale with, so the
  // expected value is the floor 2^-1022, the smallest normal double.
  const std::vector<double> d1{0, 5, 7}, e1{1, 1};
  EXPECT_EQ(Deflation::new_for(d1, e1, 3).thresh, std::ldexp(1.0, -1022));

  const std::vector<double> d2{1, 1}, e2{0};
  const Deflation two = Deflation::new_for(d2, e2, 2);
  // Comparing against an exact bit pattern pins tol to the last bit, so even a rounding change in
  // how it is computed shows up here.
  EXPECT_EQ(two.tol, std::bit_cast<double>(std::uint64_t{0x3D16A09E667F3BCD}));
  // For a unit diagonal with no coupling the threshold is tol / sqrt(2). The comparison is exact,
  // so the order of operations matters: the reciprocal is rounded first and then multiplied by
  // tol.
  EXPECT_EQ(two.thresh, (1.0 / std::sqrt(2.0)) * two.tol);
}

TEST(Deflation, SplitLooksAtTheNearEndFirst) {
  const std::vector<double> d{1, 1, 1, 1};
  // Down answers the last index before scanning from the top; Up the first.
  const std::vector<double> e{1e-20, 1, 1e-20};
  const Deflation defl = Deflation::new_for(d, e, 4);
  // Both block bounds are inclusive: 0 to 3 covers d[0..3] and the three couplings e[0..2]. The
  // index that split returns refers to e, so 2 separates d[2] from d[3].
  const OrientedBlock block{d, e, 0, 3};
  EXPECT_EQ(defl.split(Direction::Down, block), 2u);
  EXPECT_EQ(defl.split(Direction::Up, block), 0u);

  const std::vector<double> e_mid{1, 0, 1};
  EXPECT_EQ(defl.split(Direction::Down, {d, e_mid, 0, 3}), 1u);
  EXPECT_EQ(defl.split(Direction::Up, {d, e_mid, 0, 3}), 1u);
  const std::vector<double> e_full{1, 1, 1};
  EXPECT_FALSE(defl.split(Direction::Down, {d, e_full, 0, 3}).has_value());
  // Comparisons with NaN are false, so a NaN coupling does not pass as negligible and the block
  // stays whole. This is why a run on NaN input has to be ended by the step limit.
  const std::vector<double> e_nan{1, NAN, 1};
  EXPECT_FALSE(defl.split(Direction::Up, {d, e_nan, 0, 3}).has_value());
}

TEST(Deflation, ShiftRuinsAccuracyOnlyForNearlySingularBlocks) {
  const std::vector<double> d{3, 2}, e{1};
  const Deflation defl = Deflation::new_for(d, e, 2);
  EXPECT_FALSE(defl.shift_ruins_accuracy(Direction::Down, {d, e, 0, 1}));
  EXPECT_FALSE(defl.shift_ruins_accuracy(Direction::Up, {d, e, 0, 1}));
  // A zero on the diagonal makes the block singular. A shifted sweep would swamp the zero singular
  // value with rounding error on the scale of the large ones, so the answer must be true from both
  // ends.
  const std::vector<double> dz{3, 0, 2}, ez{1, 1};
  EXPECT_TRUE(defl.shift_ruins_accuracy(Direction::Down, {dz, ez, 0, 2}));
  EXPECT_TRUE(defl.shift_ruins_accuracy(Direction::Up, {dz, ez, 0, 2}));
}

TEST(Deflation, FusedScanAnswersLikeTheSeparateTests) {
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 500; ++trial) {
    std::vector<double> d(6), e(5);
    // Diagonals span 1e-12 to 1 with random signs and couplings 1e-16 to 1, so the trials can
    // produce blocks with a negligible coupling as well as blocks without one.
    for (double& x : d) x = std::pow(10.0, -12 * unit(rng)) * (unit(rng) < 0.5 ? -1 : 1);
    for (double& x : e) x = std::pow(10.0, -16 * unit(rng));
    const Deflation defl = Deflation::new_for(d, e, 6);
    for (Direction dir : {Direction::Down, Direction::Up}) {
      // The block starts at 1 while the thresholds come from all six entries, so an implementation
      // that counts from the start of the arrays instead of the block's lower bound would be
      // caught.
      const OrientedBlock block{d, e, 1, 5};
      const Deflation::Scan scan = defl.scan(dir, block);
      EXPECT_EQ(scan.split, defl.split(dir, block));
      // The value sminl is used only when no split was found; after a split the test makes no
      // demand on it.
      if (!scan.split) {
        EXPECT_EQ(defl.shift_ruins_accuracy_given(scan.sminl, block), defl.shift_ruins_accuracy(dir, block));
      }
    }
  }
}

TEST(Deflation, DirectionFollowsTheLargerEndUntilTheBlockMovesAway) {
  const std::vector<double> falling{1, 1e-7, 1e-14}, rising{1e-14, 1e-7, 1};
  // Arguments two and three bound the current block and the last two bound the previous one, which
  // is ignored while no previous direction is given. Here |d[0]| = 1 exceeds |d[2]| = 1e-14, so
  // the chase runs from the large end down.
  EXPECT_EQ(choose_direction(falling, 0, 2, std::nullopt, 0, 0), Direction::Down);
  EXPECT_EQ(choose_direction(rising, 0, 2, std::nullopt, 0, 0), Direction::Up);
  // Overlapping the previous block keeps the previous direction ...
  EXPECT_EQ(choose_direction(rising, 0, 2, Direction::Down, 1, 2), Direction::Down);
  // ... a block that does not overlap it chooses afresh.
  const std::vector<double> four{1e-14, 1e-7, 1, 2};
  // The current block 0..1 lies wholly before the previous block 2..3, so the old Down is dropped,
  // and 1e-14 < 1e-7 gives Up.
  EXPECT_EQ(choose_direction(four, 0, 1, Direction::Down, 2, 3), Direction::Up);
  const std::vector<double> nan{NAN, 1, 1};
  // A NaN end makes the magnitude comparison false, so the choice falls through to Up. The result
  // is still definite, which keeps the iteration deterministic on such input.
  EXPECT_EQ(choose_direction(nan, 0, 2, std::nullopt, 0, 0), Direction::Up);
}

TEST(Deflation, NegligibleDiagonal) {
  const std::vector<double> d{1, 1e-17, 1}, e{1, 1};
  // With neighbours and couplings of size 1, a diagonal entry of 1e-17 is below double rounding
  // and counts as zero, while 0.5 in the second case does not.
  EXPECT_EQ(negligible_diagonal({d, e, 0, 2}), 1u);
  const std::vector<double> d2{1, 0.5, 1};
  EXPECT_FALSE(negligible_diagonal({d2, e, 0, 2}).has_value());
}

TEST(Deflation, ShiftIsScaledIntoASafeFrame) {
  const ShiftRange range = ShiftRange::of_machine();
  for (int k : {1000, -1000}) {
    const double s = std::ldexp(1.0, k);
    const std::vector<double> d{3 * s, 2 * s, 1 * s}, e{s, 0.5 * s};
    for (Direction dir : {Direction::Down, Direction::Up}) {
      // At k = 1000 the square of an entry is about 2^2000 and overflows; at k = -1000 it
      // underflows to zero. Without rescaling, a shift computed from squares would come out
      // infinite, NaN or zero.
      const auto start = wilkinson_shift(dir, {d, e, 0, 2}, range);
      ASSERT_TRUE(start.has_value());
      EXPECT_TRUE(std::isfinite(start->f) && std::isfinite(start->g));
      // The same block at unit scale gives the same start, up to 2^k.
      const std::vector<double> d1{3, 2, 1}, e1{1, 0.5};
      const auto unit = wilkinson_shift(dir, {d1, e1, 0, 2}, range);
      ASSERT_TRUE(unit.has_value());
      // The largest entry, 3 * 2^k, lands in [1, 2): a factor 2^-(k+1).
      EXPECT_DOUBLE_EQ(start->f, unit->f / 4);
      // The rescaled entries are half of the unit block's (3 becomes 1.5), and the unit block
      // itself is not rescaled. A quarter is therefore what start values made of products of two
      // entries must show.
      EXPECT_DOUBLE_EQ(start->g, unit->g / 4);
    }
  }
}

// ---- runs with factors --------------------------------------------------------------

struct Bidiagonal {
  std::vector<double> d;
  std::vector<double> e;
};

using linalg_support::identity;

// ||B - Ut^T diag(d) Vt||_max / (n eps ||B||_max) and the orthogonality of
// Ut and Vt, ||X X^T - I||_max / (n eps).
struct Residuals {
  double reconstruction;
  double orthogonality;
};

Residuals residuals(const Bidiagonal& b, const Bidiagonal& now, const std::vector<double>& ut,
                    const std::vector<double>& vt) {
  const std::size_t n = b.d.size();
  double norm = 0.0;
  for (double x : b.d) norm = std::max(norm, std::fabs(x));
  for (double x : b.e) norm = std::max(norm, std::fabs(x));
  double rec = 0.0;
  double orth = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      long double sum = 0.0L;
      long double u = 0.0L;
      long double v = 0.0L;
      for (std::size_t k = 0; k < n; ++k) {
        // Entry (i, j) of Ut^T B' Vt is summed over the two diagonals of B' only. Keeping the e
        // term lets the same check serve a single zero chase, where B' is still bidiagonal, as
        // well as a finished run. Long double keeps the check's own rounding well below what it
        // measures where that type is wider than double.
        sum += static_cast<long double>(ut[k * n + i]) * now.d[k] * vt[k * n + j];
        if (k + 1 < n) sum += static_cast<long double>(ut[k * n + i]) * now.e[k] * vt[(k + 1) * n + j];
        u += static_cast<long double>(ut[i * n + k]) * ut[j * n + k];
        v += static_cast<long double>(vt[i * n + k]) * vt[j * n + k];
      }
      const double want = i == j ? b.d[i] : (j == i + 1 ? b.e[i] : 0.0);
      rec = std::max(rec, static_cast<double>(std::fabs(sum - want)));
      const long double id = i == j ? 1.0L : 0.0L;
      orth = std::max({orth, static_cast<double>(std::fabs(u - id)), static_cast<double>(std::fabs(v - id))});
    }
  }
  const double scale = static_cast<double>(n) * EPS;
  // A zero matrix has no norm to divide by, so its reconstruction error is returned unscaled.
  return {norm == 0.0 ? rec : rec / (scale * norm), orth / scale};
}

struct EngineResult {
  std::vector<double> d, e, ut, vt;
  std::size_t steps = 0;
};

EngineResult run_with_factors(const Bidiagonal& b) {
  const std::size_t n = b.d.size();
  // Both factors start as the identity, so on return they hold exactly the accumulated rotations
  // and can be checked against the input alone.
  EngineResult r{b.d, b.e, identity(n), identity(n)};
  auto out = iterate_bidiagonal_qr(r.d, r.e, n, {r.ut.data(), n, n}, {r.vt.data(), n, n});
  // This helper returns a value, and the ASSERT macros need a void function, so a failed run is
  // recorded here and the code goes on with steps left at 0.
  EXPECT_TRUE(out.has_value());
  if (out) r.steps = *out;
  // Converged couplings must be exactly zero, not merely small. Writing the bound as i + 1 < n
  // avoids the unsigned wrap that n - 1 would have for n = 0.
  for (std::size_t i = 0; i + 1 < n; ++i) EXPECT_EQ(r.e[i], 0.0);
  return r;
}

// Needs n >= 1, since n - 1 is unsigned. A seed fixes the matrix for one standard library;
// normal_distribution may produce other values on another.
Bidiagonal random_bidiagonal(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g;
  Bidiagonal b{std::vector<double>(n), std::vector<double>(n - 1)};
  for (double& x : b.d) x = g(rng);
  for (double& x : b.e) x = g(rng);
  return b;
}

Bidiagonal graded(std::size_t n, bool falling) {
  Bidiagonal b{std::vector<double>(n), std::vector<double>(n - 1)};
  for (std::size_t i = 0; i < n; ++i) {
    // The exponent runs evenly from 0 to -14, so for n = 12 the diagonal goes from 1 to 1e-14.
    // This divides by n - 1 and so needs n >= 2.
    const double v = std::pow(10.0, -14.0 * static_cast<double>(i) / static_cast<double>(n - 1));
    const std::size_t at = falling ? i : n - 1 - i;
    b.d[at] = v;
    // Each coupling is half the diagonal entry of its own row, whichever way the grading runs; the
    // last row has none.
    if (at < n - 1) b.e[at] = 0.5 * v;
  }
  return b;
}

struct RunCase {
  const char* name;
  Bidiagonal b;
};

class EngineRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(EngineRun, ReconstructsAndStaysOrthogonal) {
  const Bidiagonal& b = GetParam().b;
  const EngineResult r = run_with_factors(b);
  const Residuals res = residuals(b, {r.d, r.e}, r.ut, r.vt);
  EXPECT_LT(res.reconstruction, RESIDUAL_BOUND);
  EXPECT_LT(res.orthogonality, RESIDUAL_BOUND);

  // The values alone come out bit for bit the same without factors.
  std::vector<double> d = b.d, e = b.e;
  ASSERT_TRUE(iterate_bidiagonal_qr(d, e, d.size(), {}, {}).has_value());
  EXPECT_EQ(d, r.d);
}

// The cases cover a zero at either end of the diagonal, grading in both directions, a clustered
// spectrum, and entries near 1e-300 whose squares underflow to zero. Names become part of the test
// names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRun,
    ::testing::Values(RunCase{"two", {{3, 2}, {1}}}, RunCase{"random5", random_bidiagonal(5, 1)},
                      RunCase{"random40", random_bidiagonal(40, 2)},
                      RunCase{"zero_top", {{0, 1, 2}, {1, 1}}}, RunCase{"zero_bottom", {{1, 2, 0}, {1, 1}}},
                      RunCase{"graded_down", graded(12, true)}, RunCase{"graded_up", graded(12, false)},
                      RunCase{"repeated", {{1, 1, 1, 1, 1, 1}, {1e-3, 1e-3, 1e-3, 1e-3, 1e-3}}},
                      RunCase{"tiny", {{1e-300, 2e-300, 3e-300}, {1e-300, 1e-300}}}),
    [](const auto& info) { return info.param.name; });

// The engine neither makes values positive nor sorts them: -2 keeps its sign and 0 its place. A
// caller wanting ordered, non-negative singular values has to do that afterwards.
TEST(Engine, DiagonalInputIsLeftAlone) {
  const Bidiagonal b{{1, -2, 3, 0}, {0, 0, 0}};
  const EngineResult r = run_with_factors(b);
  EXPECT_EQ(r.d, b.d);
  EXPECT_EQ(r.ut, identity(4));
  EXPECT_EQ(r.vt, identity(4));
  EXPECT_EQ(r.steps, 0u);
}

TEST(Engine, TwoByTwoNeedsNoCountedStep) {
  const EngineResult r = run_with_factors({{3, 2}, {1}});
  EXPECT_EQ(r.steps, 0u);
  // Rotations preserve the determinant up to sign, so the two values must multiply to 3 * 2 = 6 in
  // magnitude.
  EXPECT_NEAR(std::fabs(r.d[0] * r.d[1]), 6.0, 16 * EPS);
}

TEST(Engine, GradedMatricesConvergeToFullRelativeAccuracy) {
  // Singular values of a graded bidiagonal are determined to high relative
  // accuracy by its entries; both chase directions must deliver it.
  for (bool falling : {true, false}) {
    const Bidiagonal b = graded(12, falling);
    std::vector<double> d = b.d, e = b.e;
    ASSERT_TRUE(iterate_bidiagonal_qr(d, e, 12, {}, {}).has_value());
    // The product of the singular values is |det B|, the product of |d|.
    long double log_det = 0.0L, log_prod = 0.0L;
    for (std::size_t i = 0; i < 12; ++i) {
      log_det += std::log(std::fabs(static_cast<long double>(b.d[i])));
      log_prod += std::log(std::fabs(static_cast<long double>(d[i])));
    }
    // A relative error in one value shifts the sum of logs by about the same amount. An absolute
    // error of 1e-16 in a value near 1e-14 is a relative 1e-2, far over this bound, although a
    // residual scaled by the norm would hide it.
    EXPECT_NEAR(static_cast<double>(log_prod - log_det), 0.0, 64 * EPS);
  }
}

// ---- zero chases ------------------------------------------------------------------------

TEST(ZeroChase, FromTheLeftRotatesOnlyUt) {
  Bidiagonal b{{0, 1, 2}, {1, 1}};
  std::vector<double> d = b.d, e = b.e, ut = identity(3), vt = identity(3);
  // The target refers to these vectors and does not own them: the chase writes through it and the
  // checks below read the vectors, so they must not be resized while it is in use.
  SweepTarget t{d, e, {ut.data(), 3, 3}, {vt.data(), 3, 3}, RotationRange::of_machine()};
  // With d[0] = 0, row 0 holds only e[0] = 1. Rotating it against row 1 gives |d[1]| = sqrt(2) and
  // moves an entry of size 0.71 to column 2; rotating against row 2 absorbs that, giving |d[2]| =
  // sqrt(4.5). Row 0 is then zero and splits off.
  zero_chase_left(t, 0, 2);
  EXPECT_EQ(e[0], 0.0);
  EXPECT_EQ(vt, identity(3));
  EXPECT_NE(ut, identity(3));
  // Rows (1, 0) then (2, 0): row 0 of Ut mixes with both others.
  EXPECT_NE(ut[0 * 3 + 1], 0.0);
  EXPECT_NE(ut[0 * 3 + 2], 0.0);
  // Still B = Ut^T B' Vt, with orthogonal factors.
  const Residuals res = residuals(b, {d, e}, ut, vt);
  EXPECT_LT(res.reconstruction, RESIDUAL_BOUND);
  EXPECT_LT(res.orthogonality, RESIDUAL_BOUND);
}

TEST(ZeroChase, FromTheRightRotatesOnlyVt) {
  Bidiagonal b{{1, 2, 0}, {1, 1}};
  std::vector<double> d = b.d, e = b.e, ut = identity(3), vt = identity(3);
  SweepTarget t{d, e, {ut.data(), 3, 3}, {vt.data(), 3, 3}, RotationRange::of_machine()};
  // The mirror case empties column 2, so the work runs upwards. Against column 1, |d[1]| becomes
  // sqrt(5) and an entry of size 0.45 appears in row 0; against column 0, |d[0]| becomes
  // sqrt(1.2). Only columns are combined, which is why Ut stays the identity.
  zero_chase_right(t, 0, 2);
  EXPECT_EQ(e[1], 0.0);
  EXPECT_EQ(ut, identity(3));
  EXPECT_NE(vt[2 * 3 + 0], 0.0);
  EXPECT_NE(vt[2 * 3 + 1], 0.0);
  const Residuals res = residuals(b, {d, e}, ut, vt);
  EXPECT_LT(res.reconstruction, RESIDUAL_BOUND);
  EXPECT_LT(res.orthogonality, RESIDUAL_BOUND);
}

// ---- convergence limit ----------------------------------------------------------------------

TEST(Engine, NaNRunsIntoTheScaledLimit) {
  // The two orders check that the failure is reported as an error for small and large problems
  // alike, rather than looping forever.
  for (std::size_t n : {5u, 1000u}) {
    Bidiagonal b = random_bidiagonal(n, 3);
    b.d[n / 2] = NAN;
    auto out = iterate_bidiagonal_qr(b.d, b.e, n, {}, {});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().display(), "Storage error: bidiagonal SVD QR failed to converge");
  }
  // The limit is 4000 for the smallest orders and has grown past that by n = 3000.
  EXPECT_EQ(qr_step_limit(2), 4000u);
  EXPECT_GT(qr_step_limit(3000), 4000u);
}

TEST(Engine, LargeOrdersConvergeWithinTheirLimit) {
  // Around n = 2100 ordinary spectra need more than 4000 sweeps in total.
  const std::size_t n = 2600;
  Bidiagonal b = random_bidiagonal(n, 4);
  std::vector<double> d = b.d, e = b.e;
  auto out = iterate_bidiagonal_qr(d, e, n, {}, {});
  ASSERT_TRUE(out.has_value());
  // Orthogonal transformations keep the Frobenius norm.
  long double before = 0.0L, after = 0.0L;
  for (double x : b.d) before += static_cast<long double>(x) * x;
  for (double x : b.e) before += static_cast<long double>(x) * x;
  // Only d enters the second sum, so a coupling dropped while still significant would leave it
  // short of the first.
  for (double x : d) after += static_cast<long double>(x) * x;
  EXPECT_NEAR(static_cast<double>(after / before), 1.0, 1e-12);
  // More than a fixed limit of 4000 would have allowed.
  EXPECT_GT(*out, 4000u);
}

}  // namespace
