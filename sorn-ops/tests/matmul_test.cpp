// Matrix multiplication: validation, the kernel routes, the row-blocked
// strategies, the front for every output layout, batches and their
// first-error loop.
//
// Operands are built in several layouts over one storage each (row-major,
// column-major, padded rows, negative row strides) and every result is
// compared with a double-precision reference, elementwise within
// 2 * k * u * (|A| * |B|); the dense route is also compared bit for bit with
// the plain ascending-p fused chain.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "jostra/simd/kernel_table.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/matrix/api.hpp"
#include "sorn_ops/application/matrix/dispatch.hpp"
#include "sorn_ops/application/matrix/generic_kernel.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "sorn_test_kit/float_types.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace {

using namespace sorn_ops::application::matrix;

enum class Kind { C, F, Padded, NegRows };

template <class T>
struct Mat {
  std::vector<T> storage;
  sorn::Layout<2> layout;
  std::size_t rows = 0, cols = 0;

  sorn::ArrayView<T, 2> view() const { return {storage.data(), layout, storage.size()}; }
  sorn::ArrayViewMut<T, 2> view_mut(bool shared = false) { return {storage.data(), layout, storage.size(), shared}; }
  T& at(std::size_t i, std::size_t j) {
    return storage[static_cast<std::size_t>(static_cast<std::int64_t>(layout.offset) +
                                            static_cast<std::int64_t>(i) * layout.strides[0] +
                                            static_cast<std::int64_t>(j) * layout.strides[1])];
  }
};

// Padded rows leave 3 unused slots after each row; NegRows stores the rows
// bottom-up. Unused slots hold a sentinel that must survive every product.
template <class T>
Mat<T> make(std::size_t rows, std::size_t cols, Kind kind, T sentinel = T(-777)) {
  Mat<T> x;
  x.rows = rows;
  x.cols = cols;
  const auto r = static_cast<std::int64_t>(rows), c = static_cast<std::int64_t>(cols);
  switch (kind) {
    case Kind::C: x.layout.strides = {c, 1}; x.storage.assign(rows * cols, sentinel); break;
    case Kind::F: x.layout.strides = {1, r}; x.storage.assign(rows * cols, sentinel); break;
    case Kind::Padded: x.layout.strides = {c + 3, 1}; x.storage.assign(rows * (cols + 3), sentinel); break;
    case Kind::NegRows:
      x.layout.strides = {-c, 1};
      x.storage.assign(rows * cols, sentinel);
      x.layout.offset = rows == 0 ? 0 : (rows - 1) * cols;
      break;
  }
  x.layout.shape = {rows, cols};
  return x;
}

template <class T>
Mat<T> random_mat(std::size_t rows, std::size_t cols, Kind kind, std::mt19937& rng) {
  Mat<T> x = make<T>(rows, cols, kind);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) x.at(i, j) = static_cast<T>(dist(rng));
  return x;
}

// Every element within 2 * k * u * (|A| * |B|)[i, j] of the double product.
template <class T>
void expect_product(Mat<T>& a, Mat<T>& b, Mat<T>& c, const Mat<T>* before = nullptr) {
  const double u = std::numeric_limits<T>::epsilon() / 2;
  for (std::size_t i = 0; i < a.rows; ++i)
    for (std::size_t j = 0; j < b.cols; ++j) {
      double exact = before ? static_cast<double>(const_cast<Mat<T>*>(before)->at(i, j)) : 0.0;
      double magnitude = std::abs(exact);
      for (std::size_t p = 0; p < a.cols; ++p) {
        exact += static_cast<double>(a.at(i, p)) * static_cast<double>(b.at(p, j));
        magnitude += std::abs(static_cast<double>(a.at(i, p)) * static_cast<double>(b.at(p, j)));
      }
      ASSERT_LE(std::abs(static_cast<double>(c.at(i, j)) - exact), 2.0 * (a.cols + 1) * u * magnitude)
          << "at (" << i << ", " << j << ")";
    }
}

template <class T>
std::size_t sentinels(const Mat<T>& x) {
  std::size_t count = 0;
  for (T v : x.storage) count += v == T(-777);
  return count;
}

// ---------------------------------------------------------------- routing

TEST(MatmulRoutingTest, LayoutsPickTheKernel) {
  struct Case { Kind a, b, c; MatmulKernel kernel; };
  const Case cases[] = {
      {Kind::C, Kind::F, Kind::C, MatmulKernel::Dot},       {Kind::F, Kind::C, Kind::C, MatmulKernel::Outer},
      {Kind::C, Kind::C, Kind::C, MatmulKernel::General},   {Kind::F, Kind::F, Kind::C, MatmulKernel::General},
      {Kind::C, Kind::F, Kind::F, MatmulKernel::General},   {Kind::Padded, Kind::F, Kind::C, MatmulKernel::General},
      {Kind::F, Kind::C, Kind::Padded, MatmulKernel::General},
  };
  for (const Case& c : cases) {
    auto a = make<float>(5, 4, c.a), b = make<float>(4, 3, c.b), out = make<float>(5, 3, c.c);
    EXPECT_EQ(choose_matmul_kernel<float>(a.view(), b.view(), out.view_mut()), c.kernel);
  }
}

