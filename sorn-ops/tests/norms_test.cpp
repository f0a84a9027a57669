// Matrix norms: order parsing, the accumulators on the portable path and on
// whatever kernel family the processor offers, strided and reversed layouts
// reduced lane by lane, and NaN kept by the max order on every path.
#include "linalg_support.hpp"
#include "sorn_ops/application/linalg/norms/norms.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "jostra/simd/kernel_table.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "tavrel/executor/schedule/runtime/scope.hpp"

using linalg_support::RESIDUAL_BOUND;

namespace {

using sorn::ArrayView;
using sorn::Layout;
using namespace sorn_ops::application::linalg::norms;
using jostra::simd::Isa;

constexpr double NAN_VALUE = std::numeric_limits<double>::quiet_NaN();

// Runs the test body once per kernel family this processor can be capped to.
class NormsTest : public ::testing::TestWithParam<Isa> {
 protected:
  void SetUp() override { jostra::simd::set_isa_cap_for_testing(GetParam()); }
  void TearDown() override { jostra::simd::set_isa_cap_for_testing(std::nullopt); }
};

std::vector<double> values(std::size_t n) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(static_cast<double>(i) * 1.7) * static_cast<double>(i % 5 + 1);
  return x;
}

TEST(NormOrderTest, ParsesExactlyTheAcceptedTexts) {
  for (const char* t : {"fro", "2", "l2"}) EXPECT_EQ(parse_norm_order(t), NormOrder::Frobenius) << t;
  for (const char* t : {"1", "l1"}) EXPECT_EQ(parse_norm_order(t), NormOrder::L1) << t;
  for (const char* t : {"inf", "max"}) EXPECT_EQ(parse_norm_order(t), NormOrder::Max) << t;
  for (const char* t : {"F", "Fro", "L1", "INF", "", "nuc", "fro "}) EXPECT_FALSE(parse_norm_order(t)) << t;
}

TEST_P(NormsTest, AccumulatorsAgreeWithPlainLoops) {
  for (std::size_t n : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 100}) {
    const std::vector<double> x = values(n);
    double sum = 0.0, max = 0.0;
    for (double v : x) sum += std::fabs(v), max = std::fmax(max, std::fabs(v));
    EXPECT_NEAR(NormL1::accumulate_slice(x), sum, 1e-13 * (sum + 1.0)) << n;
    EXPECT_EQ(NormMax::accumulate_slice(x), max) << n;
  }
  const std::vector<double> signed_zeros(5, -0.0);
  EXPECT_FALSE(std::signbit(NormL1::accumulate_slice(signed_zeros)));
  EXPECT_FALSE(std::signbit(NormMax::accumulate_slice(signed_zeros)));
}

TEST_P(NormsTest, MaxKeepsNanWherePlacedInAnyLane) {
  for (std::size_t n : {1, 2, 8, 9, 16, 17, 20, 32, 33, 64}) {
    for (std::size_t at = 0; at < n; ++at) {
      std::vector<double> x(n, 1.0);
      x[0] = 9.0;
      x[at] = NAN_VALUE;
      EXPECT_TRUE(std::isnan(NormMax::accumulate_slice(x))) << n << " at " << at;
      EXPECT_TRUE(std::isnan(NormL1::accumulate_slice(x))) << n << " at " << at;
    }
  }
}

TEST_P(NormsTest, StridedAndReversedLayoutsMatchTheDenseResult) {
  const std::size_t rows = 5, cols = 9;
  const std::vector<double> x = values(rows * cols);
  const ArrayView<double, 2> dense(x.data(), Layout<2>{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0}, x.size());
  // Rows reversed (lanes run at stride +1 from a moving start), columns
  // reversed (lanes at stride -1), and every second element of a wider buffer.
  std::vector<double> wide(2 * rows * cols);
  for (std::size_t k = 0; k < x.size(); ++k) wide[2 * k] = x[k];
  const std::int64_t c = static_cast<std::int64_t>(cols);
  const ArrayView<double, 2> views[] = {
      ArrayView<double, 2>(x.data(), Layout<2>{{rows, cols}, {-c, 1}, (rows - 1) * cols}, x.size()),
      ArrayView<double, 2>(x.data(), Layout<2>{{rows, cols}, {c, -1}, cols - 1}, x.size()),
      ArrayView<double, 2>(wide.data(), Layout<2>{{rows, cols}, {2 * c, 2}, 0}, wide.size()),
  };
  for (NormOrder order : {NormOrder::Frobenius, NormOrder::L1, NormOrder::Max}) {
    const double want = *matrix_norm(dense, order);
    for (const auto& v : views) {
      const auto got = matrix_norm(v, order);
      ASSERT_TRUE(got);
      EXPECT_NEAR(*got, want, 1e-13 * want);
    }
  }
  std::vector<double> with_nan = wide;
  with_nan[2 * 17] = NAN_VALUE;
  const ArrayView<double, 2> strided_nan(with_nan.data(), Layout<2>{{rows, cols}, {2 * c, 2}, 0}, with_nan.size());
  for (NormOrder order : {NormOrder::Frobenius, NormOrder::L1, NormOrder::Max})
    EXPECT_TRUE(std::isnan(*matrix_norm(strided_nan, order)));
}

