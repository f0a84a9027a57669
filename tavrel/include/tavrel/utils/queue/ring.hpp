// `LockFreeQueue`: a bounded multi-producer multi-consumer ring with one
// sequence number per slot.
//
// The sequence of the slot for position p says whose turn it is: p, free for
// the producer of p; p + 1, filled and ready for the consumer of p;
// p + capacity after the consumer copied the value out, which frees the slot
// for the producer one lap later. Values are written before the sequence is
// published (release) and read after it was seen (acquire). The ring accepts
// at most `bound` values even when its power-of-two capacity is larger, and it
// never grows. Destroying it frees the slots without touching the values:
// owners of values that need releasing pop them first.
//
// The slots come from the C heap, not the thread allocator: a ring is sized
// once, when its executor is built, and never grows, so the allocator's
// per-thread size classes would buy nothing, and the allocator is not the
// process's general heap (it serves the aligned vectors and the deques' item
// storage only). A refused request is the allocation-failure report of
// sorn_base, the same as the allocator's own.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>
#include <type_traits>

#include "sorn_base/allocation_failed.hpp"
#include "sorn_base/fatal.hpp"
#include "tavrel/core/spin.hpp"

namespace tavrel::utils::queue {

template <class T>
class LockFreeQueue {
  static_assert(std::is_trivially_copyable_v<T>, "ring values move by byte copy");

  struct Slot {
    std::atomic<std::uint64_t> sequence;
    T value;
  };

 public:
  explicit LockFreeQueue(std::uint64_t requested) {
    bound_ = requested < 2 ? 1 : requested;
    if (requested > (std::uint64_t{1} << 63)) sorn_base::fatal("capacity overflow");
    capacity_ = std::max<std::uint64_t>(std::bit_ceil(requested == 0 ? std::uint64_t{1} : requested), 2);
    mask_ = capacity_ - 1;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(capacity_, sizeof(Slot), &bytes) || bytes > static_cast<std::uint64_t>(PTRDIFF_MAX)) {
      sorn_base::fatal("capacity overflow");
    }
    void* memory = std::aligned_alloc(alignof(Slot) < sizeof(void*) ? sizeof(void*) : alignof(Slot),
                                      (bytes + alignof(Slot) - 1) / alignof(Slot) * alignof(Slot));
    if (memory == nullptr) sorn_base::allocation_failed(bytes);
    slots_ = static_cast<Slot*>(memory);
    for (std::uint64_t i = 0; i < capacity_; ++i) {
      Slot* slot = new (&slots_[i]) Slot;
      slot->sequence.store(i, std::memory_order_relaxed);
    }
  }

  ~LockFreeQueue() {
    for (std::uint64_t i = 0; i < capacity_; ++i) slots_[i].~Slot();
    std::free(slots_);
  }

  LockFreeQueue(const LockFreeQueue&) = delete;
  LockFreeQueue& operator=(const LockFreeQueue&) = delete;

  // False when the ring is full; `value` is left with the caller.
  bool try_push(const T& value) noexcept {
    core::Backoff backoff(64);
    std::uint64_t pos = tail_.load(std::memory_order_acquire);
    while (true) {
      Slot& slot = slots_[pos & mask_];
      std::uint64_t seq = slot.sequence.load(std::memory_order_acquire);
      std::uint64_t head = head_.load(std::memory_order_acquire);
      std::uint64_t len = pos >= head ? pos - head : 0;
      if (seq == pos) {
        if (len >= bound_) return false;
        if (tail_.compare_exchange_strong(pos, pos + 1, std::memory_order_seq_cst)) {
          slot.value = value;
          slot.sequence.store(pos + 1, std::memory_order_release);
          return true;
        }
        // `pos` now holds the tail another producer installed.
      } else if (seq > pos) {
        pos = tail_.load(std::memory_order_acquire);
      } else {
        // The consumer of the previous lap has not released the slot yet.
        if (len >= bound_ && len <= capacity_) return false;
        backoff.wait();
        pos = tail_.load(std::memory_order_acquire);
      }
    }
  }

  // Nothing when the ring is empty or its next value is still being written.
  std::optional<T> try_pop() noexcept {
    std::uint64_t pos = head_.load(std::memory_order_acquire);
    while (true) {
      Slot& slot = slots_[pos & mask_];
      std::uint64_t seq = slot.sequence.load(std::memory_order_acquire);
      if (seq == pos + 1) {
        if (head_.compare_exchange_strong(pos, pos + 1, std::memory_order_seq_cst)) {
          T value = slot.value;
          slot.sequence.store(pos + capacity_, std::memory_order_release);
          return value;
        }
      } else if (seq > pos + 1) {
        pos = head_.load(std::memory_order_acquire);
      } else {
        return std::nullopt;
      }
    }
  }

  std::uint64_t capacity() const noexcept { return capacity_; }
  std::uint64_t bound() const noexcept { return bound_; }

 private:
  alignas(128) std::atomic<std::uint64_t> head_{0};
  alignas(128) std::atomic<std::uint64_t> tail_{0};
  alignas(128) std::uint64_t mask_ = 0;
  std::uint64_t capacity_ = 0;
  std::uint64_t bound_ = 0;
  Slot* slots_ = nullptr;
};

}  // namespace tavrel::utils::queue
