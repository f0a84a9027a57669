// Cholesky factorization, solve and inverse on views of any layout: the
// factor of a strided or reversed view equals that of its dense copy, the
// solve reads a strided right-hand side, a NaN pivot is refused, and the
// errors come in the order the checks run, with their texts.
#include "linalg_support.hpp"
#include "sorn_ops/application/linalg/cholesky/cholesky.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "isa_paths.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

using linalg_support::RESIDUAL_BOUND;

namespace {

using sorn::ArrayView;
using sorn::Layout;
using namespace sorn_ops::application::linalg::cholesky;

// A well-conditioned SPD matrix, row-major.
std::vector<double> spd(std::size_t n) {
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      a[i * n + j] = (i == j ? 2.0 * static_cast<double>(n) : 0.0) + 1.0 / (1.0 + static_cast<double>(i + j));
  return a;
}

ArrayView<double, 2> dense(const std::vector<double>& a, std::size_t n) {
  return ArrayView<double, 2>(a.data(), Layout<2>{{n, n}, {static_cast<std::int64_t>(n), 1}, 0}, a.size());
}

TEST(CholeskyTest, StridedAndReversedViewsFactorLikeTheirDenseCopy) {
  const std::size_t n = 7;
  const std::vector<double> a = spd(n);
  const auto want = cholesky_decompose(dense(a, n));
  ASSERT_TRUE(want);
  // Column-major storage of the same (symmetric) matrix.
  std::vector<double> fortran(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) fortran[j * n + i] = a[i * n + j];
  const ArrayView<double, 2> f(fortran.data(), Layout<2>{{n, n}, {1, static_cast<std::int64_t>(n)}, 0}, n * n);
  // Every second element of a wider buffer, rows reversed twice (negative strides).
  std::vector<double> wide(2 * n * n, std::numeric_limits<double>::quiet_NaN());
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) wide[2 * ((n - 1 - i) * n + (n - 1 - j))] = a[i * n + j];
  const ArrayView<double, 2> r(wide.data(),
                               Layout<2>{{n, n}, {-2 * static_cast<std::int64_t>(n), -2}, 2 * (n * n - 1)},
                               wide.size());
  for (const auto& view : {f, r}) {
    const auto got = cholesky_decompose(view);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->n, n);
    for (std::size_t k = 0; k < n * n; ++k) EXPECT_EQ(got->l.data()[k], want->l.data()[k]) << k;
  }
}

TEST(CholeskyTest, SolveReadsAStridedRightHandSideAndChecksItsLength) {
  const std::vector<double> a{4.0, 2.0, 2.0, 3.0};
  const auto f = cholesky_decompose(dense(a, 2));
  ASSERT_TRUE(f);
  // b = [2, 1] at stride 3 with an offset.
  const std::vector<double> storage{9.0, 2.0, 9.0, 9.0, 1.0};
  const auto x = f->solve(ArrayView<double, 1>(storage.data(), Layout<1>{{2}, {3}, 1}, storage.size()));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->data()[0], 0.5);
  EXPECT_EQ(x->data()[1], 0.0);
  const auto bad = f->solve(ArrayView<double, 1>(storage.data(), Layout<1>{{3}, {1}, 0}, storage.size()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Shape mismatch: lhs [3], rhs [2]");
  // A view reaching past its storage reports the access error.
  const auto outside = f->solve(ArrayView<double, 1>(storage.data(), Layout<1>{{2}, {4}, 1}, storage.size()));
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "Storage error: physical offset 5 exceeds backing slice length 5");
}

TEST(CholeskyTest, InverseTimesMatrixIsTheIdentity) {
  const std::size_t n = 9;
  const std::vector<double> a = spd(n);
  const auto f = cholesky_decompose(dense(a, n));
  ASSERT_TRUE(f);
  const auto inv = f->inverse();
  ASSERT_TRUE(inv);
  const double eps = std::numeric_limits<double>::epsilon();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < n; ++k) s += a[i * n + k] * inv->data()[k * n + j];
      EXPECT_LT(std::fabs(s - (i == j ? 1.0 : 0.0)) / (n * eps * 3.0), RESIDUAL_BOUND) << i << "," << j;
    }
  }
}

