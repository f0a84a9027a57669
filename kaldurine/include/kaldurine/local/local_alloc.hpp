// Per-thread allocation front of the memory allocator.
//
// Callers allocate and free blocks through `ThreadAllocator::allocate` and
// `ThreadAllocator::free`, always passing back the size and alignment a block
// was allocated with. Requests of up to 16 KiB (after alignment) come from
// the calling thread's own pages, without locks: the fast paths below are
// expanded at every call site and touch only the thread-local slot, the page
// descriptor, the block and the segment header. Everything else (refills,
// page retirement, remote frees, large and huge requests) leaves the inline
// code. A block freed by a thread that does not own its segment is pushed
// onto its page's thread-free stack, the only field other threads write, and
// the owner takes the whole stack back later with one exchange.
//
// Allocation never returns a failure to its callers: when memory cannot be
// had the process reports "memory allocation of {size} bytes failed" and
// aborts. Corrupted allocator state aborts without a message.
//
// How a thread's pages keep their free blocks is a policy, fixed at compile
// time by the front a caller uses. `ThreadAllocator::allocate` and `free` are
// the standard policy: plain links, pages carved lazily. `PolicyAllocator<P>`
// serves the same requests through a thread allocator of its own for policy
// P, which may store every free-list link XOR a per-page key (encoded links:
// a link overwritten through a stale pointer no longer names a block, and the
// pop that reads it aborts) and may thread a fresh page's blocks in a
// per-page pseudo-random order (randomized pages: neighbouring allocations
// are not neighbours in memory). Each front is its own instantiation of the
// fast paths, so the standard one carries no test of the policy. Any front
// frees any block: a block of another policy's segment is never the calling
// front's own, so it takes the remote route, which encodes by the segment.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "kaldurine/arena/huge.hpp"
#include "kaldurine/core/sanitize.hpp"
#include "kaldurine/core/types/page.hpp"
#include "kaldurine/core/types/segment.hpp"
#include "kaldurine/local/stats.hpp"
#include "kaldurine/prof/sampler.hpp"
#include "sorn_base/allocation_failed.hpp"

namespace kaldurine::local {

using core::types::Page;
using core::types::SegmentHeader;

// Indexes of `ThreadAllocator::statistics`.
enum : std::uint32_t {
  kStatPagesInstalled,
  kStatFreePagesReused,
  kStatFreshPages,
  kStatFreshSegments,
  kStatAdoptedSegments,
  kStatFreePageVisits,
  kStatReclaimedBlocks,
};

inline constexpr std::uint64_t kRandomSentinel = 0x9e3779b97f4a7c15ull;

// ---- policies ---------------------------------------------------------------------------

// `Encoded`: every stored free-list link (local lists and thread-free stacks)
// is the address XOR (page key | 1); 0 stays 0. The segment records it in
// its policy byte, and only a thread allocator of the same encoding adopts
// it after its owner exits. `Randomized`: a page is formatted by threading
// all its blocks over the two lists in a pseudo-random order instead of
// being carved lazily.
template <bool Encoded, bool Randomized>
struct FreeListPolicy {
  static constexpr bool kEncoded = Encoded;
  static constexpr bool kRandomized = Randomized;
};
using StandardPolicy = FreeListPolicy<false, false>;
using EncodedPolicy = FreeListPolicy<true, false>;
using RandomizedPolicy = FreeListPolicy<false, true>;

struct ThreadAllocator {
  Page* bins[core::types::kBinCount] = {};  // head = the bin's current page
  Page* full[core::types::kBinCount] = {};
  Page* free_pages = nullptr;
  SegmentHeader* active_segment = nullptr;
  std::uint64_t next_fresh_page = core::types::kPagesPerSegment;
  SegmentHeader* segments = nullptr;
  std::uint64_t segment_count = 0;
  std::uint64_t statistics[7] = {};
  std::uint64_t random_state = kRandomSentinel;
  std::uint64_t cold_operations = 0;
  std::uint8_t busy = 0;        // re-entrancy flag: a cold path of this allocator runs
  std::uint8_t slot_state = 0;  // 0 unregistered, 1 registered, 2 destroyed

  // A block of at least `size` bytes aligned to `align` (a power of two).
  static void* allocate(std::size_t size, std::size_t align);
  // The same request, answering null instead of aborting when memory cannot
  // be had, for callers that turn the failure into an error of their own.
  static void* try_allocate(std::size_t size, std::size_t align) noexcept;
  // Returns a block with the size and alignment it was allocated with. Any
  // thread may free a block another thread allocated. Null is ignored.
  static void free(void* block, std::size_t size, std::size_t align) noexcept;

