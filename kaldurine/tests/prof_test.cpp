// The sampling profiler and leak detector, reached from C++ only: the first
// allocation of a thread is sampled, equal draws give equal distances, every
// live block has a record under the leak detector and freeing it removes the
// record, identical call stacks share one interned entry, and hooks see the
// allocations and frees.
#include "kaldurine/prof/sampler.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kaldurine/local/local_alloc.hpp"

namespace {

using kaldurine::local::ThreadAllocator;
namespace prof = kaldurine::prof;

TEST(ProfilerTest, FrameHashFollowsTheByteRecurrence) {
  const std::uint64_t frames[2] = {0x1122334455667788ull, 0x42};
  // h = mix(n), then h = h * 109 ^ byte over the little-endian bytes.
  auto mix = [](std::uint64_t x) {
    std::uint64_t y = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    y ^= y >> 27;
    y *= 0x94d049bb133111ebull;
    return (y ^ (y >> 31)) * 0x9e3779b97f4a7c15ull;
  };
  std::uint64_t h = mix(2);
  const auto* bytes = reinterpret_cast<const unsigned char*>(frames);
  for (int i = 0; i < 16; ++i) h = (h * 109) ^ bytes[i];
  EXPECT_EQ(prof::hash_frames(frames, 2), h);
  EXPECT_NE(prof::hash_frames(frames, 1), prof::hash_frames(frames, 2));
}

// Profiling first: the first allocation of each thread is sampled, since its
// countdown starts at 0.
TEST(ProfilerTest, SamplingRecordsTheFirstAllocationOfEachThread) {
  prof::enable_profiling(1 << 30);  // then practically never again
  EXPECT_TRUE(prof::PROFILING_OR_HOOKS_ACTIVE.load());
  std::vector<void*> firsts(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      firsts[t] = ThreadAllocator::allocate(100 + t, 16);
      void* second = ThreadAllocator::allocate(100, 16);
      EXPECT_FALSE(prof::sample_of(second).has_value());
      ThreadAllocator::free(second, 100, 16);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 3; ++t) {
    auto sample = prof::sample_of(firsts[t]);
    ASSERT_TRUE(sample.has_value()) << t;
    EXPECT_EQ(sample->size, 100u + t);
    auto stack = prof::interned_stack(sample->stack_id);
    ASSERT_TRUE(stack.has_value());
    EXPECT_FALSE(stack->first.empty());
    EXPECT_LE(stack->first.size(), 32u);
  }
  for (int t = 0; t < 3; ++t) ThreadAllocator::free(firsts[t], 100 + t, 16);
  for (int t = 0; t < 3; ++t) EXPECT_FALSE(prof::sample_of(firsts[t]).has_value());
}

void* allocate_here(std::size_t size) { return ThreadAllocator::allocate(size, 64); }

TEST(ProfilerTest, LeakDetectorRecordsEveryLiveBlockAndSharesStacks) {
  prof::enable_leak_detector();
  const std::uint64_t before = prof::live_sample_count();
  std::vector<void*> blocks;
  for (int i = 0; i < 2; ++i) blocks.push_back(allocate_here(256));  // one call site
  void* huge = ThreadAllocator::allocate(3 << 20, 64);
  EXPECT_EQ(prof::live_sample_count(), before + 3);
  auto a = prof::sample_of(blocks[0]);
  auto b = prof::sample_of(blocks[1]);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->stack_id, b->stack_id) << "one interned stack for one call stack";
  EXPECT_EQ(prof::interned_stack(a->stack_id)->second, 2u);
  ASSERT_TRUE(prof::sample_of(huge).has_value());
  EXPECT_EQ(prof::sample_of(huge)->size, 3u << 20);
  ThreadAllocator::free(blocks[0], 256, 64);
  EXPECT_EQ(prof::interned_stack(a->stack_id)->second, 1u);
  ThreadAllocator::free(blocks[1], 256, 64);
  EXPECT_FALSE(prof::interned_stack(a->stack_id).has_value()) << "the last free drops the interned stack";
  ThreadAllocator::free(huge, 3 << 20, 64);
  EXPECT_EQ(prof::live_sample_count(), before);
  // The freed index is reused by the next new stack of that shard or stays
  // free: either way a fresh allocation is recorded again.
  void* again = allocate_here(256);
  EXPECT_TRUE(prof::sample_of(again).has_value());
  ThreadAllocator::free(again, 256, 64);
}

std::atomic<int> HOOK_ALLOCS{0};
std::atomic<int> HOOK_FREES{0};
std::atomic<std::uint64_t> HOOK_FREE_SIZE{0};

TEST(ProfilerTest, HooksSeeAllocationsAndFreesWithUsableSizes) {
  prof::set_hooks([](void*, std::uint64_t) { HOOK_ALLOCS.fetch_add(1); },
                  [](void*, std::uint64_t size) {
                    HOOK_FREES.fetch_add(1);
                    HOOK_FREE_SIZE.store(size);
                  });
  void* block = ThreadAllocator::allocate(100, 16);
  EXPECT_EQ(HOOK_ALLOCS.load(), 1);
  ThreadAllocator::free(block, 100, 16);
  EXPECT_EQ(HOOK_FREES.load(), 1);
  EXPECT_EQ(HOOK_FREE_SIZE.load(), 112u) << "the usable size is the block size";
  prof::set_hooks(nullptr, nullptr);
}

}  // namespace
