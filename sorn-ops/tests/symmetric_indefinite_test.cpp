// Bunch-Kaufman and UDU on views of any layout, and the Bunch-Kaufman steps
// on their own: the interchange, the refused singular 2 x 2 pivot (which
// writes nothing), the refused zero 1 x 1 pivot, and a factorization whose
// reconstruction P A Pᵀ = L D Lᵀ holds with 1 x 1 and 2 x 2 blocks and
// interchanges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "isa_paths.hpp"

#include "linalg_support.hpp"
#include "sorn_ops/application/linalg/bunch_kaufman/bunch_kaufman.hpp"
#include "sorn_ops/application/linalg/udu/udu.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"

namespace {

using sorn::ArrayView;
using sorn::Layout;
namespace bk = sorn_ops::application::linalg::bunch_kaufman;
namespace udu = sorn_ops::application::linalg::udu;
using sorn_ops::application::linalg::common::Matrix;

using linalg_support::EPS;
using linalg_support::RESIDUAL_BOUND;

ArrayView<double, 2> dense(const std::vector<double>& a, std::size_t n) {
  return ArrayView<double, 2>(a.data(), Layout<2>{{n, n}, {static_cast<std::int64_t>(n), 1}, 0}, a.size());
}

// Symmetric indefinite with small diagonal: forces interchanges and 2 x 2 blocks.
std::vector<double> indefinite(std::size_t n) {
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      const double v = i == j ? 0.01 * static_cast<double>(i % 3) : std::sin(static_cast<double>(3 * i + 7 * j + 1));
      a[i * n + j] = a[j * n + i] = v;
    }
  return a;
}

TEST(BunchKaufmanTest, ReconstructsWithInterchangesAndBothBlockSizes) {
  const std::size_t n = 12;
  const std::vector<double> a = indefinite(n);
  const auto f = bk::bunch_kaufman_decompose(dense(a, n));
  ASSERT_TRUE(f);
  std::size_t blocks2 = 0, moved = 0;
  for (std::size_t k = 0; k < n; ++k) {
    blocks2 += f->two_by_two[k] ? 1 : 0;
    moved += f->perm[k] != k ? 1 : 0;
    if (f->two_by_two[k]) {
      EXPECT_EQ(f->l.at(k + 1, k), 0.0);
    }
  }
  EXPECT_GT(blocks2, 0u);
  EXPECT_GT(moved, 0u);
  double norm = 0.0;
  for (double v : a) norm += v * v;
  norm = std::sqrt(norm);
  double worst = 0.0;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = 0; q < n; ++q) s += f->l.at(i, p) * f->d.at(p, q) * f->l.at(j, q);
      worst = std::fmax(worst, std::fabs(s - a[f->perm[i] * n + f->perm[j]]));
    }
  EXPECT_LT(worst / (n * EPS * norm), RESIDUAL_BOUND);
}

TEST(BunchKaufmanTest, TransposedViewFactorsLikeTheDenseInput) {
  const std::size_t n = 6;
  const std::vector<double> a = indefinite(n);
  const ArrayView<double, 2> t(a.data(), Layout<2>{{n, n}, {1, static_cast<std::int64_t>(n)}, 0}, a.size());
  const auto want = bk::bunch_kaufman_decompose(dense(a, n));
  const auto got = bk::bunch_kaufman_decompose(t);
  ASSERT_TRUE(want && got);
  for (std::size_t k = 0; k < n * n; ++k) {
    EXPECT_EQ(got->l.data()[k], want->l.data()[k]);
    EXPECT_EQ(got->d.data()[k], want->d.data()[k]);
  }
}

