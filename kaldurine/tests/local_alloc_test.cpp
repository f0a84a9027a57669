// Tests of the thread allocator: blocks from the thread's own pages, local
// and remote frees, reclaim, page retirement, the huge fallback and its free,
// thread exit with live blocks, and the checks that abort.
#include "kaldurine/local/local_alloc.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kaldurine/arena/segment/pool.hpp"
#include "kaldurine/core/types/segment.hpp"

namespace {

using kaldurine::core::types::bin_of;
using kaldurine::core::types::BLOCKS_PER_PAGE;
using kaldurine::core::types::kQueueFreePages;
using kaldurine::core::types::kQueueFull;
using kaldurine::core::types::Page;
using kaldurine::core::types::page_index_of;
using kaldurine::core::types::segment_of;
using kaldurine::core::types::SegmentHeader;
using kaldurine::local::ALLOCATOR_SLOT;
using kaldurine::local::CACHED_SLOT_PTR;
using kaldurine::local::ThreadAllocator;

Page* page_of(void* block) { return &segment_of(block)->pages[page_index_of(block)]; }

// Runs `body` on a fresh thread, so that each test starts from an allocator
// without history.
template <class F>
void on_fresh_thread(F body) {
  std::thread thread(body);
  thread.join();
}

TEST(ThreadAllocatorTest, BlocksHaveTheRequestedAlignmentAndSize) {
  struct Request {
    std::size_t size, align;
  };
  const Request cases[] = {{0, 8},        {1, 1},          {8, 8},           {100, 16},        {4096, 64},
                           {16384, 16},   {16384, 128},    {16385, 16},      {1 << 20, 4096},  {3 << 20, 1 << 21},
                           {7680, 16},    {520, 64},       {1, 32768},       {20 << 20, 64}};
  for (const Request& c : cases) {
    void* block = ThreadAllocator::allocate(c.size, c.align);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.align, 0u) << "size " << c.size << " align " << c.align;
    std::memset(block, 0xAB, c.size);
    ThreadAllocator::free(block, c.size, c.align);
  }
}

TEST(ThreadAllocatorTest, SmallBlocksComeFromTheThreadsOwnPages) {
  on_fresh_thread([] {
    EXPECT_EQ(CACHED_SLOT_PTR, nullptr);
    void* block = ThreadAllocator::allocate(100, 16);
    ASSERT_EQ(CACHED_SLOT_PTR, &ALLOCATOR_SLOT);
    SegmentHeader* segment = segment_of(block);
    EXPECT_EQ(segment->owner.load(), &ALLOCATOR_SLOT.allocator);
    EXPECT_EQ(segment->active, 1);
    Page* page = page_of(block);
    EXPECT_EQ(page->block_size, 112u);
    EXPECT_EQ(page->used, 1u);
    EXPECT_NE(segment->live_mask & (1u << page->page_index), 0u);
    // The next allocation of the bin is carved right after it.
    void* second = ThreadAllocator::allocate(112, 16);
    EXPECT_EQ(static_cast<char*>(second) - static_cast<char*>(block), 112);
    ThreadAllocator::free(second, 112, 16);
    ThreadAllocator::free(block, 100, 16);
    // Active segment: the page keeps its place and its live bit at used 0.
    EXPECT_EQ(page->used, 0u);
    EXPECT_EQ(ALLOCATOR_SLOT.allocator.bins[page->bin], page);
    EXPECT_NE(segment->live_mask & (1u << page->page_index), 0u);
    // Freed blocks are handed out again before the page carves further.
    void* again = ThreadAllocator::allocate(112, 16);
    EXPECT_TRUE(again == block || again == second);
    ThreadAllocator::free(again, 112, 16);
  });
}

