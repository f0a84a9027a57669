// The decay thread's wait sequence (through its wait hook), one purge pass
// over the pools, and the per-bin statistics batches.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "barvik/query/cache.hpp"
#include "kaldurine/arena/huge.hpp"
#include "kaldurine/arena/segment/pool.hpp"
#include "kaldurine/core/options.hpp"
#include "kaldurine/decay/decay.hpp"
#include "kaldurine/local/local_alloc.hpp"
#include "kaldurine/local/stats.hpp"

namespace {

using kaldurine::decay::next_decay_interval;

// Without progress the wait doubles up to the smaller of ten times the cadence and 5000, so 800 at
// cadence 100 becomes 1000, not 1600. Progress of 1 to 1048576 brings 400 back to 100, the cadence
// in that row. One more than 1048576 halves the wait instead, which may take it below the cadence,
// as 100 becomes 50, but not down to 0. The last row would overflow if it were doubled before the
// cap is applied.
TEST(DecayIntervalTest, AdaptsToProgress) {
  struct Case {
    std::uint64_t t, c, progress, next;
  };
  const Case cases[] = {
      {100, 100, 0, 200},       {800, 100, 0, 1000},       {1000, 100, 0, 1000},    {1000, 1000, 0, 2000},
      {4000, 1000, 0, 5000},    {5000, 1000, 0, 5000},     {400, 100, 1, 100},      {400, 100, 1048576, 100},
      {400, 100, 1048577, 200}, {100, 100, 1 << 30, 50},   {2, 1, 1 << 30, 1},      {1, 1, 1 << 30, 1},
      {UINT64_MAX, UINT64_MAX, 0, 5000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_decay_interval(c.t, c.c, c.progress), c.next) << c.t << " " << c.c << " " << c.progress;
  }
}

// The decay thread appends to WAITS through the hook while the test thread reads it, so both take
// this lock.
std::mutex WAITS_MUTEX;
std::vector<std::uint64_t> WAITS;

void record_wait(std::uint64_t milliseconds) {
  std::lock_guard<std::mutex> lock(WAITS_MUTEX);
  WAITS.push_back(milliseconds);
}

TEST(DecayThreadTest, WaitsDoubleUpToTenTimesTheCadence) {
  // The hook and the cadence are set before the engine starts; otherwise the first wait could be
  // missed or be based on another cadence.
  kaldurine::decay::set_wait_hook(record_wait);
  kaldurine::core::options::PURGE_CADENCE_MS.store(2);
  kaldurine::decay::init_decay_engine();
  kaldurine::decay::init_decay_engine();  // a second call starts no second thread
  EXPECT_EQ(kaldurine::decay::started_generations(), 1u);
  // The deadline makes a thread that does not run fail the size check below instead of hanging the
  // test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard<std::mutex> lock(WAITS_MUTEX);
      if (WAITS.size() >= 7) break;
    }
    // The sleep is outside the locked block, so the hook can append in the meantime.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::unique_lock<std::mutex> lock(WAITS_MUTEX);
  ASSERT_GE(WAITS.size(), 7u);
  // Nothing maps segments meanwhile, so no step shows progress.
  const std::vector<std::uint64_t> expected = {2, 4, 8, 16, 20, 20, 20};
  // Only the first seven entries are compared, because the thread keeps running and may have
  // recorded more.
  EXPECT_EQ(std::vector<std::uint64_t>(WAITS.begin(), WAITS.begin() + 7), expected);
  // The lock has to be given up before the shutdown; a decay thread blocked in record_wait could
  // not reach its exit.
  lock.unlock();
  // With the cadence back at 0 the thread ends after its next step.
  kaldurine::core::options::PURGE_CADENCE_MS.store(0);
  kaldurine::decay::init_decay_engine();
  const auto end_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (kaldurine::decay::final_exit_generation() < 1 && std::chrono::steady_clock::now() < end_deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(kaldurine::decay::final_exit_generation(), 1u);
  EXPECT_FALSE(kaldurine::decay::decay_thread_running());
  // The hook is removed only after the thread has ended, so no wait can still be calling it.
  kaldurine::decay::set_wait_hook(nullptr);
}

TEST(DecayStepTest, EmptiesThePoolsAndSettlesAbandonedSegments) {
  using namespace kaldurine::arena;
  // A pooled huge mapping, a retained segment, and an abandoned segment whose
  // last block another thread frees after the owner exited.
  deallocate_large_or_huge(allocate_large_or_huge(1 << 20, 64), nullptr);
  deallocate_segment(map_fresh_segment());
  void* live = nullptr;
  void* kept = nullptr;
  // Both blocks come from a thread that exits while they are live, which is what leaves their
  // segment abandoned. The join makes the two pointers safe to read here.
  std::thread owner([&] {
    live = kaldurine::local::ThreadAllocator::allocate(512, 16);
    kept = kaldurine::local::ThreadAllocator::allocate(1024, 16);
  });
  owner.join();
  // The block is freed by a thread that does not own the segment. The other block is still live,
  // so the first decay step has to keep the segment.
  kaldurine::local::ThreadAllocator::free(live, 512, 16);
  kaldurine::decay::decay_step();
  for (std::uint32_t slot = 0; slot < 16; ++slot) {
    EXPECT_EQ(WRAPPER_BACKEND_POOLS.huge.nodes[slot].total_count.load(), 0u);
    EXPECT_EQ(WRAPPER_BACKEND_POOLS.free_segments.nodes[slot].stack.count.load(), 0u);
  }
  // The segment still holding a live block is back on the abandoned pool.
  std::uint64_t abandoned = 0;
  // The test does not know on which node the owner ran, so it adds up all slots.
  for (NodeRecord& record : WRAPPER_BACKEND_POOLS.abandoned.nodes) abandoned += record.stack.count.load();
  EXPECT_EQ(abandoned, 1u);
  kaldurine::local::ThreadAllocator::free(kept, 1024, 16);
  // With the last block freed, this second pass can settle the segment and take it off the
  // abandoned pool.
  kaldurine::decay::decay_step();
  abandoned = 0;
  for (NodeRecord& record : WRAPPER_BACKEND_POOLS.abandoned.nodes) abandoned += record.stack.count.load();
  EXPECT_EQ(abandoned, 0u);
}

// Each thread gathers its records per bin and adds them to the shared counters when a bin reaches
// 64 or the thread exits. The work is done on a separate thread so that the flush at exit can be
// observed too.
TEST(BinStatisticsTest, BatchesReachTheCountersAt64AndAtExit) {
  using namespace kaldurine::local::stats;
  const std::uint64_t frees = DEALLOC_COUNT[40].load();
  const std::uint64_t fives = ALLOC_COUNT[5].load();
  std::thread worker([] {
    const std::uint64_t before = ALLOC_COUNT[5].load();
    const std::uint64_t bytes = REQUESTED_BYTES[5].load();
    // 63 records are one short of a full batch, so the shared counter must not move yet.
    for (int i = 0; i < 63; ++i) record_alloc_with_size(5, 90);
    EXPECT_EQ(ALLOC_COUNT[5].load(), before);
    record_alloc_with_size(5, 90);
    EXPECT_EQ(ALLOC_COUNT[5].load(), before + 64);
    // The sum uses the 90 bytes asked for, 64 * 90 = 5760, not the 96-byte block size of bin 5.
    EXPECT_EQ(REQUESTED_BYTES[5].load(), bytes + 64 * 90) << "bytes travel with the batch";
    record_alloc_with_size(5, 90);
    EXPECT_EQ(ALLOC_COUNT[5].load(), before + 64);
    // Other bins keep their own batches: nothing moves until a batch is full.
    const std::uint64_t three = ALLOC_COUNT[3].load();
    const std::uint64_t eleven = ALLOC_COUNT[11].load();
    // Together the two bins get 126 records, but each holds only 63. A batch counter shared
    // between bins would have flushed during this loop.
    for (int i = 0; i < 63; ++i) {
      record_alloc_with_size(3, 64);
      record_alloc_with_size(11, 192);
    }
    EXPECT_EQ(ALLOC_COUNT[3].load(), three);
    EXPECT_EQ(ALLOC_COUNT[11].load(), eleven);
    // This is the 64th record for bin 11 and flushes that bin alone; bin 3 keeps its 63 until the
    // thread exits.
    record_alloc_with_size(11, 192);
    EXPECT_EQ(ALLOC_COUNT[11].load(), eleven + 64);
    EXPECT_EQ(ALLOC_COUNT[3].load(), three);
    record_dealloc(40);
  });
  // The counters are read after the join because the remaining partial batches are added while the
  // thread exits.
  worker.join();
  EXPECT_EQ(DEALLOC_COUNT[40].load(), frees + 1) << "flushed at thread exit";
  EXPECT_EQ(ALLOC_COUNT[5].load(), fives + 65) << "the 65th arrives at thread exit";
}

}  // namespace