// The cost model at the boundaries it names, with the process inputs given:
// 8 threads, workers awake (stream) or parked (isolated call).
TEST(MatmulCostModelTest, ThreadCountsAtTheNamedBoundaries) {
  const ParallelContext awake{8, true}, parked{8, false}, alone{1, true};
  const auto threads = [](std::size_t m, std::size_t k, std::size_t n, const ParallelContext& c,
                          std::size_t bytes = 4) { return matmul_thread_count(ProductRoute::Gemm, m, k, n, bytes, c); };
  // Clearly tiny: never a worker, awake or not.
  for (const std::size_t n : {1, 2, 8, 16, 32}) {
    EXPECT_EQ(threads(n, n, n, awake), 1u) << n;
    EXPECT_EQ(threads(n, n, n, awake, 8), 1u) << n;
  }
  // 64^3 takes about 2.5 us on one core: less than a hot fork-join.
  EXPECT_EQ(threads(64, 64, 64, awake), 1u);
  // 128^3 (about 20 us) gains on awake workers, not when they must be woken.
  EXPECT_GT(threads(128, 128, 128, awake), 1u);
  EXPECT_EQ(threads(128, 128, 128, parked), 1u);
  // From 256^3 the workers are always used, and all of them.
  for (const std::size_t n : {256, 512, 1024, 4096}) {
    EXPECT_EQ(threads(n, n, n, parked), 8u) << n;
    EXPECT_EQ(threads(n, n, n, awake), 8u) << n;
  }
  // One usable processor: nothing starts, whatever the size.
  EXPECT_EQ(threads(4096, 4096, 4096, alone), 1u);
  // A short k writes C far longer than it multiplies: 2000 x 2 @ 2 x 2000
  // is worth waking every worker.
  EXPECT_EQ(threads(2000, 2, 2000, parked), 8u);
  // The odd shapes use every thread.
  EXPECT_EQ(threads(64, 4096, 64, awake), 8u);
  EXPECT_EQ(threads(4096, 64, 4096, awake), 8u);
  EXPECT_EQ(matmul_thread_count(ProductRoute::Streaming, 1, 4096, 4096, 4, awake), 8u);
  // The fork-join bound: serial time at or below one hot fork-join never
  // considers threads.
  const double rate = route_flops_per_ns(ProductRoute::Gemm, 4);
  EXPECT_FALSE(could_run_parallel(ProductRoute::Gemm, FORK_JOIN_NS * rate, 4));
  EXPECT_TRUE(could_run_parallel(ProductRoute::Gemm, FORK_JOIN_NS * rate * 1.01, 4));
}

// A serial product that packs B pays for the copy: on awake workers whose
// observed join cost lies just below the break-even of the serial product
// with its copy, 128^3 (B packed on one thread) goes parallel, just above it
// stays serial; 64^3 (B read in place) breaks even without a copy.
TEST(MatmulCostModelTest, TheSerialCopyOfBCountsAgainstTheJoin) {
  const auto threads = [](std::size_t n, double join_ns) {
    return matmul_thread_count(ProductRoute::Gemm, n, n, n, 4, ParallelContext{8, true, join_ns});
  };
  const double rate = route_flops_per_ns(ProductRoute::Gemm, 4);
  struct Case {
    std::size_t n;
    double copy_ns;
  };
  const Case cases[] = {{128, 128.0 * 128 * 4 / SERIAL_PACK_BYTES_PER_NS}, {64, 0.0}};
  for (const Case& c : cases) {
    const double serial = 2.0 * c.n * c.n * c.n / rate + GEMM_OUTPUT_ELEMENT_NS * c.n * c.n + c.copy_ns;
    const double even = serial - parallel_compute_ns(ProductRoute::Gemm, c.n, c.n, c.n, 4, 8);
    if (even <= FORK_JOIN_NS * 1.05) continue;  // never parallel on this family at any join
    EXPECT_GT(threads(c.n, even * 0.97), 1u) << c.n;
    EXPECT_EQ(threads(c.n, even * 1.03), 1u) << c.n;
  }
}

