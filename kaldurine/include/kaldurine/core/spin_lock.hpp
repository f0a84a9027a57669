// One-byte spin locks and the tagged stacks they guard.
//
// Pools are arrays of these records, one per NUMA node slot and size bucket,
// each on its own cache lines. A stack is changed only under its lock; the
// head still carries a 16-bit tag bumped on every push and pop (a reused
// address never looks like an unchanged head) and the count is atomic so
// that admission tests may read it without the lock.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>

#include "kaldurine/core/types/segment.hpp"

namespace kaldurine::core {

inline void cpu_pause() noexcept { __builtin_ia32_pause(); }

struct SpinLock {
  std::atomic<std::uint8_t> byte{0};

  // acquire: pairs with the release store in `unlock`.
  void lock() noexcept {
    while (true) {
      std::uint8_t expected = 0;
      if (byte.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      for (int spins = 0; byte.load(std::memory_order_relaxed) != 0; ++spins) {
        cpu_pause();
        if (spins == 64) {
          sched_yield();
          spins = 0;
        }
      }
    }
  }

  // At most 32 rounds; for paths (thread exit) that would rather do something
  // else than wait.
  bool try_lock_bounded() noexcept {
    for (int round = 0; round < 32; ++round) {
      if (byte.load(std::memory_order_relaxed) == 0) {
        cpu_pause();
        std::uint8_t expected = 0;
        if (byte.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) {
          return true;
        }
      }
      cpu_pause();
    }
    return false;
  }

  void unlock() noexcept { byte.store(0, std::memory_order_release); }
};

// A stack of segment headers linked through their pool link.
struct TaggedStack {
  std::atomic<std::uint64_t> head{0};  // bits 0-47 top header, 48-63 tag
  std::atomic<std::uint64_t> count{0};

  static types::SegmentHeader* address(std::uint64_t word) noexcept {
    return reinterpret_cast<types::SegmentHeader*>(word & types::kAddressMask);
  }

  // Caller holds the lock. Pushes the chain first..last (linked through pool
  // links) of `length` headers.
  void push_chain(types::SegmentHeader* first, types::SegmentHeader* last, std::uint64_t length) noexcept;

  // Caller holds the lock. Null when empty.
  types::SegmentHeader* pop() noexcept;

  // Caller holds the lock. Takes every header at once; the chain ends in a 0
  // pool link. Returns the chain's first header (null when empty).
  types::SegmentHeader* take_all(std::uint64_t* taken) noexcept;
};

}  // namespace kaldurine::core