TEST(BunchKaufmanTest, SymmetricSwapPermutesTheLowerTriangleFinishedMultipliersAndPerm) {
  const std::size_t n = 6;
  // Symmetric s[i][j] = 10 * max + min, held in the lower triangle; the
  // upper triangle carries NaN, which the swap must never move down.
  auto value = [](std::size_t i, std::size_t j) { return 10.0 * static_cast<double>(std::max(i, j)) + std::min(i, j); };
  for (const auto& [i, j] : {std::pair<std::size_t, std::size_t>{1, 4}, {4, 1}, {0, 5}, {2, 3}}) {
    Matrix w = Matrix::zeros(n, n);
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t c = 0; c < n; ++c) w.at(r, c) = c <= r ? value(r, c) : std::numeric_limits<double>::quiet_NaN();
    Matrix l = Matrix::identity(n);
    for (std::size_t r = 0; r < n; ++r) l.at(r, 0) = 100.0 + static_cast<double>(r);
    auto perm = sorn::VecStorage<std::uint64_t>::zeroed(n);
    for (std::size_t t = 0; t < n; ++t) perm[t] = t;
    bk::decompose::symmetric_swap(w, l, perm, i, j, 1);
    auto sigma = [&](std::size_t t) { return t == i ? j : t == j ? i : t; };
    for (std::size_t r = 0; r < n; ++r) {
      for (std::size_t c = 0; c <= r; ++c) EXPECT_EQ(w.at(r, c), value(sigma(r), sigma(c))) << r << "," << c;
      EXPECT_EQ(l.at(r, 0), 100.0 + static_cast<double>(sigma(r)));  // the finished column moves with the rows
      EXPECT_EQ(l.at(r, 1), r == 1 ? 1.0 : 0.0);                      // beyond `done`: untouched
      EXPECT_EQ(perm[r], sigma(r));
    }
  }
}

TEST(BunchKaufmanTest, SingularTwoByTwoPivotIsRefusedBeforeAnythingIsWritten) {
  const std::size_t n = 3;
  bk::BunchKaufmanDecomposition f{Matrix::identity(n), Matrix::zeros(n, n), sorn::VecStorage<std::uint64_t>::zeroed(n),
                                  std::vector<bool>(n, false), n};
  Matrix w = Matrix::zeros(n, n);
  const double block[] = {2.0, 4.0, 1.0, 4.0, 8.0, 3.0, 1.0, 3.0, 5.0};  // det of the leading block is 0
  for (std::size_t k = 0; k < n * n; ++k) w.data()[k] = block[k];
  std::vector<double> scratch(2 * n + 16);
  const auto r = bk::decompose::eliminate_2x2(w, f, 0, scratch);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Storage error: Bunch-Kaufman encountered a singular 2x2 pivot");
  EXPECT_FALSE(f.two_by_two[0]);
  for (std::size_t k = 0; k < n * n; ++k) {
    EXPECT_EQ(f.d.data()[k], 0.0);
    EXPECT_EQ(w.data()[k], block[k]);
  }
}

TEST(BunchKaufmanTest, TinyTwoByTwoPivotsFactorWhereTheirProductsUnderflow) {
  // alpha * colmax * colmax and the block's determinant underflow to 0 in
  // plain arithmetic; the pivot tests and the 2 x 2 solve must not care.
  struct Case {
    double off;
    double rest;  // the trailing entry coupled to the block
  };
  for (const Case c : {Case{1e-200, 0.0}, Case{1e-170, 1e-170}, Case{1e-300, 3e-301}, Case{1e150, 5e149}}) {
    const std::vector<double> a{0.0, c.off, c.rest, c.off, 0.0, 0.0, c.rest, 0.0, 1.0};
    const auto f = bk::bunch_kaufman_decompose(dense(a, 3));
    ASSERT_TRUE(f) << c.off;
    EXPECT_TRUE(f->two_by_two[0]);
    EXPECT_EQ(f->d.at(0, 1), c.off);
    EXPECT_EQ(f->d.at(1, 0), c.off);
    // [L20, L21] = [rest, 0] inv([[0, off], [off, 0]]) = [0, rest / off].
    EXPECT_EQ(f->l.at(2, 0), 0.0);
    EXPECT_DOUBLE_EQ(f->l.at(2, 1), c.rest / c.off);
    EXPECT_DOUBLE_EQ(f->d.at(2, 2), 1.0);
  }
}