// A thread keeps the prices of the last shape it decided; they belong to
// the kernel family they were priced for. 96^3 behind a slow join stays
// serial on the vector families (about 10 us alone) and goes to every
// thread on the portable loops (about 0.9 ms alone): a price kept across
// the switch would give the other family's answer.
TEST(MatmulCostModelTest, KeptPricesFollowTheKernelFamily) {
  const ParallelContext slow_join{8, true, 50'000.0};
  const auto threads = [&] { return matmul_thread_count(ProductRoute::Gemm, 96, 96, 96, 4, slow_join); };
  const bool vector_family = jostra::simd::active_isa() != jostra::simd::Isa::Portable;
  const std::size_t native = threads();
  if (vector_family) {
    EXPECT_EQ(native, 1u);
  }
  jostra::simd::set_isa_cap_for_testing(jostra::simd::Isa::Portable);
  EXPECT_EQ(threads(), 8u);
  jostra::simd::set_isa_cap_for_testing(std::nullopt);
  EXPECT_EQ(threads(), native);
}

// Workers that every product so far left parked: an isolated product pays
// the whole wake-up, the n-th of a stream 1/n of it. A stream of 128^3
// products therefore runs serially for its first few products and then
// wakes the workers once, and keeps them; 64^3 never gains, however long the
// stream.
TEST(MatmulCostModelTest, AStreamOfSerialProductsWakesTheWorkersOnceItPays) {
  EXPECT_EQ(stream_wake_share(0), WAKE_NS);
  EXPECT_EQ(stream_wake_share(1), WAKE_NS);
  EXPECT_EQ(stream_wake_share(9), WAKE_NS / 9);
  const auto in_stream = [](std::size_t n, std::uint64_t products) {
    return matmul_thread_count(ProductRoute::Gemm, n, n, n, 4,
                               ParallelContext{8, false, FORK_JOIN_NS, stream_wake_share(products)});
  };
  const ParallelContext awake{8, true}, parked{8, false};
  EXPECT_EQ(in_stream(128, 1), matmul_thread_count(ProductRoute::Gemm, 128, 128, 128, 4, parked));
  EXPECT_EQ(in_stream(128, 1'000'000), matmul_thread_count(ProductRoute::Gemm, 128, 128, 128, 4, awake));
  std::uint64_t first = 0;
  for (std::uint64_t products = 1; products <= 1000; ++products) {
    const std::size_t threads = in_stream(128, products);
    if (first == 0 && threads > 1) first = products;
    if (first != 0) {
      EXPECT_GT(threads, 1u) << "a stream that went parallel stays parallel: " << products;
    }
  }
  ASSERT_NE(first, 0u);
  // With the AVX-512 kernels one product takes about 20 us: the first few
  // products of a stream cannot pay a 90 us wake-up, a few tens can.
  if (jostra::simd::active_isa() == jostra::simd::Isa::Avx512f) {
    EXPECT_GT(first, 2u);
    EXPECT_LT(first, 30u);
  }
  EXPECT_EQ(in_stream(64, 1'000'000), 1u);
}

// A parallel run marks the workers awake; only a run that found them awake
// and settled feeds its late task starts into the observed join cost: a run
// that woke them, and the one right after it, paid for the wake-up, and
// learning that as a slow join would keep the rest of its stream serial. Only
// a thread's first task tells when it arrived. A settled late run raises the
// estimate, by at most a quarter of the growth bound each.
TEST(MatmulCostModelTest, OnlyRunsOnAwakeWorkersTeachTheJoinCost) {
  using Clock = std::chrono::steady_clock;
  // The steps after a run must follow it within the awake window; a test
  // thread the system holds up for longer tries again.
  const auto quick = [](Clock::time_point since) {
    return Clock::now() - since < std::chrono::nanoseconds(AWAKE_WINDOW_NS / 2);
  };
  struct Seen {
    bool parked_before, awake_after_wake, awake_after_loop, parked_after_serial;
    double before, after_wake, after_first, after_taken_over, after_late;
  };
  std::optional<Seen> seen;
  for (int attempt = 0; attempt < 100 && !seen; ++attempt) {
    Seen s{};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past any earlier run's spin window
    s.parked_before = !current_parallel_context().stream;
    s.before = current_parallel_context().join_ns;
    {
      ParallelRunTimer woke(8);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      woke.task_started();
    }
    Clock::time_point mark = Clock::now();
    const ParallelContext after_wake = current_parallel_context();
    s.awake_after_wake = after_wake.stream, s.after_wake = after_wake.join_ns;
    bool prompt = true;
    // The first run after the wake-up and the last one start their only
    // task late; in the middle one a thread starts at once and takes a
    // second task late, which is not a late arrival.
    for (double* after : {&s.after_first, &s.after_taken_over, &s.after_late}) {
      {
        // From the run's start to its first task: a sanitizer or a busy
        // system can stretch even this to a late arrival; such an attempt
        // is tried again.
        const Clock::time_point opened = Clock::now();
        ParallelRunTimer late(8);
        if (after == &s.after_taken_over) {
          late.task_started();
          prompt = prompt && Clock::now() - opened < std::chrono::nanoseconds(800);
        }
        prompt = prompt && quick(mark);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        late.task_started();
      }
      mark = Clock::now();
      *after = current_parallel_context().join_ns;
    }
    if (!prompt) continue;
    // A serial "run" marks nothing; any loop that used the workers does.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    { ParallelRunTimer serial(1); }
    s.parked_after_serial = !current_parallel_context().stream;
    tavrel::parallel::for_each_index_with(64, [](std::uint64_t) {}, tavrel::parallel::LoopPolicy::Parallel);
    mark = Clock::now();
    s.awake_after_loop = current_parallel_context().stream;
    if (quick(mark)) seen = s;
  }
  // Under a sanitizer on a loaded machine no attempt may be prompt enough to
  // tell a late second task from a late arrival.
  if (!seen) GTEST_SKIP() << "no run's first task followed its start within 800 ns";
  EXPECT_TRUE(seen->parked_before);
  EXPECT_TRUE(seen->awake_after_wake);
  EXPECT_LE(seen->after_wake, seen->before);
  EXPECT_LE(seen->after_first, seen->before);
  // Counted, the late second task would raise the estimate by the whole
  // growth bound's quarter; a first arrival within 800 ns raises it by at
  // most 200 ns.
  EXPECT_LT(seen->after_taken_over, seen->after_first * (1 + (JOIN_SAMPLE_GROWTH - 1) / 6));
  EXPECT_GT(seen->after_late, seen->after_taken_over);
  EXPECT_LE(seen->after_late, seen->after_taken_over * (1 + (JOIN_SAMPLE_GROWTH - 1) / 4));
  EXPECT_TRUE(seen->parked_after_serial);
  EXPECT_EQ(seen->awake_after_loop, tavrel::parallel::worker_count() > 0);
}

TEST(MatmulCostModelTest, BatchPlansAtTheNamedBoundaries) {
  const ParallelContext awake{8, true}, alone{1, true};
  using Mode = BatchPlan::Mode;
  // A few 2x2 products: far below one fork-join.
  EXPECT_EQ(plan_batches(4, 2, 2, 2, 4, awake).mode, Mode::Serial);
  EXPECT_EQ(plan_batches(16, 2, 2, 2, 4, awake).mode, Mode::Serial);
  // Many small products: split the batches over every thread.
  for (const auto& [batches, n] : {std::pair<std::uint64_t, std::size_t>{1024, 16}, {100000, 4}, {8, 256}}) {
    const BatchPlan plan = plan_batches(batches, n, n, n, 4, awake);
    EXPECT_EQ(plan.mode, Mode::ParallelBatches) << batches << " x " << n;
    EXPECT_EQ(plan.threads, 8u) << batches << " x " << n;
  }
  // Two large products: each product on every thread.
  const BatchPlan two = plan_batches(2, 2048, 2048, 2048, 4, awake);
  EXPECT_EQ(two.mode, Mode::ParallelProducts);
  EXPECT_EQ(two.threads, 8u);
  EXPECT_EQ(plan_batches(100000, 4, 4, 4, 4, alone).mode, Mode::Serial);
  // 1024 products of 16^3 take about 130 us on one core, most of it beyond
  // the tiled rate: still worth a join that was observed at 60 us.
  const ParallelContext late{8, true, 60'000.0};
  const BatchPlan stack = plan_batches(1024, 16, 16, 16, 4, late);
  EXPECT_EQ(stack.mode, Mode::ParallelBatches);
  EXPECT_EQ(stack.threads, 8u);
  // A join as long as the whole serial stack keeps it serial.
  EXPECT_EQ(plan_batches(1024, 16, 16, 16, 4, ParallelContext{8, true, 150'000.0}).mode, Mode::Serial);
  // Outer products priced at the tiled rate look like 1000 x 100 ns, not
  // worth waking parked workers; through the dot kernel they take about
  // 4 us each, worth every thread.
  const ParallelContext parked{8, false};
  EXPECT_EQ(plan_batches(1000, 64, 1, 64, 4, parked).mode, Mode::Serial);
  const BatchPlan outer = plan_batches(1000, 64, 1, 64, 4, parked, dot_batch_product_ns(64, 1, 64));
  EXPECT_EQ(outer.mode, Mode::ParallelBatches);
  EXPECT_EQ(outer.threads, 8u);
  EXPECT_EQ(plan_batches(4, 1, 8, 1, 4, awake, dot_batch_product_ns(1, 8, 1)).mode, Mode::Serial);
}

// Every route, serial and parallel, with overwrite and accumulate, against
// the double reference; padding of the operands is never written.
class MatmulRouteTest : public ::testing::TestWithParam<std::tuple<Kind, Kind, Kind, std::size_t>> {};

TEST_P(MatmulRouteTest, MatchesReference) {
  const auto [ka, kb, kc, m] = GetParam();
  std::mt19937 rng(static_cast<unsigned>(m) * 7 + static_cast<unsigned>(ka) * 3 + static_cast<unsigned>(kb));
  for (const std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{37}, std::size_t{80}}) {
    const std::size_t n = 70;
    auto a = random_mat<double>(m, k, ka, rng);
    auto b = random_mat<double>(k, n, kb, rng);
    for (bool accumulate : {false, true}) {
      // The cost model's choice, then every route split over three threads.
      for (const std::size_t threads : {std::size_t{0}, std::size_t{3}}) {
        force_matmul_threads_for_testing(threads == 0 ? std::nullopt : std::optional<std::size_t>(threads));
        auto c = random_mat<double>(m, n, kc, rng);
        const auto before = c;
        const std::size_t pad = sentinels(c);
        ASSERT_TRUE(route_matmul<double>(a.view(), b.view(), c.view_mut(), accumulate));
        force_matmul_threads_for_testing(std::nullopt);
        expect_product(a, b, c, accumulate ? &before : nullptr);
        EXPECT_EQ(sentinels(c), pad);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, MatmulRouteTest,
                         ::testing::Combine(::testing::Values(Kind::C, Kind::F, Kind::NegRows),
                                            ::testing::Values(Kind::C, Kind::F, Kind::Padded),
                                            ::testing::Values(Kind::C, Kind::Padded, Kind::NegRows),
                                            ::testing::Values(std::size_t{1}, std::size_t{33}, std::size_t{130})));

// The dense route reaches tiled_gemm: each element is the ascending-p fused
// chain started from zero, bit for bit, serial or in 32-row tasks.
TEST(MatmulRoutingTest, DenseRouteIsTheFusedChain) {
  std::mt19937 rng(5);
  for (const std::size_t m : {std::size_t{2}, std::size_t{65}, std::size_t{200}}) {
    const std::size_t k = 71, n = 67;
    auto a = random_mat<float>(m, k, Kind::C, rng), b = random_mat<float>(k, n, Kind::C, rng);
    auto c = random_mat<float>(m, n, Kind::C, rng);
    ASSERT_TRUE(route_matmul<float>(a.view(), b.view(), c.view_mut(), false));
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < n; ++j) {
        float acc = 0.0f;
        for (std::size_t p = 0; p < k; ++p) acc = std::fma(a.at(i, p), b.at(p, j), acc);
        ASSERT_EQ(c.at(i, j), acc) << m << " (" << i << ", " << j << ")";
      }
  }
}

// The three instruction-set paths (forced by the test cap), on awkward
// extents, each at one thread (one tiled_gemm call), two row halves on two
// threads, and route_matmul forced to 1, 2, 3 and all threads (each count
// its own split of C) and left to the cost model: every result is the plain
// ascending-p fused chain, bit for bit.
template <class T>
void every_path_every_thread_count() {
  using jostra::simd::Isa;
  using sorn_ops::domain::scalar::Scalar;
  struct Shape { std::size_t m, n, k; };
  const Shape shapes[] = {{0, 5, 3},    {3, 0, 7},     {4, 6, 0},     {1, 17, 33},    {2, 65, 31},   {15, 16, 32},
                          {17, 33, 63}, {64, 64, 64},  {65, 129, 33}, {129, 31, 65},  {128, 300, 17}, {300, 65, 129},
                          {3, 1031, 2}, {1031, 3, 31}, {33, 2, 1031}, {255, 127, 255}, {1, 1031, 65},
                          {128, 128, 128}, {64, 64, 4096}};
  const std::size_t all = std::max(4u, std::thread::hardware_concurrency());
  std::mt19937 rng(21);
  for (const Shape& sh : shapes) {
    auto a = random_mat<T>(sh.m, sh.k, Kind::C, rng), b = random_mat<T>(sh.k, sh.n, Kind::C, rng);
    std::vector<T> want(sh.m * sh.n, T(0));
    for (std::size_t i = 0; i < sh.m; ++i)
      for (std::size_t j = 0; j < sh.n; ++j)
        for (std::size_t p = 0; p < sh.k; ++p) want[i * sh.n + j] = std::fma(a.at(i, p), b.at(p, j), want[i * sh.n + j]);
    const auto same = [&](const std::vector<T>& got) {
      return got.empty() || std::memcmp(got.data(), want.data(), got.size() * sizeof(T)) == 0;
    };
    for (const Isa isa : {Isa::Portable, Isa::Avx2Fma, Isa::Avx512f}) {
      jostra::simd::set_isa_cap_for_testing(isa);
      std::vector<T> one(sh.m * sh.n, T(0)), two(sh.m * sh.n, T(0));
      Scalar<T>::tiled_gemm(a.storage, b.storage, one, sh.m, sh.n, sh.k);
      const std::size_t half = sh.m / 2;
      auto rows = [&](std::size_t i0, std::size_t i1) {
        Scalar<T>::tiled_gemm(std::span<const T>(a.storage).subspan(i0 * sh.k, (i1 - i0) * sh.k), b.storage,
                              std::span<T>(two).subspan(i0 * sh.n, (i1 - i0) * sh.n), i1 - i0, sh.n, sh.k);
      };
      std::thread upper(rows, 0, half);
      rows(half, sh.m);
      upper.join();
      EXPECT_TRUE(same(one) && same(two)) << "isa " << static_cast<int>(isa) << " shape " << sh.m << "x" << sh.n
                                          << "x" << sh.k;
      for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, all}) {
        force_matmul_threads_for_testing(threads == 0 ? std::nullopt : std::optional<std::size_t>(threads));
        auto got = make<T>(sh.m, sh.n, Kind::C, T(7));
        ASSERT_TRUE(route_matmul<T>(a.view(), b.view(), got.view_mut(), false));
        EXPECT_TRUE(same(got.storage)) << "isa " << static_cast<int>(isa) << " shape " << sh.m << "x" << sh.n << "x"
                                       << sh.k << " threads " << threads;
      }
      force_matmul_threads_for_testing(std::nullopt);
    }
    jostra::simd::set_isa_cap_for_testing(std::nullopt);
  }
}

SORN_FLOAT_TYPED_SUITE(MatmulRoutingTypedTest);
TYPED_TEST(MatmulRoutingTypedTest, EveryPathAndThreadCountGivesTheChain) { every_path_every_thread_count<TypeParam>(); }

// The dot route (A's rows and B's columns contiguous): every element of C
// is what the dot product of its row and column gives alone, bit for bit
// (plus C's old value when accumulating), on every instruction set and at
// every thread count: outer products (k = 1), single rows and columns, and
// a B stored by columns.
template <class T>
void dot_route_elements_are_their_dot_products() {
  using jostra::simd::Isa;
  using sorn_ops::domain::scalar::Scalar;
  struct Shape { std::size_t m, k, n; };
  const Shape shapes[] = {{64, 1, 64}, {130, 1, 3}, {1, 1, 257}, {65, 0, 5}, {1, 100, 1}, {131, 37, 1},
                          {67, 33, 7}, {3, 513, 70}};
  const std::size_t all = std::max(4u, std::thread::hardware_concurrency());
  std::mt19937 rng(8);
  for (const Shape& sh : shapes) {
    auto a = random_mat<T>(sh.m, sh.k, Kind::C, rng), b = random_mat<T>(sh.k, sh.n, Kind::F, rng);
    const auto old = random_mat<T>(sh.m, sh.n, Kind::C, rng);
    if (sh.k == 1 && sh.m >= 3 && sh.n >= 3) {
      // Outer products: a negative product that underflows (to -0 before
      // the dot's closing sum), 0 * inf, and an exact -0 product.
      const T tiny = std::numeric_limits<T>::min();
      a.storage[0] = tiny, b.storage[0] = -tiny;
      a.storage[1] = T(0), b.storage[1] = std::numeric_limits<T>::infinity();
      a.storage[2] = -T(0), b.storage[2] = T(1);
    }
    for (const Isa isa : {Isa::Portable, Isa::Avx2Fma, Isa::Avx512f}) {
      jostra::simd::set_isa_cap_for_testing(isa);
      std::vector<T> dots(sh.m * sh.n);
      for (std::size_t i = 0; i < sh.m; ++i)
        for (std::size_t j = 0; j < sh.n; ++j)
          dots[i * sh.n + j] = Scalar<T>::dot_slice(std::span<const T>(a.storage).subspan(i * sh.k, sh.k),
                                                    std::span<const T>(b.storage).subspan(j * sh.k, sh.k));
      for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}, all}) {
        force_matmul_threads_for_testing(threads);
        for (const bool accumulate : {false, true}) {
          auto got = old;
          ASSERT_EQ(choose_matmul_kernel<T>(a.view(), b.view(), got.view_mut()), MatmulKernel::Dot);
          ASSERT_TRUE(route_matmul<T>(a.view(), b.view(), got.view_mut(), accumulate));
          for (std::size_t e = 0; e < sh.m * sh.n; ++e) {
            const T want = accumulate ? dots[e] + old.storage[e] : dots[e];
            ASSERT_EQ(std::memcmp(&got.storage[e], &want, sizeof(T)), 0)
                << "isa " << static_cast<int>(isa) << " " << sh.m << "x" << sh.k << "x" << sh.n << " threads "
                << threads << " accumulate " << accumulate << " element " << e;
          }
        }
      }
      force_matmul_threads_for_testing(std::nullopt);
    }
    jostra::simd::set_isa_cap_for_testing(std::nullopt);
  }
}

SORN_FLOAT_TYPED_SUITE(MatmulDotRouteTypedTest);
TYPED_TEST(MatmulDotRouteTypedTest, ElementsAreTheirDotProducts) { dot_route_elements_are_their_dot_products<TypeParam>(); }

// Exact zeros of A are skipped by the outer kernel and the axpy row loop
// only: 0 * inf gives 0 there and NaN in the dense product and the dot route.
TEST(MatmulRoutingTest, ZeroSkippingOnlyWhereTheRouteSkips) {
  struct Case { std::size_t m; Kind a, b; bool skips; };
  const Case cases[] = {
      {1, Kind::F, Kind::C, true},   // outer kernel, one row
      {1, Kind::C, Kind::C, true},   // general kernel, axpy row loop (m = 1)
      {3, Kind::C, Kind::C, false},  // dense tiled product
      {3, Kind::C, Kind::F, false},  // dot kernel
  };
  for (const Case& c : cases) {
    auto a = make<float>(c.m, 2, c.a), b = make<float>(2, 3, c.b), out = make<float>(c.m, 3, Kind::C);
    for (std::size_t i = 0; i < c.m; ++i) { a.at(i, 0) = -0.0f; a.at(i, 1) = 1.0f; }
    for (std::size_t j = 0; j < 3; ++j) { b.at(0, j) = std::numeric_limits<float>::infinity(); b.at(1, j) = 2.0f; }
    ASSERT_TRUE(route_matmul<float>(a.view(), b.view(), out.view_mut(), false));
    for (std::size_t i = 0; i < c.m; ++i)
      for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_EQ(std::isnan(out.at(i, j)), !c.skips);
        if (c.skips) {
          EXPECT_EQ(out.at(i, j), 2.0f);
        }
      }
  }
}

