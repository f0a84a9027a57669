// The Jacobi symmetric eigensolver: eigenpairs that reproduce A with
// orthonormal vectors, the same rotations bit for bit whether each pivot is
// found by a full scan or by the per-row candidates (ties included), the
// input checks and their texts (the symmetry test without overflow among
// them), scaling at the ends of the double range, and the ordering rules.
#include "sorn_ops/application/linalg/eigen/jacobi.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "jostra/simd/kernel_table.hpp"
#include "sorn_ops/application/linalg/eigen/rotation.hpp"
#include "spectral_residuals.hpp"

using linalg_support::RESIDUAL_BOUND;

namespace {

namespace eigen = sorn_ops::application::linalg::eigen;
using eigen::PivotSearch;

using spectral_test::EPS;
using spectral_test::frob;
using spectral_test::view_of;

std::vector<double> random_symmetric(std::size_t n, unsigned seed, bool integers = false) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::uniform_int_distribution<int> ui(-2, 2);
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) a[i * n + j] = a[j * n + i] = integers ? ui(rng) : u(rng);
  return a;
}

// ||A V - V diag(w)||_F / (n eps ||A||_F) and ||VᵀV - I||_F / (n eps).
void expect_eigenpairs(const std::vector<double>& a, std::size_t n, const eigen::SymmetricEigen& r) {
  if (n == 0) return;
  const double* w = r.values.data();
  const double* v = r.vectors.data();
  std::vector<double> res(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double av = 0.0;
      for (std::size_t k = 0; k < n; ++k) av += a[i * n + k] * v[k * n + j];
      res[i * n + j] = av - v[i * n + j] * w[j];
    }
  const double na = frob(a);
  if (na > 0) {
    EXPECT_LT(frob(res) / (n * EPS * na), RESIDUAL_BOUND);
  }
  EXPECT_LT(spectral_test::orthogonality_residual(std::vector<double>(v, v + n * n), n), RESIDUAL_BOUND);
  for (std::size_t j = 1; j < n; ++j) EXPECT_LE(w[j - 1], w[j]);
}

void expect_same_bits(const eigen::SymmetricEigen& x, const eigen::SymmetricEigen& y) {
  ASSERT_EQ(x.values.storage_len(), y.values.storage_len());
  ASSERT_EQ(x.vectors.storage_len(), y.vectors.storage_len());
  for (std::size_t i = 0; i < x.values.storage_len(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(x.values.data()[i]), std::bit_cast<std::uint64_t>(y.values.data()[i]));
  for (std::size_t i = 0; i < x.vectors.storage_len(); ++i)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(x.vectors.data()[i]), std::bit_cast<std::uint64_t>(y.vectors.data()[i]));
}

std::string error_text(const sorn::Result<eigen::SymmetricEigen>& r) { return r ? "" : r.error().display(); }

// The tracked solver's eigenpairs reproduce A and are, bit for bit, those of
// the reference (full scan, both triangles and the eigenvectors rotated at
// once).
void expect_tracked_is_reference(const std::vector<double>& a, std::size_t n) {
  auto tracked = eigen::symmetric_eigen_jacobi_with_search(view_of(a, n), PivotSearch::tracked);
  auto full = eigen::symmetric_eigen_jacobi_with_search(view_of(a, n), PivotSearch::full_scan);
  ASSERT_TRUE(tracked.has_value()) << error_text(tracked);
  ASSERT_TRUE(full.has_value()) << error_text(full);
  expect_eigenpairs(a, n, *tracked);
  expect_same_bits(*tracked, *full);
}

class JacobiTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(JacobiTest, TrackedAndFullScanPivotsGiveIdenticalEigenpairs) {
  const std::size_t n = GetParam();
  // Random reals, small integers (many exact ties among candidates), a
  // constant matrix (every off-diagonal entry tied) and a banded one.
  std::vector<std::vector<double>> inputs = {random_symmetric(n, 11 + n), random_symmetric(n, 29 + n, true),
                                             std::vector<double>(n * n, 1.0)};
  std::vector<double> band(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    band[i * n + i] = 2.0;
    if (i + 1 < n) band[i * n + i + 1] = band[(i + 1) * n + i] = -1.0;
  }
  inputs.push_back(band);
  for (const auto& a : inputs) expect_tracked_is_reference(a, n);
}