TEST(UduTest, StridedViewIsCopiedAndFactorsLikeTheInPlaceRead) {
  const std::size_t n = 5;
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j)
      a[i * n + j] = a[j * n + i] = i == j ? 10.0 + static_cast<double>(i) : std::cos(static_cast<double>(i + 2 * j));
  std::vector<double> wide(2 * n * n, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t k = 0; k < n * n; ++k) wide[2 * k] = a[k];
  const ArrayView<double, 2> strided(wide.data(), Layout<2>{{n, n}, {2 * static_cast<std::int64_t>(n), 2}, 0},
                                     wide.size());
  const auto want = udu::decompose(dense(a, n));
  const auto got = udu::decompose(strided);
  ASSERT_TRUE(want && got);
  for (std::size_t k = 0; k < n * n; ++k) EXPECT_EQ(got->u.data()[k], want->u.data()[k]);
  for (std::size_t k = 0; k < n; ++k) EXPECT_EQ(got->d[k], want->d[k]);
  // U D Uᵀ reproduces A.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += want->u.at(i, k) * want->d[k] * want->u.at(j, k);
      EXPECT_LT(std::fabs(s - a[i * n + j]) / (n * EPS * 15.0), RESIDUAL_BOUND);
    }
}

TEST(UduTest, ErrorsInOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> a;
    const char* text;
  } cases[] = {
      {{1.0, 2.0, inf, 1.0}, "Storage error: UDU input contains a non-finite value"},
      {{0.0, 2.0, 3.0, 0.0}, "Storage error: UDU requires a symmetric matrix"},
      {{4.0, 2.0, 2.0, 1.0}, "Storage error: UDU encountered a zero pivot (needs symmetric pivoting)"},
  };
  for (const auto& c : cases) {
    const auto got = udu::decompose(dense(c.a, 2));
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().display(), c.text);
  }
  const std::vector<double> wide(6, 1.0);
  const ArrayView<double, 2> v(wide.data(), Layout<2>{{2, 3}, {3, 1}, 0}, 6);
  EXPECT_EQ(udu::decompose(v).error().display(), "Shape mismatch: lhs [2, 3], rhs [2, 2]");
  EXPECT_EQ(bk::bunch_kaufman_decompose(v).error().display(), "Shape mismatch: lhs [2, 3], rhs [2, 2]");
}

// The recursive UDU, for every leaf size and on every kernel path, is the
// fused-chain order written out below bit for bit: u_ij = (a_ij, then
// fma(-u_ik, u_jk d_k, .) for k from n-1 down to j+1) / d_j, d_j the same
// chain on a_jj; and a failing pivot deep inside a trailing block is found
// by every form.
TEST(UduBlockedTest, EveryBlockSizeIsTheChainOrder) {
  for (const std::size_t n : {1u, 2u, 33u, 161u, 300u}) {
    std::mt19937_64 rng(static_cast<unsigned>(n));
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> a(n * n);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = i == j ? 4.0 + u(rng) : u(rng) / 8.0;
    std::vector<double> want_u(n * n, 0.0), want_d(n);
    for (std::size_t j = n; j-- > 0;) {
      double d = a[j * n + j];
      for (std::size_t k = n; k-- > j + 1;) d = std::fma(-want_u[j * n + k], want_u[j * n + k] * want_d[k], d);
      want_d[j] = d;
      want_u[j * n + j] = 1.0;
      for (std::size_t i = 0; i < j; ++i) {
        double s = a[i * n + j];
        for (std::size_t k = n; k-- > j + 1;) s = std::fma(-want_u[i * n + k], want_u[j * n + k] * want_d[k], s);
        want_u[i * n + j] = s / d;
      }
    }
    sorn_ops::test::for_each_isa_path([&](auto) {
      for (const std::size_t block : {std::size_t{1}, std::size_t{5}, std::size_t{24}, n}) {
        const auto got = udu::decompose_blocked(dense(a, n), block);
        ASSERT_TRUE(got);
        EXPECT_EQ(std::memcmp(got->u.data(), want_u.data(), n * n * sizeof(double)), 0) << n << " " << block;
        EXPECT_EQ(std::memcmp(got->d.data(), want_d.data(), n * sizeof(double)), 0) << n << " " << block;
      }
    });
    if (n >= udu::BLOCKED_FROM) {
      const auto routed = udu::decompose(dense(a, n));
      ASSERT_TRUE(routed);
      EXPECT_EQ(std::memcmp(routed->u.data(), want_u.data(), n * n * sizeof(double)), 0) << n;
      EXPECT_EQ(std::memcmp(routed->d.data(), want_d.data(), n * sizeof(double)), 0) << n;
    }
    if (n < 161) continue;
    // The pivot of row n/3 made (numerically) zero; it is reached late, as
    // the columns go from the last.
    std::vector<double> bad = a;
    const std::size_t r = n / 3;
    bad[r * n + r] = a[r * n + r] - want_d[r];
    for (const std::size_t block : {std::size_t{0}, std::size_t{1}, std::size_t{24}}) {
      const auto got = udu::decompose_blocked(dense(bad, n), block);
      ASSERT_FALSE(got) << block;
      EXPECT_EQ(got.error().display(), "Storage error: UDU encountered a zero pivot (needs symmetric pivoting)");
    }
  }
}