TEST(ThreadAllocatorTest, AFullPageMovesToTheFullListAndBack) {
  on_fresh_thread([] {
    const std::uint8_t bin = bin_of(16384, 16);
    std::vector<void*> blocks;
    for (int i = 0; i < BLOCKS_PER_PAGE[bin] + 1; ++i) blocks.push_back(ThreadAllocator::allocate(16384, 16));
    Page* first = page_of(blocks[0]);
    EXPECT_EQ(first->used, BLOCKS_PER_PAGE[bin]);
    EXPECT_EQ(first->queue, kQueueFull);
    EXPECT_NE(page_of(blocks.back()), first);
    Page* current = ALLOCATOR_SLOT.allocator.bins[bin];
    EXPECT_EQ(current, page_of(blocks.back()));
    ThreadAllocator::free(blocks[0], 16384, 16);
    // Back on the bin list, right behind the current page, which keeps its place.
    EXPECT_EQ(first->queue, kaldurine::core::types::kQueueBin);
    EXPECT_EQ(ALLOCATOR_SLOT.allocator.bins[bin], current);
    EXPECT_EQ(current->next, first);
    // The refill reaches it once the current page runs dry.
    std::vector<void*> more;
    while (page_of(more.empty() ? blocks.back() : more.back()) != first) {
      more.push_back(ThreadAllocator::allocate(16384, 16));
    }
    for (void* block : more) ThreadAllocator::free(block, 16384, 16);
    for (std::size_t i = 1; i < blocks.size(); ++i) ThreadAllocator::free(blocks[i], 16384, 16);
  });
}

TEST(ThreadAllocatorTest, RemoteFreesWaitOnTheStackUntilTheOwnerReclaims) {
  on_fresh_thread([] {
    const std::uint8_t bin = bin_of(4096, 16);
    const int per_page = BLOCKS_PER_PAGE[bin];
    std::vector<void*> blocks;
    for (int i = 0; i < per_page; ++i) blocks.push_back(ThreadAllocator::allocate(4096, 16));
    Page* page = page_of(blocks[0]);
    ASSERT_EQ(page->used, static_cast<std::uint32_t>(per_page));
    std::thread other([&] {
      for (int i = 0; i < 5; ++i) ThreadAllocator::free(blocks[i], 4096, 16);
      EXPECT_EQ(CACHED_SLOT_PTR, nullptr);  // a thread that only frees has no allocator
    });
    other.join();
    // Invisible to the owner's lists, still counted as used.
    EXPECT_EQ(page->used, static_cast<std::uint32_t>(per_page));
    EXPECT_EQ(page->free_a, 0u);
    EXPECT_EQ(page->free_b, 0u);
    EXPECT_EQ(page->thread_free.load() >> 48, 5u);
    // The next allocation of the bin takes the whole stack back at once.
    void* again = ThreadAllocator::allocate(4096, 16);
    EXPECT_EQ(page_of(again), page);
    EXPECT_EQ(page->thread_free.load(), 0u);
    EXPECT_EQ(page->used, static_cast<std::uint32_t>(per_page - 4));
    blocks.erase(blocks.begin(), blocks.begin() + 5);
    blocks.push_back(again);
    for (void* block : blocks) ThreadAllocator::free(block, 4096, 16);
  });
}

TEST(ThreadAllocatorTest, SmallRequestServedByTheHugePathIsFreedAsHuge) {
  on_fresh_thread([] {
    void* warm = ThreadAllocator::allocate(64, 64);
    ThreadAllocator& allocator = ALLOCATOR_SLOT.allocator;
    allocator.busy = 1;  // as inside a refill: the small path must not be re-entered
    void* block = ThreadAllocator::allocate(64, 64);
    allocator.busy = 0;
    SegmentHeader* header = segment_of(block);
    EXPECT_NE(header->huge_length, 0u) << "served by a mapping of its own";
    EXPECT_EQ(page_of(block)->block_size, 0u);
    std::memset(block, 1, 64);
    const std::uint64_t pooled = kaldurine::arena::WRAPPER_BACKEND_POOLS.huge.nodes[header->node % 16].total_count.load();
    ThreadAllocator::free(block, 64, 64);  // the small size must not make it a page block
    EXPECT_EQ(kaldurine::arena::WRAPPER_BACKEND_POOLS.huge.nodes[header->node % 16].total_count.load(), pooled + 1);
    ThreadAllocator::free(warm, 64, 64);
  });
}

