// Per-bin allocation statistics.
//
// Counting must not slow the fast paths: allocations and frees are batched in
// a small thread-local table and reach the process-wide counters 64 at a
// time, when a table slot switches bins, and at thread exit. Only the
// requested bytes are added directly. Nothing in the system reads the
// counters; they are there for inspection.
#pragma once

#include <atomic>
#include <cstdint>

#include "kaldurine/core/types/page.hpp"

namespace kaldurine::local::stats {

using core::types::kBinCount;

extern std::atomic<std::uint64_t> ALLOC_COUNT[kBinCount];
extern std::atomic<std::uint64_t> DEALLOC_COUNT[kBinCount];
extern std::atomic<std::uint64_t> REQUESTED_BYTES[kBinCount];

struct BinSlot {
  std::int64_t bin = -1;  // -1 = empty
  std::uint32_t count = 0;
};

struct ThreadBinStats {
  BinSlot alloc[8];
  BinSlot free[8];
  std::uint8_t state = 0;  // 0 not registered, 1 registered, 2 destroyed

  // Moves every pending count into the process-wide counters.
  void flush() noexcept;
};

extern constinit thread_local ThreadBinStats THREAD_STATS;

// Installs the thread-exit flush; out of line, once per thread.
void register_thread_stats() noexcept;

inline void add_pending(BinSlot& slot, std::atomic<std::uint64_t>* counters) noexcept {
  if (slot.count != 0 && slot.bin >= 0 && slot.bin < kBinCount) {
    counters[slot.bin].fetch_add(slot.count, std::memory_order_relaxed);
  }
  slot.count = 0;
}

inline void record(BinSlot* slots, std::atomic<std::uint64_t>* counters, std::uint32_t bin) noexcept {
  ThreadBinStats& stats = THREAD_STATS;
  if (stats.state != 1) [[unlikely]] {
    if (stats.state == 2) {
      // A thread-local destructor running after ours: count directly.
      counters[bin].fetch_add(1, std::memory_order_relaxed);
      return;
    }
    register_thread_stats();
  }
  BinSlot& slot = slots[bin % 8];
  if (slot.bin == static_cast<std::int64_t>(bin)) {
    if (++slot.count == 64) {
      counters[bin].fetch_add(64, std::memory_order_relaxed);
      slot.count = 0;
      slot.bin = -1;
    }
    return;
  }
  add_pending(slot, counters);
  slot.bin = bin;
  slot.count = 1;
}

inline void record_alloc_with_size(std::uint32_t bin, std::uint64_t size) noexcept {
  record(THREAD_STATS.alloc, ALLOC_COUNT, bin);
  REQUESTED_BYTES[bin].fetch_add(size, std::memory_order_relaxed);
}

inline void record_dealloc(std::uint32_t bin) noexcept { record(THREAD_STATS.free, DEALLOC_COUNT, bin); }

}  // namespace kaldurine::local::stats
