// Per-bin allocation statistics.
//
// Counting must not slow the fast paths: allocations and frees are batched in
// a thread-local table and reach the process-wide counters 64 at a time per
// bin, and at thread exit. The requested
// bytes travel in the same batches: an atomic add on every allocation is a
// locked instruction that waits for the store buffer to drain, which costs
// more than the rest of the fast path together. Nothing in the system reads
// the counters; they are there for inspection.
#pragma once

#include <atomic>
#include <cstdint>

#include "kaldurine/core/types/page.hpp"

namespace kaldurine::local::stats {

using core::types::kBinCount;

extern std::atomic<std::uint64_t> ALLOC_COUNT[kBinCount];
extern std::atomic<std::uint64_t> DEALLOC_COUNT[kBinCount];
extern std::atomic<std::uint64_t> REQUESTED_BYTES[kBinCount];

// One pending batch per bin and kind. A table of a few slots shared by
// several bins would flush on every switch between those bins, and with
// mixed request sizes nearly every count would become a locked add.
struct BinBatch {
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;  // requested bytes pending (allocations only)
};

struct ThreadBinStats {
  BinBatch alloc[kBinCount];
  BinBatch free[kBinCount];
  std::uint8_t state = 0;  // 0 not registered, 1 registered, 2 destroyed

  // Moves every pending count into the process-wide counters.
  void flush() noexcept;
};

extern constinit thread_local ThreadBinStats THREAD_STATS;

// Installs the thread-exit flush; out of line, once per thread.
void register_thread_stats() noexcept;

inline constexpr std::uint32_t kBatch = 64;

// Counts one allocation or free of `bin` in the thread's batch; the batch
// reaches the process-wide counters at its 64th count.
inline void record(BinBatch* batches, std::atomic<std::uint64_t>* counters, std::atomic<std::uint64_t>* bytes,
                   std::uint32_t bin, std::uint64_t size) noexcept {
  ThreadBinStats& stats = THREAD_STATS;
  if (stats.state != 1) [[unlikely]] {
    if (stats.state == 2) {
      // A thread-local destructor running after ours: count directly.
      counters[bin].fetch_add(1, std::memory_order_relaxed);
      if (bytes != nullptr) bytes[bin].fetch_add(size, std::memory_order_relaxed);
      return;
    }
    register_thread_stats();
  }
  BinBatch& batch = batches[bin];
  batch.bytes += size;
  if (++batch.count == kBatch) [[unlikely]] {
    counters[bin].fetch_add(kBatch, std::memory_order_relaxed);
    if (bytes != nullptr) bytes[bin].fetch_add(batch.bytes, std::memory_order_relaxed);
    batch.count = 0;
    batch.bytes = 0;
  }
}

inline void record_alloc_with_size(std::uint32_t bin, std::uint64_t size) noexcept {
  record(THREAD_STATS.alloc, ALLOC_COUNT, REQUESTED_BYTES, bin, size);
}

inline void record_dealloc(std::uint32_t bin) noexcept { record(THREAD_STATS.free, DEALLOC_COUNT, nullptr, bin, 0); }

}  // namespace kaldurine::local::stats