// A pthread key created after the allocator's own runs its destructor after
// the allocator was torn down on the same thread.
pthread_key_t LATE_KEY;
std::atomic<int> LATE_CHECKS{0};

void late_destructor(void*) {
  EXPECT_EQ(CACHED_SLOT_PTR, nullptr);
  void* small = ThreadAllocator::allocate(48, 16);
  EXPECT_NE(segment_of(small)->huge_length, 0u) << "a torn-down thread gets mappings of its own";
  std::memset(small, 3, 48);
  ThreadAllocator::free(small, 48, 16);
  LATE_CHECKS.fetch_add(1);
}

TEST(ThreadAllocatorTest, AllocationAfterTeardownTakesTheHugePath) {
  on_fresh_thread([] { ThreadAllocator::free(ThreadAllocator::allocate(48, 16), 48, 16); });  // allocator key exists
  ASSERT_EQ(pthread_key_create(&LATE_KEY, late_destructor), 0);
  on_fresh_thread([] {
    void* block = ThreadAllocator::allocate(48, 16);
    pthread_setspecific(LATE_KEY, block);
    ThreadAllocator::free(block, 48, 16);
  });
  EXPECT_EQ(LATE_CHECKS.load(), 1);
  pthread_key_delete(LATE_KEY);
}

TEST(ThreadAllocatorTest, ExitedThreadsLeaveLiveBlocksForOthersToFree) {
  constexpr int kThreads = 4;
  constexpr int kBlocks = 300;
  std::vector<std::vector<unsigned char*>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &made] {
      for (int i = 0; i < kBlocks; ++i) {
        const std::size_t size = 8 + 56 * static_cast<std::size_t>(i);
        auto* block = static_cast<unsigned char*>(ThreadAllocator::allocate(size, 8));
        std::memset(block, t + 1, size);
        made[t].push_back(block);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  // Every owner has exited; its segments wait on the abandoned pool.
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &made] {
      const int owner = (t + 1) % kThreads;
      for (int i = 0; i < kBlocks; ++i) {
        const std::size_t size = 8 + 56 * static_cast<std::size_t>(i);
        unsigned char* block = made[owner][i];
        ASSERT_EQ(block[0], owner + 1);
        ASSERT_EQ(block[size - 1], owner + 1);
        ThreadAllocator::free(block, size, 8);
      }
      // Allocating now may adopt one of those segments.
      void* fresh = ThreadAllocator::allocate(64, 8);
      ThreadAllocator::free(fresh, 64, 8);
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(ThreadAllocatorTest, DefragmentationReleasesAnEmptySegmentBeyondThree) {
  on_fresh_thread([] {
    ThreadAllocator& allocator = ALLOCATOR_SLOT.allocator;
    // Five segments' worth of 16 KiB blocks: 4 per page, 31 pages each.
    std::vector<void*> blocks;
    while (allocator.segment_count < 5) blocks.push_back(ThreadAllocator::allocate(16384, 16));
    SegmentHeader* first = segment_of(blocks[0]);
    std::vector<void*> keep;
    for (void* block : blocks) {
      if (segment_of(block) == first) {
        ThreadAllocator::free(block, 16384, 16);
      } else {
        keep.push_back(block);
      }
    }
    const std::uint64_t before = allocator.segment_count;
    allocator.busy = 1;
    allocator.run_periodic_defragmentation();
    allocator.busy = 0;
    EXPECT_EQ(allocator.segment_count, before - 1);
    EXPECT_EQ(first->owner.load(), nullptr);
    for (void* block : keep) ThreadAllocator::free(block, 16384, 16);
  });
}

TEST(ThreadAllocatorTest, RetiredPageMovesToTheFreePageList) {
  on_fresh_thread([] {
    ThreadAllocator& allocator = ALLOCATOR_SLOT.allocator;
    std::vector<void*> blocks;
    while (allocator.segment_count < 2) blocks.push_back(ThreadAllocator::allocate(8192, 16));
    // The first segment is no longer active; empty two of its pages.
    SegmentHeader* first = segment_of(blocks[0]);
    ASSERT_EQ(first->active, 0);
    Page* page = page_of(blocks[0]);
    std::vector<void*> rest;
    for (void* block : blocks) {
      if (page_of(block) == page) {
        ThreadAllocator::free(block, 8192, 16);
      } else {
        rest.push_back(block);
      }
    }
    EXPECT_EQ(page->used, 0u);
    EXPECT_EQ(page->queue, kQueueFreePages);
    EXPECT_EQ(first->live_mask & (1u << page->page_index), 0u);
    // A request of another bin reformats that page.
    void* other = ThreadAllocator::allocate(48, 16);
    EXPECT_EQ(page_of(other), page);
    EXPECT_EQ(page->block_size, 48u);
    ThreadAllocator::free(other, 48, 16);
    for (void* block : rest) ThreadAllocator::free(block, 8192, 16);
  });
}

using ThreadAllocatorDeathTest = ::testing::Test;

TEST(ThreadAllocatorDeathTest, ImpossibleRequestReportsAndAborts) {
  const std::size_t huge = SIZE_MAX - 4095;
  EXPECT_DEATH(ThreadAllocator::allocate(huge, 8), "^memory allocation of " + std::to_string(huge) + " bytes failed\n$");
}

TEST(ThreadAllocatorDeathTest, FreeingTheHeadOfAFreeListAborts) {
  EXPECT_DEATH(
      {
        void* keep = ThreadAllocator::allocate(256, 16);
        void* block = ThreadAllocator::allocate(256, 16);
        ThreadAllocator::free(block, 256, 16);
        ThreadAllocator::free(block, 256, 16);
        ThreadAllocator::free(keep, 256, 16);
      },
      "");
}

TEST(ThreadAllocatorDeathTest, SecondRemoteFreeOfTheTopBlockAborts) {
  EXPECT_DEATH(
      {
        void* keep = ThreadAllocator::allocate(256, 16);
        void* block = ThreadAllocator::allocate(256, 16);
        std::thread other([block] {
          ThreadAllocator::free(block, 256, 16);
          ThreadAllocator::free(block, 256, 16);
        });
        other.join();
        ThreadAllocator::free(keep, 256, 16);
      },
      "");
}

#if defined(__SANITIZE_ADDRESS__)
// Free and uncarved blocks inside segments are poisoned, so AddressSanitizer
// reports misuse there as it does on the C heap.
TEST(ThreadAllocatorDeathTest, AddressSanitizerSeesAUseAfterFreeInsideASegment) {
  EXPECT_DEATH(
      {
        void* keep = ThreadAllocator::allocate(64, 16);
        auto* block = static_cast<volatile char*>(ThreadAllocator::allocate(64, 16));
        ThreadAllocator::free(const_cast<char*>(block), 64, 16);
        block[10] = 1;
        ThreadAllocator::free(keep, 64, 16);
      },
      "use-after-poison");
}

TEST(ThreadAllocatorDeathTest, AddressSanitizerSeesAWritePastTheLastCarvedBlock) {
  EXPECT_DEATH(
      {
        std::thread fresh([] {
          auto* block = static_cast<volatile char*>(ThreadAllocator::allocate(48, 16));
          block[48] = 1;  // the next block of the page was never handed out
        });
        fresh.join();
      },
      "use-after-poison");
}
#endif

}  // namespace