INSTANTIATE_TEST_SUITE_P(Orders, JacobiTest, ::testing::Values(0, 1, 2, 3, 5, 8, 9, 10, 12, 13, 33, 60, 64, 71, 97));

// From order 64 on, the rotation finds the pivot row's new largest entry as
// it writes the row, two rows at a time with a scalar row left over when
// their count is odd. Here the first pivot, (0, q), leaves row 0 with two
// equal entries (their column-q partners are zero), and the candidate must
// be the earlier one, as the full scan's is: tied entries in one lane of
// the pair, in both, and in the row left over.
TEST(JacobiTest, PivotRowTiesAfterARotationGoToTheEarlierColumn) {
  const std::size_t n = 64;
  struct Case {
    std::size_t q, first, second;
  };
  for (const Case t : {Case{63, 1, 2}, Case{63, 1, 3}, Case{63, 2, 4}, Case{62, 1, 2}, Case{62, 2, 3}}) {
    SCOPED_TRACE(testing::Message() << "pivot (0, " << t.q << "), ties at " << t.first << " and " << t.second);
    std::vector<double> a(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) a[i * n + i] = static_cast<double>(i + 1);
    for (const std::size_t k : {t.first, t.second}) a[k] = a[k * n] = 1.0;
    a[t.q] = a[t.q * n] = 5.0;
    expect_tracked_is_reference(a, n);
  }
}

// From order 128 on, each full log of eigenvector rotations is applied by
// the executor's workers, block by block, while the calling thread rotates
// A on; order 130 takes several such rounds and ends in a narrow block. The
// bits are the reference's, which rotates both triangles and the
// eigenvector rows at once, whatever the number of threads.
TEST(JacobiTest, EigenvectorsAppliedBesideTheRotationsKeepTheReferenceBits) {
  const std::size_t n = 130;
  expect_tracked_is_reference(random_symmetric(n, 5), n);
}

// The rotations run on the vector kernel of the active family, or on
// portable code: each element is one fixed formula, so every path gives the
// same bits. Order 150 spans two column blocks of the deferred eigenvector
// rotations and several flushes of their log.
TEST(JacobiTest, EveryKernelFamilyGivesTheSameBits) {
  using jostra::simd::Isa;
  for (const std::size_t n : {std::size_t{37}, std::size_t{150}}) {
    const auto a = random_symmetric(n, 7 + n);
    jostra::simd::set_isa_cap_for_testing(Isa::Portable);
    auto portable = eigen::symmetric_eigen_jacobi_with_tolerance(view_of(a, n));
    ASSERT_TRUE(portable.has_value()) << error_text(portable);
    expect_eigenpairs(a, n, *portable);
    for (const Isa cap : {Isa::Avx2Fma, Isa::Avx512f}) {
      jostra::simd::set_isa_cap_for_testing(cap);
      auto r = eigen::symmetric_eigen_jacobi_with_tolerance(view_of(a, n));
      ASSERT_TRUE(r.has_value()) << error_text(r);
      expect_same_bits(*portable, *r);
    }
    jostra::simd::set_isa_cap_for_testing(std::nullopt);
  }
}

TEST(JacobiTest, DiagonalInputSortsWithThePermutedIdentity) {
  const std::vector<double> a = {3, 0, 0, 0, -1, 0, 0, 0, 2};
  auto r = eigen::symmetric_eigen_jacobi_with_tolerance(view_of(a, 3));
  ASSERT_TRUE(r.has_value());
  const std::vector<double> w(r->values.data(), r->values.data() + 3);
  EXPECT_EQ(w, (std::vector<double>{-1, 2, 3}));
  const std::vector<double> v(r->vectors.data(), r->vectors.data() + 9);
  EXPECT_EQ(v, (std::vector<double>{0, 0, 1, 1, 0, 0, 0, 1, 0}));
}