// Results the substitutions cannot keep in range: a solve whose forward
// pass overflows (b2 - l21 y1 = 2.2e308) while x is in range is solved
// again with b scaled, and a solution or inverse that is itself out of
// range is an error, not infinities or NaNs.
TEST(CholeskyTest, ResultsNearTheTopOfTheRangeAreSolvedScaledOrRefused) {
  const std::vector<double> a{1.0, 0.5, 0.5, 4.25};
  const auto f = cholesky_decompose(dense(a, 2));
  ASSERT_TRUE(f);
  const std::vector<double> b{-1e308, 1.7e308};
  const auto x = f->solve(ArrayView<double, 1>(b.data(), Layout<1>{{2}, {1}, 0}, 2));
  ASSERT_TRUE(x);
  // A⁻¹ = [[1.0625, -0.125], [-0.125, 0.25]].
  EXPECT_NEAR(x->data()[0] / -1.275e308, 1.0, 4 * std::numeric_limits<double>::epsilon());
  EXPECT_NEAR(x->data()[1] / 0.55e308, 1.0, 4 * std::numeric_limits<double>::epsilon());

  const std::vector<double> tiny{1e-300};
  const auto g = cholesky_decompose(dense(tiny, 1));
  ASSERT_TRUE(g);
  const std::vector<double> big{1e10};
  const auto out = g->solve(ArrayView<double, 1>(big.data(), Layout<1>{{1}, {1}, 0}, 1));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "Arithmetic overflow in layout calculations: solution entry exceeds the scalar range");
  const std::vector<double> sub{1e-309};
  const auto h = cholesky_decompose(dense(sub, 1));
  ASSERT_TRUE(h);
  const auto inv = h->inverse();
  ASSERT_FALSE(inv);
  EXPECT_EQ(inv.error().display(), "Arithmetic overflow in layout calculations: inverse entry exceeds the scalar range");
}

struct ErrorCase {
  std::vector<double> values;
  std::size_t rows, cols;
  const char* text;
};

TEST(CholeskyTest, ErrorsInOrderWithTheirTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const ErrorCase cases[] = {
      {{1, 2, 3, 4, 5, nan}, 2, 3, "Shape mismatch: lhs [2, 3], rhs [2, 2]"},
      {{-1.0, nan, 0.0, 1.0}, 2, 2, "Storage error: Cholesky input contains a non-finite value"},
      {{1.0, 0.0, 2.0, 1.0}, 2, 2, "Storage error: Cholesky pivot 1 is non-positive: matrix is not positive-definite"},
      // The multiplier 1e300 / 1e-150 overflows; the last pivot is NaN.
      {{1e-300, 0, 1e300, 0, 1, 0, 1e300, 0, 1},
       3,
       3,
       "Storage error: Cholesky pivot 2 is non-positive: matrix is not positive-definite"},
  };
  for (const auto& c : cases) {
    const ArrayView<double, 2> v(c.values.data(), Layout<2>{{c.rows, c.cols}, {static_cast<std::int64_t>(c.cols), 1}, 0},
                                 c.values.size());
    const auto got = cholesky_decompose(v);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().display(), c.text);
  }
}

// ---- blocked forms ----------------------------------------------------------------

// A random SPD matrix with entries of mixed signs and magnitudes, so that
// every summation order rounds differently.
std::vector<double> random_spd(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> g(n * n), a(n * n, 0.0);
  for (double& x : g) x = u(rng);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) {
      double s = i == j ? static_cast<double>(n) : 0.0;
      for (std::size_t k = 0; k < n; ++k) s += g[i * n + k] * g[j * n + k];
      a[i * n + j] = a[j * n + i] = s;
    }
  return a;
}

// The chain order written out: l_ij = (a_ij, then fma(-l_ik, l_jk, .) for k
// ascending) / l_jj, the diagonal's chain under a square root.
std::vector<double> chain_factor(const std::vector<double>& a, std::size_t n) {
  std::vector<double> l(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j)
    for (std::size_t i = j; i < n; ++i) {
      double s = a[i * n + j];
      for (std::size_t k = 0; k < j; ++k) s = std::fma(-l[i * n + k], l[j * n + k], s);
      l[i * n + j] = i == j ? std::sqrt(s) : s / l[j * n + j];
    }
  return l;
}

