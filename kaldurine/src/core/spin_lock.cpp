// Tagged stack operations and the option values' storage.
#include <cstdlib>

#include "kaldurine/core/options.hpp"
#include "kaldurine/core/spin_lock.hpp"

namespace kaldurine::core {

namespace options {
// Holds the option values and a stack of segments whose head packs a 48-bit address and a 16-bit
// tag into one word, linked through each header's pool_link. Every successful change of the head
// raises the tag, so a swap based on an older view fails even if the same segment is on top again,
// short of a full wrap of the tag. The count is a separate word updated after the head, so it can
// lag behind.
std::atomic<std::uint64_t> MAX_RETAINED_SEGMENTS{kMaxRetainedSegmentsLimit};
std::atomic<bool> ENABLE_HUGEPAGE_HINT{true};
std::atomic<std::uint64_t> PURGE_CADENCE_MS{0};
}  // namespace options

namespace {
std::uint64_t checked_address(const types::SegmentHeader* segment) noexcept {
  const auto value = reinterpret_cast<std::uint64_t>(segment);
  if ((value & ~types::kAddressMask) != 0) std::abort();  // a pool address must fit 48 bits
  return value;
}
}  // namespace

// The caller has already linked `first` through to `last` and passes the matching length; only the
// link of `last` is written here, again on each retry.
void TaggedStack::push_chain(types::SegmentHeader* first, types::SegmentHeader* last, std::uint64_t length) noexcept {
  const std::uint64_t first_address = checked_address(first);
  std::uint64_t old = head.load(std::memory_order_relaxed);
  while (true) {
    last->pool_link = old & types::kAddressMask;
    // The shift back into place drops the carry, so tag 65535 is followed by 0.
    const std::uint64_t tag = (old >> 48) + 1;
    // release: the headers' contents are published with the head; pairs with
    // the acquire load in `pop` (on another thread, after its lock).
    if (head.compare_exchange_weak(old, (tag << 48) | first_address, std::memory_order_release,
                                   std::memory_order_relaxed)) {
      break;
    }
  }
  count.fetch_add(length, std::memory_order_relaxed);
}

types::SegmentHeader* TaggedStack::pop() noexcept {
  if (count.load(std::memory_order_relaxed) == 0) return nullptr;
  std::uint64_t old = head.load(std::memory_order_acquire);
  while (true) {
    types::SegmentHeader* top = address(old);
    if (top == nullptr) return nullptr;
    const std::uint64_t link = top->pool_link;
    if ((link & ~types::kAddressMask) != 0) std::abort();  // corrupt pool link
    const std::uint64_t tag = (old >> 48) + 1;
    if (head.compare_exchange_weak(old, (tag << 48) | link, std::memory_order_acquire, std::memory_order_acquire)) {
      count.fetch_sub(1, std::memory_order_relaxed);
      top->pool_link = 0;
      return top;
    }
  }
}

// The chain comes back still linked through pool_link, or null if the stack was empty.
types::SegmentHeader* TaggedStack::take_all(std::uint64_t* taken) noexcept {
  std::uint64_t old = head.load(std::memory_order_acquire);
  while (!head.compare_exchange_weak(old, ((old >> 48) + 1) << 48, std::memory_order_acquire,
                                     std::memory_order_acquire)) {
  }
  *taken = count.exchange(0, std::memory_order_relaxed);
  return address(old);
}

}  // namespace kaldurine::core