// ---- Bunch-Kaufman with delayed updates ------------------------------------------------

struct BkCase {
  const char* name;
  std::size_t n;
  std::vector<double> a;
};

std::vector<double> symmetric_from(std::size_t n, unsigned seed, double diagonal, double scale = 1.0) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = scale * (i == j ? diagonal * u(rng) : u(rng));
  return a;
}

// Matrices whose steps take every branch of the pivot rule: interchanges
// for 1 x 1 pivots, 2 x 2 blocks (a zero diagonal forces them), ties in the
// column maximum (entries of equal magnitude), columns already zero below
// the diagonal, and entries whose products underflow.
std::vector<BkCase> pivot_table() {
  std::vector<BkCase> cases;
  cases.push_back({"sines", 150, indefinite(150)});
  cases.push_back({"random", 131, symmetric_from(131, 1, 1.0)});
  cases.push_back({"zero diagonal", 140, symmetric_from(140, 2, 0.0)});
  std::vector<double> ties(100 * 100);
  for (std::size_t i = 0; i < 100; ++i)
    for (std::size_t j = 0; j <= i; ++j)
      ties[i * 100 + j] = ties[j * 100 + i] = i == j ? 0.0 : static_cast<double>((i * 7 + j * 3) % 3) - 1.0;
  cases.push_back({"ties", 100, ties});
  std::vector<double> decoupled = symmetric_from(90, 3, 0.5);
  for (const std::size_t r : {0u, 17u, 40u, 89u})
    for (std::size_t t = 0; t < 90; ++t)
      if (t != r) decoupled[r * 90 + t] = decoupled[t * 90 + r] = 0.0;
  cases.push_back({"zero columns", 90, decoupled});
  cases.push_back({"tiny", 70, symmetric_from(70, 4, 0.1, 0x1p-1000)});
  return cases;
}

double bk_residual(const bk::BunchKaufmanDecomposition& f, const std::vector<double>& a) {
  const std::size_t n = f.n;
  double norm = 0.0, worst = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    double column = 0.0;
    for (std::size_t i = 0; i < n; ++i) column += std::fabs(a[i * n + j]);
    norm = std::fmax(norm, column);
  }
  std::vector<double> ld(n * n, 0.0);  // L D, D having at most two entries per column
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t q = 0; q < n; ++q)
      for (std::size_t p = q == 0 ? 0 : q - 1; p <= std::min(n - 1, q + 1); ++p) ld[i * n + q] += f.l.at(i, p) * f.d.at(p, q);
  for (std::size_t j = 0; j < n; ++j) {
    double column = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      double s = 0.0;
      for (std::size_t q = 0; q < n; ++q) s += ld[i * n + q] * f.l.at(j, q);
      column += std::fabs(s - a[f.perm[i] * n + f.perm[j]]);
    }
    worst = std::fmax(worst, column);
  }
  return norm == 0.0 ? worst : worst / (static_cast<double>(n) * EPS * norm);
}

// Products split over `threads` row tasks while alive, whatever their size
// (also when an assertion leaves the scope early).
struct ForcedThreads {
  explicit ForcedThreads(std::size_t threads) {
    sorn_ops::application::matrix::force_matmul_threads_for_testing(threads);
  }
  ~ForcedThreads() { sorn_ops::application::matrix::force_matmul_threads_for_testing(std::nullopt); }
  ForcedThreads(const ForcedThreads&) = delete;
  ForcedThreads& operator=(const ForcedThreads&) = delete;
};