TEST(JacobiTest, EqualEigenvaluesKeepTheirDiagonalOrder) {
  const std::vector<double> a = {5, 0, 0, 0, 5, 0, 0, 0, 5};
  auto r = eigen::symmetric_eigen_jacobi_with_tolerance(view_of(a, 3));
  ASSERT_TRUE(r.has_value());
  const std::vector<double> v(r->vectors.data(), r->vectors.data() + 9);
  EXPECT_EQ(v, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(JacobiTest, InputChecksAndTheirTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> a;
    std::size_t n;
    const char* text;
  } cases[] = {
      {{1, 2, 3, 2, 4, nan, 3, 5, 6}, 3,
       "Invalid input: symmetric eigensolver input has a non-finite entry at (1, 2)"},
      {{1, 2, 3, 2, 4, 5, 3, 5.001, 6}, 3, "Invalid input: symmetric eigensolver input is not symmetric at (1, 2)"},
      // The Frobenius norm of this matrix overflows; the comparison must not.
      {{1e308, 1e308, -1e308, -1e308}, 2, "Invalid input: symmetric eigensolver input is not symmetric at (0, 1)"},
      {{1e-308, 1e-308, -1e-308, 1e-308}, 2,
       "Invalid input: symmetric eigensolver input is not symmetric at (0, 1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(eigen::symmetric_eigen_jacobi_with_tolerance(view_of(c.a, c.n))), c.text);

  const std::vector<double> wide = {1, 2, 3, 4, 5, 6};
  auto r = eigen::symmetric_eigen_jacobi_with_tolerance(
      sorn::ArrayView<double, 2>(wide.data(), *sorn::Layout<2>::c_contiguous({2, 3}), 6));
  EXPECT_EQ(error_text(r), "Shape mismatch: lhs [2, 3], rhs [2, 2]");
}

TEST(JacobiTest, AsymmetryWithinRoundingIsAcceptedAndTheUpperValueWins) {
  const double up = 1.0, low = 1.0 + 2 * EPS;
  const std::vector<double> a = {2, up, low, 2};
  const std::vector<double> s = {2, up, up, 2};
  auto r = eigen::symmetric_eigen_jacobi_with_tolerance(view_of(a, 2));
  auto rs = eigen::symmetric_eigen_jacobi_with_tolerance(view_of(s, 2));
  ASSERT_TRUE(r.has_value() && rs.has_value());
  expect_same_bits(*r, *rs);
  EXPECT_NEAR(r->values.data()[0], 1.0, 4 * EPS);
  EXPECT_NEAR(r->values.data()[1], 3.0, 4 * EPS);
}

TEST(JacobiTest, EntriesAtTheEndsOfTheRangeAreScaledAndRestored) {
  for (double scale : {1e300, 1e-300, 0x1p-1070}) {
    std::vector<double> a = random_symmetric(6, 3);
    std::vector<double> b = a;
    for (double& v : b) v *= scale;
    auto r = eigen::symmetric_eigen_jacobi_with_tolerance(view_of(b, 6));
    auto base = eigen::symmetric_eigen_jacobi_with_tolerance(view_of(a, 6));
    ASSERT_TRUE(r.has_value() && base.has_value()) << scale;
    const double tol = scale == 0x1p-1070 ? 1.0 : 1e-12;  // subnormal input keeps few digits
    for (std::size_t i = 0; i < 6; ++i)
      EXPECT_NEAR(r->values.data()[i] / scale, base->values.data()[i], tol) << scale;
  }
  const std::vector<double> zero(16, 0.0);
  auto z = eigen::symmetric_eigen_jacobi_with_tolerance(view_of(zero, 4));
  ASSERT_TRUE(z.has_value());
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(z->values.data()[i], 0.0);
}

TEST(JacobiPivotTest, FullScanPicksTheFirstLargestUnconvergedEntry) {
  // |A[0,2]| = |A[1,2]| = 3 tie: the first in row-major order wins; the 4 at
  // (0,1) is negligible against its diagonal neighbours.
  const std::vector<double> a = {1e34, 4, 3, 4, 1e34, -3, 3, -3, 1e-20};
  std::vector<double> d(3);
  const auto p = eigen::rotation::largest_unconverged(a, 3, d, 0.0);
  ASSERT_TRUE(p.found);
  EXPECT_EQ(p.p, 0u);
  EXPECT_EQ(p.q, 2u);
  EXPECT_EQ(p.value, 3.0);
  EXPECT_EQ(d[0], 1e17);
  eigen::rotation::PivotTracker t(a, 3, 3, 0.0);
  const auto pt = t.current();
  EXPECT_EQ(pt.p, 0u);
  EXPECT_EQ(pt.q, 2u);
}

}  // namespace
