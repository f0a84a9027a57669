// Tests of the C-heap thread allocator front: alignment over a table of
// requests, cross-thread frees, the untouched per-thread slot and the report
// written before the abort on an impossible request.
#include "kaldurine/local/local_alloc.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using kaldurine::local::CACHED_SLOT_PTR;
using kaldurine::local::ThreadAllocator;

struct Request {
  std::size_t size;
  std::size_t align;
};

TEST(ThreadAllocatorTest, BlocksHaveTheRequestedAlignmentAndSize) {
  const Request cases[] = {{0, 8}, {1, 1}, {8, 8}, {100, 16}, {4096, 64}, {16384, 128}, {1 << 20, 4096}};
  for (const Request& c : cases) {
    void* block = ThreadAllocator::allocate(c.size, c.align);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.align, 0u) << "size " << c.size << " align " << c.align;
    std::memset(block, 0xAB, c.size);  // the whole block is writable
    ThreadAllocator::free(block, c.size, c.align);
  }
}

TEST(ThreadAllocatorTest, EveryPowerOfTwoAlignmentIsHonoured) {
  for (std::size_t align = 1; align <= (std::size_t{1} << 16); align *= 2) {
    for (std::size_t size : {std::size_t{1}, align / 2 + 1, align, 3 * align + 5}) {
      auto* block = static_cast<unsigned char*>(ThreadAllocator::allocate(size, align));
      ASSERT_NE(block, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % align, 0u) << "size " << size << " align " << align;
      block[0] = 1;
      block[size - 1] = 2;
      ThreadAllocator::free(block, size, align);
    }
  }
}

TEST(ThreadAllocatorTest, ThreadsExchangeBlocksWithoutPerThreadState) {
  // Each thread allocates blocks for its right neighbour to check and free,
  // and never gets a slot of its own.
  constexpr int kThreads = 4;
  constexpr int kBlocks = 200;
  std::vector<std::vector<unsigned char*>> made(kThreads);
  std::array<bool, kThreads> slot_null{};  // one byte per thread: written concurrently
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &made, &slot_null] {
      for (int i = 0; i < kBlocks; ++i) {
        std::size_t size = 8 + 24 * static_cast<std::size_t>(i);
        auto* block = static_cast<unsigned char*>(ThreadAllocator::allocate(size, 8));
        std::memset(block, t + 1, size);
        made[t].push_back(block);
      }
      slot_null[t] = CACHED_SLOT_PTR == nullptr;
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &made] {
      const int owner = (t + 1) % kThreads;
      for (int i = 0; i < kBlocks; ++i) {
        std::size_t size = 8 + 24 * static_cast<std::size_t>(i);
        unsigned char* block = made[owner][i];
        EXPECT_EQ(block[0], owner + 1);
        EXPECT_EQ(block[size - 1], owner + 1);
        ThreadAllocator::free(block, size, 8);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(slot_null[t]) << "thread " << t;
}

TEST(ThreadAllocatorTest, AnotherThreadMayFreeABlock) {
  unsigned char* block = nullptr;
  std::thread other([&block] {
    block = static_cast<unsigned char*>(ThreadAllocator::allocate(256, 64));
    std::memset(block, 7, 256);
  });
  other.join();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 7);
  EXPECT_EQ(block[255], 7);
  ThreadAllocator::free(block, 256, 64);
}

TEST(ThreadAllocatorTest, SlotStaysNullAndMaintenanceIsHarmless) {
  void* block = ThreadAllocator::allocate(64, 8);
  EXPECT_EQ(CACHED_SLOT_PTR, nullptr);
  ThreadAllocator allocator;
  allocator.run_periodic_defragmentation();
  ThreadAllocator::free(block, 64, 8);
  EXPECT_EQ(CACHED_SLOT_PTR, nullptr);
}

TEST(ThreadAllocatorDeathTest, ImpossibleRequestReportsAndAborts) {
  const std::size_t huge = SIZE_MAX - 4095;
  EXPECT_DEATH(ThreadAllocator::allocate(huge, 8), "^memory allocation of " + std::to_string(huge) + " bytes failed\n$");
}

TEST(ThreadAllocatorDeathTest, HeapRefusalReportsTheRequestedSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator reports an oversized request itself";
#else
  // Within the size limit but far beyond any heap: the C heap refuses it.
  const std::size_t size = static_cast<std::size_t>(PTRDIFF_MAX) - 64;
  EXPECT_DEATH(ThreadAllocator::allocate(size, 64), "^memory allocation of " + std::to_string(size) + " bytes failed\n$");
#endif
}

}  // namespace
