// Process-wide per-bin counters and the thread-exit flush of the batches.
#include "kaldurine/local/stats.hpp"

#include <pthread.h>

namespace kaldurine::local::stats {

// Threads count into their own batches and add them to these shared totals in `flush`, which the
// pthread key destructor runs at thread exit for each thread that called `register_thread_stats`.
std::atomic<std::uint64_t> ALLOC_COUNT[kBinCount];
std::atomic<std::uint64_t> DEALLOC_COUNT[kBinCount];
std::atomic<std::uint64_t> REQUESTED_BYTES[kBinCount];
constinit thread_local ThreadBinStats THREAD_STATS;

namespace {

pthread_key_t STATS_KEY;
pthread_once_t STATS_KEY_ONCE = PTHREAD_ONCE_INIT;

void stats_destructor(void*) noexcept {
  // The state changes before the flush, so it no longer reads as registered while the totals are
  // updated.
  THREAD_STATS.state = 2;
  THREAD_STATS.flush();
}

void make_key() noexcept { pthread_key_create(&STATS_KEY, stats_destructor); }

}  // namespace

void ThreadBinStats::flush() noexcept {
  for (std::uint32_t bin = 0; bin < kBinCount; ++bin) {
    if (alloc[bin].count != 0) ALLOC_COUNT[bin].fetch_add(alloc[bin].count, std::memory_order_relaxed);
    if (alloc[bin].bytes != 0) REQUESTED_BYTES[bin].fetch_add(alloc[bin].bytes, std::memory_order_relaxed);
    if (free[bin].count != 0) DEALLOC_COUNT[bin].fetch_add(free[bin].count, std::memory_order_relaxed);
    // Clearing the batches makes a repeated flush add nothing twice.
    alloc[bin] = BinBatch{};
    free[bin] = BinBatch{};
  }
}

void register_thread_stats() noexcept {
  pthread_once(&STATS_KEY_ONCE, make_key);
  // The stored pointer only has to be non-null: pthreads skips the destructor for null values.
  pthread_setspecific(STATS_KEY, &THREAD_STATS);
  THREAD_STATS.state = 1;
}

}  // namespace kaldurine::local::stats