// One row of C on the outer kernel (B dense) and on the axpy row loop (B
// padded): runs of consecutive non-zero terms of many lengths, separated by
// +0 and -0 against infinite rows of B. Every instruction set, every thread
// count (whole rows and column parts): the fused chain over the non-zero
// terms in ascending p, bit for bit.
template <class T>
void one_row_runs_are_the_chain_over_non_zero_terms() {
  using jostra::simd::Isa;
  const std::size_t runs[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 33};
  std::vector<T> terms;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  for (const std::size_t run : runs) {
    for (std::size_t q = 0; q < run; ++q) terms.push_back(static_cast<T>(dist(rng)));
    terms.push_back(terms.size() % 2 == 0 ? T(0) : T(-0.0));
  }
  const std::size_t k = terms.size(), all = std::max(4u, std::thread::hardware_concurrency());
  // 2300 columns: B beyond half the level-2 cache, where the parts ask for
  // rows ahead of the one they fold.
  for (const std::size_t n : {std::size_t{2}, std::size_t{37}, std::size_t{1031}, std::size_t{2300}}) {
    auto a = make<T>(1, k, Kind::C), dense = random_mat<T>(k, n, Kind::C, rng);
    for (std::size_t p = 0; p < k; ++p) {
      a.at(0, p) = terms[p];
      if (terms[p] == T(0)) {
        for (std::size_t j = 0; j < n; ++j) dense.at(p, j) = std::numeric_limits<T>::infinity();
      }
    }
    auto padded = make<T>(k, n, Kind::Padded);
    for (std::size_t p = 0; p < k; ++p)
      for (std::size_t j = 0; j < n; ++j) padded.at(p, j) = dense.at(p, j);
    std::vector<T> want(n, T(0));
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t p = 0; p < k; ++p)
        if (terms[p] != T(0)) want[j] = std::fma(terms[p], dense.at(p, j), want[j]);
    for (const Isa isa : {Isa::Portable, Isa::Avx2Fma, Isa::Avx512f}) {
      jostra::simd::set_isa_cap_for_testing(isa);
      for (const Mat<T>* b : {&dense, &padded}) {
        ASSERT_EQ(choose_matmul_kernel<T>(a.view(), b->view(), make<T>(1, n, Kind::C).view_mut()),
                  b == &dense ? MatmulKernel::Outer : MatmulKernel::General);
        for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}, all}) {
          force_matmul_threads_for_testing(threads);
          auto got = make<T>(1, n, Kind::C, T(7));
          ASSERT_TRUE(route_matmul<T>(a.view(), b->view(), got.view_mut(), false));
          for (std::size_t j = 0; j < n; ++j) {
            const T g = got.at(0, j);
            ASSERT_TRUE(std::memcmp(&g, &want[j], sizeof(T)) == 0)
                << "isa " << static_cast<int>(isa) << " n " << n << " padded B " << (b == &padded)
                << " threads " << threads << " column " << j << ": " << g << " vs " << want[j];
          }
        }
        force_matmul_threads_for_testing(std::nullopt);
      }
    }
    jostra::simd::set_isa_cap_for_testing(std::nullopt);
  }
}

