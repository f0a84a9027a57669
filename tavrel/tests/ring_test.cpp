// Tests of the bounded injection ring: capacity and bound from the request,
// FIFO order, refusal when full, and every value delivered once under many
// producers and consumers.
#include "tavrel/utils/queue/ring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tavrel::utils::queue {
namespace {

TEST(LockFreeQueueTest, CapacityAndBoundFromTheRequest) {
  struct Case {
    std::uint64_t requested, capacity, bound;
  } cases[] = {{0, 2, 1}, {1, 2, 1}, {2, 2, 2}, {3, 4, 3}, {64, 64, 64}, {100, 128, 100}};
  for (const Case& c : cases) {
    LockFreeQueue<std::uint64_t> ring(c.requested);
    EXPECT_EQ(ring.capacity(), c.capacity);
    EXPECT_EQ(ring.bound(), c.bound);
    std::uint64_t accepted = 0;
    while (ring.try_push(accepted) && accepted < 1000) ++accepted;
    EXPECT_EQ(accepted, c.bound) << "requested " << c.requested;
    for (std::uint64_t i = 0; i < accepted; ++i) EXPECT_EQ(ring.try_pop(), i);
    EXPECT_FALSE(ring.try_pop());
    // Freed slots are reused on the next lap.
    EXPECT_TRUE(ring.try_push(7));
    EXPECT_EQ(ring.try_pop(), 7u);
  }
}

class LockFreeQueueStressTest : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(LockFreeQueueStressTest, EveryValueOnce) {
  const auto [producers, consumers] = GetParam();
  constexpr std::uint64_t kPerProducer = 20000;
  const std::uint64_t total = kPerProducer * producers;
  LockFreeQueue<std::uint64_t> ring(64);
  std::vector<std::atomic<int>> seen(total);
  std::atomic<std::uint64_t> taken{0};
  std::vector<std::thread> threads;
  // Bounded: a lost value would otherwise keep the consumers waiting forever,
  // and a ring that never frees a slot the producers.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p, deadline] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        while (!ring.try_push(p * kPerProducer + i)) {
          if (std::chrono::steady_clock::now() > deadline) return;
          std::this_thread::yield();
        }
      }
    });
  }
  for (int c = 0; c < consumers; ++c) {
    threads.emplace_back([&, deadline] {
      while (taken.load() < total && std::chrono::steady_clock::now() < deadline) {
        if (auto v = ring.try_pop()) {
          seen[*v].fetch_add(1);
          taken.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::uint64_t v = 0; v < total; ++v) ASSERT_EQ(seen[v].load(), 1) << v;
}

INSTANTIATE_TEST_SUITE_P(Threads, LockFreeQueueStressTest,
                         ::testing::Values(std::pair{1, 1}, std::pair{2, 2}, std::pair{4, 2}, std::pair{2, 4}));

}  // namespace
}  // namespace tavrel::utils::queue