// A run of at least 2^17 entries sums its squares in chunks of 2^15, one
// dot product each, added in chunk order whether the chunks run on the
// executor or on the caller alone (inside a running loop, where nothing is
// split); the result stays within rounding of the exact sum. 256 x 600 is
// split or not as the workers are awake or parked, 1024 x 1024 is split
// whenever the process has a second processor.
TEST_P(NormsTest, LargeRunsSumSquaresInFixedChunks) {
  for (const auto& [rows, cols] : {std::pair<std::size_t, std::size_t>{256, 600}, {1024, 1024}}) {
    const std::size_t chunk = 1u << 15;
    const std::vector<double> x = values(rows * cols);
    double want = 0.0;
    long double exact = 0.0L;
    for (std::size_t c = 0; c * chunk < x.size(); ++c) {
      const std::span<const double> run(x.data() + c * chunk, std::min(chunk, x.size() - c * chunk));
      const double part = sorn_ops::domain::scalar::Scalar<double>::dot_slice(run, run);
      want = c == 0 ? part : want + part;
    }
    for (double v : x) exact += static_cast<long double>(v) * v;
    const ArrayView<double, 2> v(x.data(), Layout<2>{{rows, cols}, {static_cast<std::int64_t>(cols), 1}, 0}, x.size());
    for (int call = 0; call < 3; ++call) {  // the first after a pause, the next ones in a stream
      EXPECT_EQ(*matrix_norm(v, NormOrder::Frobenius), std::sqrt(want)) << rows << "x" << cols << " call " << call;
    }
    {
      const auto region = tavrel::executor::schedule::runtime::IndexedRegionGuard::enter();
      EXPECT_EQ(*matrix_norm(v, NormOrder::Frobenius), std::sqrt(want)) << rows << "x" << cols << " on the caller";
    }
    // Thread counts that split the chunks unevenly, and more threads than
    // chunks: whoever claims a chunk, each is summed once and in its place.
    for (std::size_t threads : {2u, 3u, 7u, 8u, 40u}) {
      sorn_ops::application::matrix::force_matmul_threads_for_testing(threads);
      EXPECT_EQ(*matrix_norm(v, NormOrder::Frobenius), std::sqrt(want)) << rows << "x" << cols << " on " << threads;
    }
    sorn_ops::application::matrix::force_matmul_threads_for_testing(std::nullopt);
    const double got = std::sqrt(want);
    EXPECT_LT(std::fabs(got - std::sqrt(static_cast<double>(exact))) / got,
              RESIDUAL_BOUND * std::numeric_limits<double>::epsilon());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // let the workers park
  }
}

INSTANTIATE_TEST_SUITE_P(Families, NormsTest, ::testing::Values(Isa::Portable, Isa::Avx2Fma, Isa::Avx512f));

TEST(MatrixNormTest, EmptyMatricesAreZeroAndBadLayoutsAreErrors) {
  const std::vector<double> storage(4, 3.0);
  for (const auto& shape : {std::array<std::uint64_t, 2>{0, 0}, {0, 4}, {4, 0}}) {
    const ArrayView<double, 2> v(storage.data(), Layout<2>{shape, {0, 0}, 0}, storage.size());
    for (NormOrder order : {NormOrder::Frobenius, NormOrder::L1, NormOrder::Max}) EXPECT_EQ(*matrix_norm(v, order), 0.0);
  }
  const ArrayView<double, 2> past(storage.data(), Layout<2>{{2, 2}, {2, 1}, 1}, storage.size());
  const auto got = matrix_norm(past, NormOrder::L1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), past.validate().error().display());
}

}  // namespace