  // The segment walk of the periodic maintenance: takes back remote frees in
  // every owned segment but the active one, retires empty pages and releases
  // empty segments while more than 3 are owned. The caller holds `busy`.
  void run_periodic_defragmentation() noexcept;
};

// The calling thread's allocator state, created by its first allocation.
struct LocalAllocatorSlot {
  ThreadAllocator allocator;
};

extern constinit thread_local LocalAllocatorSlot ALLOCATOR_SLOT;
// Null while the thread has never allocated from the thread allocator (and
// again once its allocator was torn down at thread exit).
extern constinit thread_local LocalAllocatorSlot* CACHED_SLOT_PTR;

// The thread-local slot of each policy: a thread has one allocator per
// policy it allocates with. The standard policy's are the slots above, which
// the executor's idle maintenance reads.
template <class Policy>
struct PolicySlots {
  static constinit inline thread_local LocalAllocatorSlot slot_storage{};
  static constinit inline thread_local LocalAllocatorSlot* cached_storage = nullptr;
  static LocalAllocatorSlot& slot() noexcept { return slot_storage; }
  static LocalAllocatorSlot*& cached() noexcept { return cached_storage; }
};
template <>
struct PolicySlots<StandardPolicy> {
  static LocalAllocatorSlot& slot() noexcept { return ALLOCATOR_SLOT; }
  static LocalAllocatorSlot*& cached() noexcept { return CACHED_SLOT_PTR; }
};

// The same requests as `ThreadAllocator::allocate`, `try_allocate` and `free`,
// served by the calling thread's allocator of `Policy`.
template <class Policy>
struct PolicyAllocator {
  static void* allocate(std::size_t size, std::size_t align);
  static void* try_allocate(std::size_t size, std::size_t align) noexcept;
  static void free(void* block, std::size_t size, std::size_t align) noexcept;
};

// ---- cold paths ---------------------------------------------------------------------

// The refill entry of the policy's fast path (the standard one by default);
// defined with the cold paths for the four `FreeListPolicy` combinations.
template <class Policy = StandardPolicy>
void* thread_alloc_cold(std::uint32_t bin, std::uint64_t size, std::uint64_t align, ThreadAllocator* allocator) noexcept;
// The refill: the bin's pages, its full list, the free-page list, a fresh
// page, a new segment of the policy. A block (counted) or null.
void* alloc_cold_raw(ThreadAllocator* allocator, std::uint32_t bin, bool encoded, bool randomized) noexcept;
// The standard policy's refill.
void* alloc_cold(ThreadAllocator* allocator, std::uint32_t bin) noexcept;
// Takes back a page's remote frees and pops one (not yet counted); null when
// the stack was empty.
void* reclaim_and_take(ThreadAllocator* allocator, Page* page, bool encoded) noexcept;
void free_local_cold(ThreadAllocator* allocator, void* block, Page* page, SegmentHeader* segment) noexcept;
void thread_free_cold(void* block, Page* page) noexcept;
std::uint32_t reclaim_thread_free_in_segment(SegmentHeader* segment, std::uint32_t page_index,
                                             std::uint8_t policy) noexcept;

// ---- keys and randomized pages ------------------------------------------------------------

// The process key (drawn once per process, never 0) and the calling thread's
// seed (drawn once per thread, never 0); the page keys of encoded segments
// mix both.
std::uint64_t init_process_key() noexcept;
std::uint64_t get_tls_seed() noexcept;
// Turns a fresh, unowned segment into an encoded one: policy byte 1, page i
// keyed with (page i's start) XOR (thread seed XOR process key).
void initialize_segment_keys(SegmentHeader* segment) noexcept;
// Formats `page` for `bin`: empty lists and a lazy carve, or (randomized) all
// blocks threaded over both lists in an order drawn from the allocator's
// random state; links encoded when `encoded`.
void initialize_free_list_in_segment_dynamic(ThreadAllocator* allocator, Page* page, std::uint32_t bin, bool encoded,
                                             bool randomized) noexcept;
// Advances a xorshift state by the shifts 13, 7, 17.
constexpr std::uint64_t xorshift64(std::uint64_t x) noexcept {
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x;
}

// ---- the inline fast paths ------------------------------------------------------------

namespace fast {

[[noreturn]] inline void corrupted() noexcept { std::abort(); }

inline void check_block(const Page* page, std::uint64_t block) noexcept {
  const std::uint64_t start = core::types::page_start(page);
  if (block % 16 != 0 || block < start || block + page->block_size > start + core::types::kPageSize) corrupted();
}

// The mask a page's encoded links are XORed with. Bit 0 is always set, so an
// encoded non-zero link is never 16-aligned: read as a plain link, or a plain
// link decoded, it fails the alignment check of the pop or the reclaim.
inline std::uint64_t link_mask(const Page* page) noexcept {
  return core::types::segment_of_page(page)->page_keys[page->page_index] | 1;
}

// A link as stored in a free block, and back; 0 (end of list) stays 0.
template <bool Encoded>
inline std::uint64_t encode_link(const Page* page, std::uint64_t link) noexcept {
  if constexpr (Encoded) {
    return link == 0 ? 0 : link ^ link_mask(page);
  } else {
    return link;
  }
}
template <bool Encoded>
inline std::uint64_t decode_link(const Page* page, std::uint64_t stored) noexcept {
  if constexpr (Encoded) {
    return stored == 0 ? 0 : stored ^ link_mask(page);
  } else {
    return stored;
  }
}

// Side rule: with both lists non-empty, one bit of (used ^ descriptor ^
// block size) picks the list, so blocks spread over both.
inline bool side_b(const Page* page) noexcept {
  return ((page->used ^ reinterpret_cast<std::uintptr_t>(page) ^ page->block_size) & 1) != 0;
}

// One block from the page's lists, else the next uncarved one; 0 when both
// are exhausted. Does not count the block. A stored link that decodes to 0
// is corruption (only a stored 0 ends a list), so it is checked whenever the
// stored word is non-zero.
template <bool Encoded>
inline std::uint64_t take_block(Page* page) noexcept {
  std::uint64_t* list;
  if (page->free_a != 0 && page->free_b != 0) {
    list = side_b(page) ? &page->free_b : &page->free_a;
  } else if (page->free_a != 0) {
    list = &page->free_a;
  } else if (page->free_b != 0) {
    list = &page->free_b;
  } else if (page->bump < core::types::BLOCKS_PER_PAGE[page->bin]) {
    const std::uint64_t block = core::types::page_start(page) + std::uint64_t{page->bump} * page->block_size;
    ++page->bump;
    KALDURINE_UNPOISON(reinterpret_cast<void*>(block), page->block_size);
    return block;
  } else {
    return 0;
  }
  const std::uint64_t block = *list;
  check_block(page, block);
  KALDURINE_UNPOISON(reinterpret_cast<void*>(block), page->block_size);
  const std::uint64_t stored = *reinterpret_cast<const std::uint64_t*>(block);
  const std::uint64_t link = decode_link<Encoded>(page, stored);
  if (stored != 0) check_block(page, link);
  *list = link;
  return block;
}

inline void count_block(Page* page) noexcept {
  if (page->used++ == 0) core::types::segment_of_page(page)->live_mask |= 1u << page->page_index;
}

template <bool Encoded>
inline void push_local(Page* page, std::uint64_t block) noexcept {
  std::uint64_t* list;
  if (page->free_a != 0 && page->free_b != 0) {
    list = side_b(page) ? &page->free_b : &page->free_a;
  } else if (page->free_b != 0) {
    list = &page->free_b;
  } else {
    list = &page->free_a;
  }
  *reinterpret_cast<std::uint64_t*>(block) = encode_link<Encoded>(page, *list);
  KALDURINE_POISON(reinterpret_cast<void*>(block), page->block_size);
  *list = block;
}

template <class Policy>
inline void* allocate_block(std::uint64_t size, std::uint64_t align) noexcept {
  const std::uint8_t bin = core::types::bin_of(size, align);
  void* block;
  if (bin == core::types::kNoBin) {
    block = arena::allocate_large_or_huge(size, align);
  } else {
    LocalAllocatorSlot* slot = PolicySlots<Policy>::cached();
    ThreadAllocator* allocator = slot != nullptr ? &slot->allocator : nullptr;
    Page* page = allocator != nullptr && allocator->busy == 0 ? allocator->bins[bin] : nullptr;
    if constexpr (Policy::kEncoded) {
      // Hardening: the links of this page are decoded with its segment's
      // keys, which only an encoded segment has.
      if (page != nullptr && core::types::segment_of_page(page)->policy != 1) corrupted();
    }
    std::uint64_t taken = page != nullptr ? take_block<Policy::kEncoded>(page) : 0;
    if (taken == 0 && page != nullptr &&
        (page->thread_free.load(std::memory_order_relaxed) & core::types::kAddressMask) != 0) {
      taken = reinterpret_cast<std::uint64_t>(reclaim_and_take(allocator, page, Policy::kEncoded));
    }
    if (taken != 0) {
      count_block(page);
      stats::record_alloc_with_size(bin, size);
      block = reinterpret_cast<void*>(taken);
    } else {
      block = thread_alloc_cold<Policy>(bin, size, align, allocator);
    }
  }
  if (block != nullptr && prof::PROFILING_OR_HOOKS_ACTIVE.load(std::memory_order_relaxed)) [[unlikely]] {
    prof::after_alloc(block, size);
  }
  return block;
}

inline void free_huge(void* block, bool profiling) noexcept {
  if (profiling) prof::record_free_profile(block, nullptr, 0);
  arena::deallocate_large_or_huge(block, nullptr);
}

template <class Policy>
inline void free_block(void* block, std::uint64_t size, std::uint64_t align) noexcept {
  if (block == nullptr) return;
  const bool profiling = prof::PROFILING_OR_HOOKS_ACTIVE.load(std::memory_order_relaxed);
  // A request without a bin was never served by a page. One with a bin may
  // still have been served by the huge path (a busy or torn-down allocator,
  // or no segment to be had): the header under the block decides, never the
  // request size.
  const std::uint8_t bin = core::types::bin_of(size, align);
  if (bin == core::types::kNoBin) return free_huge(block, profiling);
  SegmentHeader* segment = core::types::segment_of(block);
  if (segment->huge_length != 0) return free_huge(block, profiling);
  const std::uint32_t index = core::types::page_index_of(block);
  if (index == 0) corrupted();  // the header page never holds blocks
  Page* page = &segment->pages[index];
  if (profiling) [[unlikely]] prof::record_free_profile(block, page, index);
  // The block was allocated with this size and alignment, so its page is
  // formatted for `bin`; counting by it spares a remote free a read of the
  // owner's busiest descriptor line.
  stats::record_dealloc(bin);
  // Only this policy's own allocator owns a segment of this policy, so a
  // block of another policy's segment always takes the remote route.
  LocalAllocatorSlot* slot = PolicySlots<Policy>::cached();
  if (slot == nullptr || segment->owner.load(std::memory_order_relaxed) != &slot->allocator) {
    return thread_free_cold(block, page);
  }
  const auto address = reinterpret_cast<std::uint64_t>(block);
  if (page->used == 0 || address == page->free_a || address == page->free_b) corrupted();
  if (page->queue != core::types::kQueueFull && (page->used > 1 || segment->active != 0)) {
    push_local<Policy::kEncoded>(page, address);
    --page->used;
    return;
  }
  free_local_cold(&slot->allocator, block, page, segment);
}

}  // namespace fast

inline void* ThreadAllocator::allocate(std::size_t size, std::size_t align) {
  void* block = fast::allocate_block<StandardPolicy>(size, align);
  if (block == nullptr) [[unlikely]] sorn_base::allocation_failed(size);
  return block;
}

inline void* ThreadAllocator::try_allocate(std::size_t size, std::size_t align) noexcept {
  // A request above the largest signed size cannot describe a real object; it
  // fails like an exhausted heap instead of reaching the mapping arithmetic.
  if (size > static_cast<std::size_t>(PTRDIFF_MAX)) [[unlikely]] return nullptr;
  return fast::allocate_block<StandardPolicy>(size, align);
}

inline void ThreadAllocator::free(void* block, std::size_t size, std::size_t align) noexcept {
  fast::free_block<StandardPolicy>(block, size, align);
}

template <class Policy>
void* PolicyAllocator<Policy>::allocate(std::size_t size, std::size_t align) {
  void* block = fast::allocate_block<Policy>(size, align);
  if (block == nullptr) [[unlikely]] sorn_base::allocation_failed(size);
  return block;
}

template <class Policy>
void* PolicyAllocator<Policy>::try_allocate(std::size_t size, std::size_t align) noexcept {
  if (size > static_cast<std::size_t>(PTRDIFF_MAX)) [[unlikely]] return nullptr;
  return fast::allocate_block<Policy>(size, align);
}

template <class Policy>
void PolicyAllocator<Policy>::free(void* block, std::size_t size, std::size_t align) noexcept {
  fast::free_block<Policy>(block, size, align);
}

}  // namespace kaldurine::local