TYPED_TEST(MatmulRoutingTypedTest, OneRowRunsAreTheChainOverNonZeroTerms) {
  one_row_runs_are_the_chain_over_non_zero_terms<TypeParam>();
}

// ---------------------------------------------------------------- validation

TEST(MatmulValidationTest, ErrorsComeFirstAndWriteNothing) {
  auto a = make<double>(2, 3, Kind::C, 1.0), b = make<double>(3, 4, Kind::C, 1.0);
  auto wrong_c = make<double>(2, 5, Kind::C, 9.0);
  auto r = route_matmul<double>(a.view(), b.view(), wrong_c.view_mut(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Shape mismatch: lhs [2, 3], rhs [3, 4]");
  EXPECT_EQ(wrong_c.storage, std::vector<double>(10, 9.0));

  auto c = make<double>(2, 4, Kind::C, 9.0);
  r = route_matmul<double>(a.view(), b.view(), c.view_mut(true), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "Storage error: matmul output must exclusively own its storage window (interleaved iterator-yielded "
            "sub-views are rejected)");

  Mat<double> aliased = make<double>(2, 4, Kind::C, 9.0);
  aliased.layout.strides = {1, 1};  // (0, 1) and (1, 0) share a slot
  r = route_matmul<double>(a.view(), b.view(), aliased.view_mut(), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Storage error: matmul output layout must be injective (no aliasing)");
  EXPECT_EQ(aliased.storage, std::vector<double>(8, 9.0));

  Mat<double> short_b = make<double>(3, 4, Kind::C, 1.0);
  short_b.storage.resize(11);
  EXPECT_FALSE(route_matmul<double>(a.view(), short_b.view(), c.view_mut(), false));
  EXPECT_EQ(c.storage, std::vector<double>(8, 9.0));
}

TEST(MatmulValidationTest, ZeroOutputClearsOnlyTheMatrix) {
  auto c = make<double>(3, 4, Kind::Padded, -777.0);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 4; ++j) c.at(i, j) = 5.0;
  auto a = make<double>(3, 2, Kind::C), b = make<double>(2, 4, Kind::C);
  const MatmulDims d = *validate_matmul<double>(a.view(), b.view(), c.view_mut());
  zero_output<double>(d, c.view_mut());
  EXPECT_EQ(sentinels(c), 9u);
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(c.at(i, j), 0.0);
}

// ---------------------------------------------------------------- row-blocked kernel

TEST(RowBlockedKernelTest, BlockMustBeAPowerOfTwoUpTo32) {
  auto a = make<float>(2, 2, Kind::C, 1.0f), b = make<float>(2, 2, Kind::C, 1.0f), c = make<float>(2, 2, Kind::C, 0.0f);
  const MatmulDims d = *validate_matmul<float>(a.view(), b.view(), c.view_mut());
  for (const std::size_t block : {std::size_t{0}, std::size_t{3}, std::size_t{48}, std::size_t{64}}) {
    try {
      row_blocked_matmul_with_policy<float>(a.storage.data(), b.storage.data(), c.storage.data(), 1, 0, d, block);
      ADD_FAILURE() << "block " << block << " accepted";
    } catch (const sorn_base::FatalError& e) {
      EXPECT_STREQ(e.what(),
                   "internal error: entered unreachable code: matmul tile policy must return a power-of-two block <= 32");
    }
  }
  for (const std::size_t block : {1, 2, 4, 8, 16, 32}) {
    row_blocked_matmul_with_policy<float>(a.storage.data(), b.storage.data(), c.storage.data(), 0, 2, d, block);
  }
  EXPECT_EQ(c.storage, std::vector<float>(4, 12.0f));  // six calls of += 2
}

// Strategies by C's row stride and m: packed panel (m >= 128, padded rows),
// per-k rows (m < 128), zero-skipping (negative row stride). Every block size
// gives the reference product; only the zero-skipping one turns 0 * inf into 0.
TEST(RowBlockedKernelTest, StrategiesAgreeAndOnlyZeroSkipSkips) {
  struct Case { std::size_t m; Kind c; bool skips; };
  const Case cases[] = {{200, Kind::Padded, false}, {100, Kind::Padded, false}, {70, Kind::NegRows, true}};
  std::mt19937 rng(11);
  for (const Case& cs : cases)
    for (const std::size_t block : {1, 8, 32}) {
      const std::size_t k = 6, n = 19;
      auto a = random_mat<float>(cs.m, k, Kind::C, rng), b = random_mat<float>(k, n, Kind::C, rng);
      auto c = make<float>(cs.m, n, cs.c);
      for (std::size_t i = 0; i < cs.m; ++i)
        for (std::size_t j = 0; j < n; ++j) c.at(i, j) = 0.0f;
      const MatmulDims d = *validate_matmul<float>(a.view(), b.view(), c.view_mut());
      row_blocked_matmul_with_policy<float>(a.storage.data(), b.storage.data(), c.storage.data(), 0, cs.m, d, block);
      expect_product(a, b, c);
      // Row 5: a zero against an infinite row of B.
      a.at(5, 2) = 0.0f;
      for (std::size_t j = 0; j < n; ++j) b.at(2, j) = std::numeric_limits<float>::infinity();
      for (std::size_t i = 0; i < cs.m; ++i)
        for (std::size_t j = 0; j < n; ++j) c.at(i, j) = 0.0f;
      row_blocked_matmul_with_policy<float>(a.storage.data(), b.storage.data(), c.storage.data(), 5, 6, d, block);
      EXPECT_EQ(std::isnan(c.at(5, 0)), !cs.skips) << cs.m << " block " << block;
      EXPECT_EQ(c.at(4, 0), 0.0f);  // rows outside the range are untouched
      EXPECT_EQ(c.at(6, 0), 0.0f);
      EXPECT_EQ(sentinels(c), cs.c == Kind::Padded ? 3 * cs.m : 0);
    }
}

// ---------------------------------------------------------------- front

TEST(MatmulFrontTest, EveryOutputLayoutGetsTheProduct) {
  std::mt19937 rng(3);
  for (const Kind kc : {Kind::C, Kind::F, Kind::Padded, Kind::NegRows})
    for (const std::size_t k : {std::size_t{0}, std::size_t{9}}) {
      auto a = random_mat<float>(7, k, Kind::C, rng), b = random_mat<float>(k, 5, Kind::C, rng);
      auto c = random_mat<float>(7, 5, kc, rng);  // previous contents are not read
      ASSERT_TRUE(matmul_with_tile_policy(a.view(), b.view(), c.view_mut()));
      expect_product(a, b, c);
      for (std::size_t i = 0; i < 7 && k == 0; ++i) EXPECT_FALSE(std::signbit(c.at(i, 0)));
    }
}

TEST(MatmulFrontTest, TransposedProblemReportsSwappedShapes) {
  auto a = make<float>(2, 3, Kind::C), b = make<float>(4, 5, Kind::C), c = make<float>(2, 5, Kind::F);
  auto r = matmul_with_tile_policy(a.view(), b.view(), c.view_mut());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Shape mismatch: lhs [5, 4], rhs [3, 2]");
}

// ---------------------------------------------------------------- batches

struct Stack {
  std::vector<float> storage;
  sorn::Layout<3> layout;
  sorn::ArrayView<float, 3> view() const { return {storage.data(), layout, storage.size()}; }
  sorn::ArrayViewMut<float, 3> view_mut() { return {storage.data(), layout, storage.size(), false}; }
};

Stack stack(std::uint64_t batches, std::uint64_t rows, std::uint64_t cols, std::mt19937& rng) {
  Stack s;
  s.layout.shape = {batches, rows, cols};
  s.layout.strides = {static_cast<std::int64_t>(rows * cols), static_cast<std::int64_t>(cols), 1};
  std::uniform_int_distribution<int> dist(-4, 4);  // small integers: every product is exact
  s.storage.resize(batches * rows * cols);
  for (float& v : s.storage) v = static_cast<float>(dist(rng));
  return s;
}

TEST(BatchedMatmulTest, BroadcastsBatchExtentsOfOne) {
  std::mt19937 rng(9);
  struct Case { std::uint64_t ba, bb, bc; };
  for (const Case cs : {Case{1, 5, 5}, Case{5, 1, 5}, Case{1, 1, 4}, Case{3, 3, 3}, Case{1, 1, 1}, Case{0, 0, 0}}) {
    auto a = stack(cs.ba, 3, 4, rng), b = stack(cs.bb, 4, 2, rng);
    Stack c;
    c.layout.shape = {cs.bc, 3, 2};
    c.layout.strides = {6, 2, 1};
    c.storage.assign(cs.bc * 6, 99.0f);
    ASSERT_TRUE(batched_matmul(a.view(), b.view(), c.view_mut()));
    for (std::uint64_t t = 0; t < cs.bc; ++t)
      for (std::uint64_t i = 0; i < 3; ++i)
        for (std::uint64_t j = 0; j < 2; ++j) {
          float want = 0.0f;
          const std::uint64_t ta = cs.ba == 1 ? 0 : t, tb = cs.bb == 1 ? 0 : t;
          for (std::uint64_t p = 0; p < 4; ++p) want += a.storage[ta * 12 + i * 4 + p] * b.storage[tb * 8 + p * 2 + j];
          EXPECT_EQ(c.storage[t * 6 + i * 2 + j], want);
        }
  }
}

TEST(BatchedMatmulTest, BatchExtentsNeitherEqualNorOne) {
  std::mt19937 rng(1);
  struct Case { std::uint64_t ba, bb, bc; const char* text; };
  const Case cases[] = {{2, 3, 3, "Shape mismatch: lhs [2, 3, 4], rhs [3, 4, 2]"},
                        {0, 1, 1, "Shape mismatch: lhs [0, 3, 4], rhs [1, 4, 2]"}};
  for (const Case& cs : cases) {
    auto a = stack(cs.ba, 3, 4, rng), b = stack(cs.bb, 4, 2, rng);
    Stack c;
    c.layout.shape = {cs.bc, 3, 2};
    c.layout.strides = {6, 2, 1};
    c.storage.assign(cs.bc * 6, 99.0f);
    auto r = batched_matmul(a.view(), b.view(), c.view_mut());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), cs.text);
  }
}

