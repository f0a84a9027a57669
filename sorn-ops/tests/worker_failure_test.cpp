// A failure on one executor worker in the middle of a schedule whose parts
// wait for each other: LU's look-ahead items and the shared packed pieces of
// the blocked Cholesky update. This binary replaces operator new so that,
// when armed, every allocation on an executor worker is refused; a worker
// then fails at the first item or piece that needs memory. The others must
// not wait for what it will never finish: the call returns, with the loop's
// fatal error, or with the right factors when the caller happened to do all
// the work itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "linalg_support.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/cholesky/cholesky.hpp"
#include "sorn_ops/application/linalg/lu/decompose.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "tavrel/executor/schedule/runtime/scheduler.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace {

std::atomic<bool> refuse_on_workers{false};
std::atomic<std::size_t> refused{0};

void* allocate(std::size_t size) {
  if (refuse_on_workers.load(std::memory_order_relaxed) &&
      tavrel::executor::schedule::runtime::current_worker_id().has_value()) {
    refused.fetch_add(1, std::memory_order_relaxed);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate_nothrow(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

namespace lu = sorn_ops::application::linalg::lu;
namespace cholesky = sorn_ops::application::linalg::cholesky;
namespace matrix = sorn_ops::application::matrix;
using linalg_support::random_uniform_matrix;
using linalg_support::view_of;

constexpr const char* LOOP_FAILED = "tavrel global executor: for_each_index_with: SpawnFailed(Panicked)";

// Runs `call` with worker allocations refused and returns the fatal error's
// message, or nothing when the call succeeded. A call still running after a
// minute waits for a part that will never come: the process ends there,
// since a thread stuck in a wait cannot be joined.
template <class F>
std::optional<std::string> refusing_worker_allocations(F&& call) {
  auto outcome = std::async(std::launch::async, [&]() -> std::optional<std::string> {
    refuse_on_workers.store(true, std::memory_order_relaxed);
    struct Disarm {
      ~Disarm() { refuse_on_workers.store(false, std::memory_order_relaxed); }
    } disarm;
    try {
      call();
    } catch (const sorn_base::FatalError& e) {
      return e.message();
    }
    return std::nullopt;
  });
  if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    std::fprintf(stderr, "a failed worker left the other participants waiting\n");
    std::fflush(stderr);
    std::_Exit(1);
  }
  return outcome.get();
}

std::vector<std::uint64_t> bits_of(const double* p, std::size_t count) {
  std::vector<std::uint64_t> out(count);
  std::memcpy(out.data(), p, count * sizeof(double));
  return out;
}

TEST(WorkerFailureTest, LookaheadLuReturnsWhenAWorkersItemFails) {
  const std::size_t workers = tavrel::parallel::worker_count();
  if (workers == 0) GTEST_SKIP() << "no executor workers on this machine";
  const std::size_t n = 640;
  const std::vector<double> a = random_uniform_matrix(n, n, 11);
  const auto reference = lu::lu_factor_blocked(view_of(a, n, n), 0);
  ASSERT_TRUE(reference.has_value());
  const auto& want = std::get<lu::LuDecomposition>(*reference);
  refused.store(0);
  // Narrow panels: hundreds of items, so the workers take many of them.
  for (const std::size_t panel : {8u, 16u, 64u}) {
    SCOPED_TRACE("panel " + std::to_string(panel));
    std::optional<sorn::Result<lu::Factorization>> got;
    const auto error =
        refusing_worker_allocations([&] { got = lu::lu_factor_lookahead(view_of(a, n, n), panel, workers + 1); });
    if (error) {
      EXPECT_EQ(*error, LOOP_FAILED);
      continue;
    }
    ASSERT_TRUE(got && got->has_value());
    const auto& have = std::get<lu::LuDecomposition>(**got);
    EXPECT_EQ(have.perm, want.perm);
    EXPECT_EQ(bits_of(have.factors.data(), n * n), bits_of(want.factors.data(), n * n));
  }
  EXPECT_GT(refused.load(), 0u) << "no worker ever took an item";
  // Nothing is left behind: the same call succeeds with the same factors.
  const auto again = lu::lu_factor_lookahead(view_of(a, n, n), 16, workers + 1);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(bits_of(std::get<lu::LuDecomposition>(*again).factors.data(), n * n), bits_of(want.factors.data(), n * n));
}

TEST(WorkerFailureTest, BlockedCholeskyReturnsWhenAWorkersPieceFails) {
  if (tavrel::parallel::worker_count() == 0) GTEST_SKIP() << "no executor workers on this machine";
  const std::size_t n = 800;
  const std::vector<double> a = random_uniform_matrix(n, n, 5);
  // (A + Aᵀ) / 2 + n I: symmetric, and positive definite because each
  // diagonal entry outweighs the rest of its row.
  std::vector<double> spd(n * n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      spd[i * n + j] = (a[i * n + j] + a[j * n + i]) / 2.0 + (i == j ? static_cast<double>(n) : 0.0);
  struct Unforce {
    ~Unforce() { matrix::force_matmul_threads_for_testing(std::nullopt); }
  } unforce;
  // The reference on the caller alone: a worker that made ready rows here
  // would keep its scratch for them and need no memory in the rounds below.
  // The bits are those of any split.
  matrix::force_matmul_threads_for_testing(1);
  const auto reference = cholesky::cholesky_decompose(view_of(spd, n, n));
  ASSERT_TRUE(reference);
  matrix::force_matmul_threads_for_testing(3);
  const std::vector<std::uint64_t> want = bits_of(reference->l.data(), n * n);
  refused.store(0);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::optional<decltype(cholesky::cholesky_decompose(view_of(spd, n, n)))> got;
    const auto error = refusing_worker_allocations([&] { got = cholesky::cholesky_decompose(view_of(spd, n, n)); });
    if (error) {
      EXPECT_EQ(*error, LOOP_FAILED);
      continue;
    }
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(bits_of((*got)->l.data(), n * n), want);
  }
  EXPECT_GT(refused.load(), 0u) << "no worker ever copied a piece";
  const auto again = cholesky::cholesky_decompose(view_of(spd, n, n));
  ASSERT_TRUE(again);
  EXPECT_EQ(bits_of(again->l.data(), n * n), want);
}

}  // namespace