// L Lᵀ X = I in the chain order: Y by fma chains over k ascending, X by
// chains over k descending, each followed by its division.
std::vector<double> chain_inverse(const std::vector<double>& l, std::size_t n) {
  std::vector<double> y(n * n, 0.0), x(n * n, 0.0);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t i = 0; i < n; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (std::size_t k = 0; k < i; ++k) s = std::fma(-l[i * n + k], y[k * n + c], s);
      y[i * n + c] = s / l[i * n + i];
    }
    for (std::size_t i = n; i-- > 0;) {
      double s = y[i * n + c];
      for (std::size_t k = n; k-- > i + 1;) s = std::fma(-l[k * n + i], x[k * n + c], s);
      x[i * n + c] = s / l[i * n + i];
    }
  }
  return x;
}

bool same_bits(const double* got, const std::vector<double>& want) {
  return std::memcmp(got, want.data(), want.size() * sizeof(double)) == 0;
}

// The recursive factor and the panelled inverse, for every leaf and panel
// size and on every kernel path, are the chain order bit for bit (orders
// large enough that the products run on the executor, split by rows; at
// 400 the gathers of -L are split too). The default route factors on the
// caller alone below an order between 333 and 400 and splits from there;
// forced onto 3 threads, both sides give the same bits.
TEST(CholeskyBlockedTest, FactorAndInverseAreTheChainOrderForEveryBlockSize) {
  for (const std::size_t n : {1u, 2u, 31u, 97u, 160u, 333u, 400u}) {
    const std::vector<double> a = random_spd(n, 7 + static_cast<unsigned>(n));
    const std::vector<double> want = chain_factor(a, n);
    const std::vector<double> want_inv = chain_inverse(want, n);
    sorn_ops::test::for_each_isa_path([&](auto) {
      for (const std::size_t block : {std::size_t{1}, std::size_t{5}, std::size_t{24}, n}) {
        const auto f = cholesky_decompose_blocked(dense(a, n), block);
        ASSERT_TRUE(f);
        EXPECT_TRUE(same_bits(f->l.data(), want)) << "n " << n << " block " << block;
        const auto inv = f->inverse_blocked(block);
        ASSERT_TRUE(inv);
        EXPECT_TRUE(same_bits(inv->data(), want_inv)) << "n " << n << " block " << block;
      }
      if (n >= CHAIN_FROM) {  // the default route takes the chain order from here on
        const auto f = cholesky_decompose(dense(a, n));
        ASSERT_TRUE(f);
        EXPECT_TRUE(same_bits(f->l.data(), want));
        const auto inv = f->inverse();
        ASSERT_TRUE(inv);
        EXPECT_TRUE(same_bits(inv->data(), want_inv));
      }
    });
    // Every product, and the gathers around it, split on the executor (the
    // switch is reset however the scope is left).
    sorn_ops::application::matrix::force_matmul_threads_for_testing(3);
    struct Unforce {
      ~Unforce() { sorn_ops::application::matrix::force_matmul_threads_for_testing(std::nullopt); }
    } unforce;
    const auto f = cholesky_decompose_blocked(dense(a, n), 5);
    ASSERT_TRUE(f);
    const auto inv = f->inverse_blocked(5);
    EXPECT_TRUE(same_bits(f->l.data(), want)) << "n " << n << " on the executor";
    ASSERT_TRUE(inv);
    EXPECT_TRUE(same_bits(inv->data(), want_inv)) << "n " << n << " on the executor";
    if (n >= CHAIN_FROM) {
      const auto route = cholesky_decompose(dense(a, n));
      ASSERT_TRUE(route);
      EXPECT_TRUE(same_bits(route->l.data(), want)) << "n " << n << " default route, forced threads";
    }
  }
}

// Updates deeper than one k block of the tile kernels (the top one here
// takes 400 steps) keep every chain whole across the blocks, on every
// kernel path and whether the packed tiles run on the caller alone or on 3
// threads; the copy that keeps the lower triangle still finds a NaN above
// the diagonal when its rows are checked in parallel blocks.
TEST(CholeskyBlockedTest, DeepUpdatesAndSplitCopiesKeepTheChainOrder) {
  const std::size_t n = 800;
  std::vector<double> a = random_spd(n, 5);
  const std::vector<double> want = chain_factor(a, n);
  struct Unforce {
    ~Unforce() { sorn_ops::application::matrix::force_matmul_threads_for_testing(std::nullopt); }
  } unforce;
  sorn_ops::test::for_each_isa_path([&](auto) {
    for (const std::size_t threads : {1u, 3u}) {
      sorn_ops::application::matrix::force_matmul_threads_for_testing(threads);
      const auto f = cholesky_decompose(dense(a, n));
      ASSERT_TRUE(f);
      EXPECT_TRUE(same_bits(f->l.data(), want)) << "threads " << threads;
    }
  });
  a[3 * n + 700] = std::numeric_limits<double>::quiet_NaN();
  const auto bad = cholesky_decompose(dense(a, n));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "Storage error: Cholesky input contains a non-finite value");
}