bool same_bits(const bk::BunchKaufmanDecomposition& x, const bk::BunchKaufmanDecomposition& y) {
  const std::size_t n = x.n;
  return std::memcmp(x.l.data(), y.l.data(), n * n * sizeof(double)) == 0 &&
         std::memcmp(x.d.data(), y.d.data(), n * n * sizeof(double)) == 0 &&
         std::memcmp(x.perm.data(), y.perm.data(), n * sizeof(std::uint64_t)) == 0 && x.two_by_two == y.two_by_two;
}

// Panels of one step update at once, so they are the step-by-step form bit
// for bit, interchanges included. Wider panels choose the same pivots and
// blocks and factor to the same accuracy.
TEST(BunchKaufmanBlockedTest, PanelsChooseThePivotsOfTheStepByStepForm) {
  for (const BkCase& c : pivot_table()) {
    SCOPED_TRACE(c.name);
    const auto want = bk::bunch_kaufman_decompose_blocked(dense(c.a, c.n), 0);
    ASSERT_TRUE(want);
    EXPECT_LT(bk_residual(*want, c.a), 30.0);
    sorn_ops::test::for_each_isa_path([&](auto) {
      const auto one = bk::bunch_kaufman_decompose_blocked(dense(c.a, c.n), 1);
      ASSERT_TRUE(one);
      EXPECT_TRUE(same_bits(*one, *want));
    });
    {
      // Every trailing product split in row tasks on the executor.
      const ForcedThreads forced(3);
      const auto one = bk::bunch_kaufman_decompose_blocked(dense(c.a, c.n), 1);
      ASSERT_TRUE(one);
      EXPECT_TRUE(same_bits(*one, *want));
    }
    for (const std::size_t panel : {2u, 7u, 32u}) {
      const auto got = bk::bunch_kaufman_decompose_blocked(dense(c.a, c.n), panel);
      ASSERT_TRUE(got) << panel;
      EXPECT_EQ(std::memcmp(got->perm.data(), want->perm.data(), c.n * sizeof(std::uint64_t)), 0) << panel;
      EXPECT_EQ(got->two_by_two, want->two_by_two) << panel;
      EXPECT_LT(bk_residual(*got, c.a), 30.0) << panel;
    }
  }
  // The table's matrices do take every kind of step.
  const auto sines = bk::bunch_kaufman_decompose(dense(indefinite(150), 150));
  ASSERT_TRUE(sines);
  EXPECT_NE(std::count(sines->two_by_two.begin(), sines->two_by_two.end(), true), 0);
}

// Without interchanges (a dominant diagonal; also zero columns, which take
// no step) every panel size adds each entry's terms in the same order.
TEST(BunchKaufmanBlockedTest, WithoutInterchangesEveryPanelSizeGivesTheSameBits) {
  for (const std::size_t n : {1u, 2u, 33u, 130u, 257u}) {
    std::vector<double> a = symmetric_from(n, static_cast<unsigned>(n), 0.0);
    for (std::size_t i = 0; i < n; ++i) a[i * n + i] = (i % 2 == 0 ? 1.0 : -1.0) * (2.0 * static_cast<double>(n));
    for (std::size_t t = 0; t < n; ++t)
      if (t != n / 2) a[(n / 2) * n + t] = a[t * n + n / 2] = 0.0;
    const auto want = bk::bunch_kaufman_decompose_blocked(dense(a, n), 0);
    ASSERT_TRUE(want);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(want->perm[i], i);
    sorn_ops::test::for_each_isa_path([&](auto) {
      for (const std::size_t panel : {std::size_t{1}, std::size_t{5}, std::size_t{32}, n}) {
        const auto got = bk::bunch_kaufman_decompose_blocked(dense(a, n), panel);
        ASSERT_TRUE(got);
        EXPECT_TRUE(same_bits(*got, *want)) << n << " " << panel;
      }
    });
    {
      const ForcedThreads forced(3);
      const auto got = bk::bunch_kaufman_decompose_blocked(dense(a, n), 32);
      ASSERT_TRUE(got);
      EXPECT_TRUE(same_bits(*got, *want)) << n << " on the executor";
    }
    if (n < 128) continue;
    const auto routed = bk::bunch_kaufman_decompose(dense(a, n));
    ASSERT_TRUE(routed);
    EXPECT_TRUE(same_bits(*routed, *want));
  }
}

}  // namespace