// Below 1024 batches the loop runs in order on the caller: the first failing
// batch's error is returned and no later batch runs.
TEST(BatchedMatmulTest, FirstErrorStopsLaterBatchesInOrder) {
  std::vector<int> ran(10, 0);
  auto r = run_batches_until_first_error(10, 1, [&](std::uint64_t b) -> sorn::Result<void> {
    ++ran[b];
    if (b >= 3) return sorn::domain::error::fail(sorn::SornError::invalid_input("batch " + std::to_string(b)));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), sorn::SornError::invalid_input("batch 3").display());
  EXPECT_EQ(ran, (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
}

// From 1024 batches the loop runs on the workers: some failing batch's error
// is returned, every batch runs at most once, and once a failure is recorded
// the batches that have not started are skipped.
TEST(BatchedMatmulTest, FirstErrorAcrossWorkers) {
  constexpr std::uint64_t kBatches = 20000;
  std::vector<std::atomic<int>> ran(kBatches);
  std::atomic<std::uint64_t> failures{0};
  auto r = run_batches_until_first_error(kBatches, std::max(2u, std::thread::hardware_concurrency()), [&](std::uint64_t b) -> sorn::Result<void> {
    ran[b].fetch_add(1);
    if (b % 1000 == 7) {
      failures.fetch_add(1);
      return sorn::domain::error::fail(sorn::SornError::invalid_input(std::to_string(b)));
    }
    return {};
  });
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  std::uint64_t executed = 0;
  for (auto& x : ran) {
    EXPECT_LE(x.load(), 1);
    executed += static_cast<std::uint64_t>(x.load());
  }
  bool matches_a_failure = false;
  for (std::uint64_t b = 7; b < kBatches; b += 1000)
    matches_a_failure = matches_a_failure || text == sorn::SornError::invalid_input(std::to_string(b)).display();
  EXPECT_TRUE(matches_a_failure) << text;
  EXPECT_GE(failures.load(), 1u);
  EXPECT_LT(executed, kBatches);  // the stop flag skipped the rest of some chunk
}

TEST(BatchedMatmulTest, ManyBatchesInParallelMatchSerial) {
  std::mt19937 rng(4);
  auto a = stack(1100, 5, 3, rng), b = stack(1, 3, 6, rng);
  Stack c;
  c.layout.shape = {1100, 5, 6};
  c.layout.strides = {30, 6, 1};
  c.storage.assign(1100 * 30, 99.0f);
  ASSERT_TRUE(batched_matmul(a.view(), b.view(), c.view_mut()));
  for (std::uint64_t t = 0; t < 1100; t += 37)
    for (std::uint64_t i = 0; i < 5; ++i)
      for (std::uint64_t j = 0; j < 6; ++j) {
        float want = 0.0f;
        for (std::uint64_t p = 0; p < 3; ++p) want += a.storage[t * 15 + i * 3 + p] * b.storage[p * 6 + j];
        ASSERT_EQ(c.storage[t * 30 + i * 6 + j], want);
      }
}

// Every batch of a stack, whatever route the stack takes (broadcast operands,
// extents of 1 that make a matrix also column-major, empty k, enough batches
// to run on the workers), holds exactly the bits of that batch multiplied
// alone through the two-dimensional front.
TEST(BatchedMatmulTest, EveryBatchIsBitForBitItsOwnProduct) {
  struct Case { std::uint64_t ba, bb, bc, m, k, n; };
  const Case cases[] = {{1030, 1030, 1030, 16, 16, 16}, {1, 1100, 1100, 3, 9, 40}, {5, 1, 5, 33, 70, 17},
                        {4, 4, 4, 2, 1, 7},              {4, 4, 4, 1, 5, 5},        {4, 4, 4, 5, 5, 1},
                        {3, 3, 3, 7, 0, 3},              {2, 2, 2, 64, 64, 64},     {3, 1, 3, 20, 300, 90}};
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  const auto random_stack = [&](std::uint64_t batches, std::uint64_t rows, std::uint64_t cols) {
    Stack s = stack(batches, rows, cols, rng);
    for (float& v : s.storage) v = dist(rng);
    return s;
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(testing::Message() << cs.bc << " x " << cs.m << " x " << cs.k << " x " << cs.n);
    const Stack a = random_stack(cs.ba, cs.m, cs.k), b = random_stack(cs.bb, cs.k, cs.n);
    Stack c;
    c.layout.shape = {cs.bc, cs.m, cs.n};
    c.layout.strides = {static_cast<std::int64_t>(cs.m * cs.n), static_cast<std::int64_t>(cs.n), 1};
    c.storage.assign(cs.bc * cs.m * cs.n, std::numeric_limits<float>::quiet_NaN());
    ASSERT_TRUE(batched_matmul(a.view(), b.view(), c.view_mut()));
    std::vector<float> want(cs.m * cs.n);
    for (std::uint64_t t = 0; t < cs.bc; ++t) {
      const auto matrix = [](const Stack& s, std::uint64_t batch) {
        sorn::Layout<2> l;
        l.shape = {s.layout.shape[1], s.layout.shape[2]};
        l.strides = {s.layout.strides[1], 1};
        const std::size_t len = l.shape[0] * l.shape[1];
        return sorn::ArrayView<float, 2>{s.storage.data() + (s.layout.shape[0] == 1 ? 0 : batch) * len, l, len};
      };
      sorn::Layout<2> cl;
      cl.shape = {cs.m, cs.n};
      cl.strides = {static_cast<std::int64_t>(cs.n), 1};
      std::fill(want.begin(), want.end(), 5.0f);
      ASSERT_TRUE(matmul_with_tile_policy(matrix(a, t), matrix(b, t), {want.data(), cl, want.size(), false}));
      ASSERT_EQ(std::memcmp(want.data(), c.storage.data() + t * want.size(), want.size() * sizeof(float)), 0)
          << "batch " << t;
    }
  }
}

}  // namespace