// The first failing pivot is the same row for the row-by-row and every
// blocked form, also when it lies deep inside a trailing block.
TEST(CholeskyBlockedTest, FirstFailingPivotIsTheSameInEveryForm) {
  const std::size_t n = 300;
  for (const std::size_t bad : {0u, 1u, 150u, 151u, 299u}) {
    std::vector<double> a = random_spd(n, 3);
    a[bad * n + bad] = -1.0;
    const std::string want = "Storage error: Cholesky pivot " + std::to_string(bad) +
                             " is non-positive: matrix is not positive-definite";
    for (const std::size_t block : {std::size_t{0}, std::size_t{1}, std::size_t{24}, n}) {
      const auto got = cholesky_decompose_blocked(dense(a, n), block);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), want) << "block " << block;
    }
  }
}

// The solve's two passes written out. Below the order where the factor is
// the chain order: forward by the dot kernel over row prefixes, backward
// down the columns of L, each term a rounded product then a rounded
// difference for j ascending. From there on: forward in blocks of 256 rows,
// y_i = (b_i - t_0 - t_1 - ...) / l_ii with t_K the dot kernel's product
// over block K's columns; backward with each x_i's terms fma(-l_ki, x_k, .)
// for k descending. At 600 the blocks' products are split over the
// executor; 1 or 3 threads give the same bits.
TEST(CholeskyTest, SolveIsTheTwoPassesInTheirOrder) {
  using Dot = sorn_ops::domain::scalar::Scalar<double>;
  constexpr std::size_t BLOCK = 256;
  struct Unforce {
    ~Unforce() { sorn_ops::application::matrix::force_matmul_threads_for_testing(std::nullopt); }
  } unforce;
  for (const std::size_t n : {1u, 4u, 5u, 159u, 333u, 600u}) {
    const std::vector<double> a = random_spd(n, 11 + static_cast<unsigned>(n));
    std::mt19937_64 rng(n);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> b(n);
    for (double& v : b) v = u(rng);
    sorn_ops::test::for_each_isa_path([&](auto) {
      const auto f = cholesky_decompose(dense(a, n));
      ASSERT_TRUE(f);
      const double* l = f->l.data();
      const auto dot = [&](std::size_t i, std::size_t k0, std::size_t k1, const std::vector<double>& x) {
        return Dot::dot_slice(std::span<const double>(l + i * n + k0, k1 - k0),
                              std::span<const double>(x.data() + k0, k1 - k0));
      };
      std::vector<double> want = b;
      for (std::size_t i = 0; i < n; ++i) {
        if (n < CHAIN_FROM) {
          want[i] = (want[i] - dot(i, 0, i, want)) / l[i * n + i];
          continue;
        }
        double s = want[i];
        for (std::size_t k0 = 0; k0 < i; k0 += BLOCK) s = s - dot(i, k0, std::min(i, k0 + BLOCK), want);
        want[i] = s / l[i * n + i];
      }
      for (std::size_t i = n; i-- > 0;) {
        double h = want[i];
        if (n < CHAIN_FROM) {
          for (std::size_t j = i + 1; j < n; ++j) h = h - want[j] * l[j * n + i];
        } else {
          for (std::size_t k = n; k-- > i + 1;) h = std::fma(-l[k * n + i], want[k], h);
        }
        want[i] = h / l[i * n + i];
      }
      for (const std::size_t threads : {1u, 3u}) {
        sorn_ops::application::matrix::force_matmul_threads_for_testing(threads);
        std::vector<double> got = b;
        f->solve_in_place(got);
        EXPECT_EQ(std::memcmp(got.data(), want.data(), n * sizeof(double)), 0) << n << " threads " << threads;
      }
      sorn_ops::application::matrix::force_matmul_threads_for_testing(std::nullopt);
    });
  }
}

}  // namespace
