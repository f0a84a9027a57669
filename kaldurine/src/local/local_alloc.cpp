// The thread allocator's cold paths: refill, page retirement, remote frees and
// their reclaim, periodic defragmentation and the thread-exit hand-back.
//
// Everything here runs on the owning thread and touches its own lists
// without locks; the only shared word of a page is its thread-free stack.
// `busy` is set around every path that rearranges the lists, so a hook or a
// nested allocation on the same thread takes the huge or remote route
// instead of re-entering them.
#include "kaldurine/local/local_alloc.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kaldurine/arena/segment/pool.hpp"
#include "kaldurine/core/options.hpp"
#include "kaldurine/local/options.hpp"
#include "sorn_base/fatal.hpp"

namespace kaldurine::local {

using core::types::BLOCKS_PER_PAGE;
using core::types::BIN_SIZE;
using core::types::kPagesPerSegment;
using core::types::kQueueBin;
using core::types::kQueueFreePages;
using core::types::kQueueFull;
using core::types::kQueueNone;

constinit thread_local LocalAllocatorSlot ALLOCATOR_SLOT;
constinit thread_local LocalAllocatorSlot* CACHED_SLOT_PTR = nullptr;
std::atomic<std::uint64_t> CROSS_THREAD_RECLAIMED_BLOCKS{0};

void allocation_failed(std::size_t size) noexcept {
  // Formatted into a fixed buffer and written in one call: nothing here may
  // allocate, the allocator is what just failed.
  char report[96];
  int len = std::snprintf(report, sizeof report, "memory allocation of %zu bytes failed\n", size);
  if (len > 0) {
    ssize_t ignored = ::write(2, report, static_cast<std::size_t>(len) < sizeof report ? len : sizeof report - 1);
    (void)ignored;
  }
  std::abort();
}

namespace {

using fast::corrupted;

constexpr std::uint32_t kColdOperationsPerDefragmentation = 64;
constexpr std::uint32_t kFullListScan = 128;
constexpr std::uint32_t kFreePageScan = 16;

// ---- page lists ----------------------------------------------------------------------

Page** list_head(ThreadAllocator* allocator, std::uint8_t queue, std::uint8_t bin) noexcept {
  switch (queue) {
    case kQueueBin:
      return &allocator->bins[bin];
    case kQueueFull:
      return &allocator->full[bin];
    case kQueueFreePages:
      return &allocator->free_pages;
    default:
      corrupted();
  }
}

void unlink_page(ThreadAllocator* allocator, Page* page) noexcept {
  Page** head = list_head(allocator, page->queue, page->bin);
  if (page->prev != nullptr) {
    page->prev->next = page->next;
  } else {
    *head = page->next;
  }
  if (page->next != nullptr) page->next->prev = page->prev;
  page->next = page->prev = nullptr;
  page->queue = kQueueNone;
  core::types::segment_of_page(page)->queued_mask &= ~(1u << page->page_index);
}

void push_page(ThreadAllocator* allocator, Page* page, std::uint8_t queue) noexcept {
  page->queue = queue;
  Page** head = list_head(allocator, queue, page->bin);
  page->prev = nullptr;
  page->next = *head;
  if (*head != nullptr) (*head)->prev = page;
  *head = page;
  core::types::segment_of_page(page)->queued_mask |= 1u << page->page_index;
}

void move_page(ThreadAllocator* allocator, Page* page, std::uint8_t queue) noexcept {
  unlink_page(allocator, page);
  push_page(allocator, page, queue);
}

// Links a page into its bin list right behind the current page (as the head
// when the list is empty), so the current page keeps its place.
void push_behind_current(ThreadAllocator* allocator, Page* page) noexcept {
  Page* current = allocator->bins[page->bin];
  if (current == nullptr) return push_page(allocator, page, kQueueBin);
  page->queue = kQueueBin;
  page->prev = current;
  page->next = current->next;
  if (current->next != nullptr) current->next->prev = page;
  current->next = page;
  core::types::segment_of_page(page)->queued_mask |= 1u << page->page_index;
}

bool only_page_of_bin_list(const ThreadAllocator* allocator, const Page* page) noexcept {
  return page->queue == kQueueBin && allocator->bins[page->bin] == page && page->next == nullptr;
}

void clear_live_bit(SegmentHeader* segment, const Page* page) noexcept {
  if (segment->active == 0) segment->live_mask &= ~(1u << page->page_index);
}

void recompute_live_mask(SegmentHeader* segment) noexcept {
  std::uint32_t mask = 0;
  for (std::uint32_t i = 1; i < kPagesPerSegment; ++i) {
    if (segment->pages[i].used != 0) mask |= 1u << i;
  }
  segment->live_mask = mask;
}

// Standard policy: lazily carved, so formatting writes no block memory.
void format_page(Page* page, std::uint32_t bin) noexcept {
  SegmentHeader* segment = core::types::segment_of_page(page);
  page->block_size = BIN_SIZE[bin];
  page->bin = static_cast<std::uint8_t>(bin);
  page->used = 0;
  clear_live_bit(segment, page);
  page->bump = 0;
  page->free_a = 0;
  page->free_b = 0;
  KALDURINE_POISON(reinterpret_cast<void*>(core::types::page_start(page)), core::types::kPageSize);
}

void* take_counted(Page* page) noexcept {
  const std::uint64_t block = fast::take_block(page);
  if (block == 0) return nullptr;
  fast::count_block(page);
  return reinterpret_cast<void*>(block);
}

std::uint32_t reclaim_page(ThreadAllocator* allocator, SegmentHeader* segment, Page* page) noexcept {
  const std::uint32_t reclaimed = reclaim_thread_free_in_segment(segment, page->page_index, segment->policy);
  allocator->statistics[kStatReclaimedBlocks] += reclaimed;
  return reclaimed;
}

bool has_remote_frees(const Page* page) noexcept {
  return (page->thread_free.load(std::memory_order_relaxed) & core::types::kAddressMask) != 0;
}

// Reclaims and pops; a reclaim that brought blocks but no pop is a broken
// invariant.
void* reclaim_then_take(ThreadAllocator* allocator, Page* page) noexcept {
  if (reclaim_page(allocator, core::types::segment_of_page(page), page) == 0) return nullptr;
  void* block = take_counted(page);
  if (block == nullptr) sorn_base::fatal("invariant: reclaimed remote frees populate the page-local free list");
  return block;
}

// ---- segments --------------------------------------------------------------------------

void run_defragmentation_now(ThreadAllocator* allocator) noexcept {
  allocator->cold_operations = 0;
  allocator->run_periodic_defragmentation();
}

void make_active(ThreadAllocator* allocator, SegmentHeader* segment) noexcept {
  SegmentHeader* previous = allocator->active_segment;
  if (previous != nullptr && previous != segment) {
    previous->active = 0;
    recompute_live_mask(previous);
  }
  segment->active = 1;
  allocator->active_segment = segment;
}

void adopt_segment(ThreadAllocator* allocator, SegmentHeader* segment) noexcept {
  segment->owner.store(allocator, std::memory_order_relaxed);
  segment->prev = nullptr;
  segment->next = allocator->segments;
  if (allocator->segments != nullptr) allocator->segments->prev = segment;
  allocator->segments = segment;
  ++allocator->segment_count;
  make_active(allocator, segment);
}

void remove_segment(ThreadAllocator* allocator, SegmentHeader* segment) noexcept {
  if (segment->prev != nullptr) {
    segment->prev->next = segment->next;
  } else {
    allocator->segments = segment->next;
  }
  if (segment->next != nullptr) segment->next->prev = segment->prev;
  segment->next = segment->prev = nullptr;
  --allocator->segment_count;
  segment->owner.store(nullptr, std::memory_order_relaxed);
  segment->active = 0;
}

void* install_page(ThreadAllocator* allocator, Page* page, std::uint32_t bin) noexcept {
  format_page(page, bin);
  push_page(allocator, page, kQueueBin);
  ++allocator->statistics[kStatPagesInstalled];
  void* block = take_counted(page);
  if (block == nullptr) corrupted();  // a freshly formatted page always carves
  if (page->used == BLOCKS_PER_PAGE[bin]) move_page(allocator, page, kQueueFull);
  return block;
}

// Rebuilds the lists of an adopted segment; returns its first empty page
// (kept for the request), or null.
Page* sort_adopted_pages(ThreadAllocator* allocator, SegmentHeader* segment) noexcept {
  segment->queued_mask = 0;
  Page* kept = nullptr;
  for (std::uint32_t i = 1; i < kPagesPerSegment; ++i) {
    Page* page = &segment->pages[i];
    page->queue = kQueueNone;
    page->next = page->prev = nullptr;
    if (page->block_size != 0 && has_remote_frees(page)) reclaim_page(allocator, segment, page);
    if (page->used > 0) {
      push_page(allocator, page, page->used < BLOCKS_PER_PAGE[page->bin] ? kQueueBin : kQueueFull);
    } else if (kept == nullptr) {
      kept = page;
    } else {
      push_page(allocator, page, kQueueFreePages);
    }
  }
  return kept;
}

Page* choose_free_page(ThreadAllocator* allocator) noexcept {
  Page* page = allocator->free_pages;
  for (std::uint32_t i = 0; page != nullptr && i < kFreePageScan; ++i, page = page->next) {
    if (core::types::segment_of_page(page)->live_mask != 0) return page;
  }
  return allocator->free_pages;
}

// Steps 5 to 7 of the refill: a free page, a fresh page, a new segment.
void* install_from_elsewhere(ThreadAllocator* allocator, std::uint32_t bin) noexcept {
  while (true) {
    if (allocator->free_pages != nullptr) {
      ++allocator->statistics[kStatFreePageVisits];
      Page* page = choose_free_page(allocator);
      unlink_page(allocator, page);
      ++allocator->statistics[kStatFreePagesReused];
      return install_page(allocator, page, bin);
    }
    SegmentHeader* active = allocator->active_segment;
    if (active != nullptr && allocator->next_fresh_page < kPagesPerSegment) {
      Page* page = &active->pages[allocator->next_fresh_page++];
      ++allocator->statistics[kStatFreshPages];
      return install_page(allocator, page, bin);
    }
    const arena::Acquisition acquired = arena::acquire_policy_compatible_segment(0);
    if (acquired.kind == arena::Acquired::Failure) return nullptr;
    SegmentHeader* segment = acquired.segment;
    adopt_segment(allocator, segment);
    if (acquired.kind == arena::Acquired::Fresh) {
      ++allocator->statistics[kStatFreshSegments];
      allocator->next_fresh_page = 2;
      return install_page(allocator, &segment->pages[1], bin);
    }
    ++allocator->statistics[kStatAdoptedSegments];
    allocator->next_fresh_page = kPagesPerSegment;
    if (Page* kept = sort_adopted_pages(allocator, segment)) return install_page(allocator, kept, bin);
  }
}

void* alloc_cold(ThreadAllocator* allocator, std::uint32_t bin) noexcept {
  if (++allocator->cold_operations >= kColdOperationsPerDefragmentation) run_defragmentation_now(allocator);
  // The current page: remote frees first, else it is exhausted and moves to
  // the full list.
  if (Page* current = allocator->bins[bin]) {
    if (has_remote_frees(current)) {
      if (void* block = reclaim_then_take(allocator, current)) return block;
    }
    if (void* block = take_counted(current)) return block;
    move_page(allocator, current, kQueueFull);
  }
  if (Page* next = allocator->bins[bin]) {
    void* block = take_counted(next);
    if (block == nullptr && has_remote_frees(next)) block = reclaim_then_take(allocator, next);
    if (block != nullptr) {
      if (next->used == BLOCKS_PER_PAGE[bin]) move_page(allocator, next, kQueueFull);
      return block;
    }
  }
  std::uint32_t scanned = 0;
  for (Page* page = allocator->full[bin]; page != nullptr && scanned < kFullListScan; page = page->next, ++scanned) {
    if (!has_remote_frees(page)) continue;
    void* block = reclaim_then_take(allocator, page);
    if (block == nullptr) continue;
    if (page->used < BLOCKS_PER_PAGE[bin] && page->queue == kQueueFull) move_page(allocator, page, kQueueBin);
    return block;
  }
  return install_from_elsewhere(allocator, bin);
}

// ---- thread exit ------------------------------------------------------------------------

pthread_key_t SLOT_KEY;
pthread_once_t SLOT_KEY_ONCE = PTHREAD_ONCE_INIT;

// Used blocks of a segment after taking back its remote frees.
std::uint64_t settle_segment(ThreadAllocator* allocator, SegmentHeader* segment) noexcept {
  const std::uint8_t policy = segment->policy;
  std::uint64_t used = 0;
  for (std::uint32_t mask = segment->live_mask & ~1u; mask != 0; mask &= mask - 1) {
    if (segment->policy != policy) corrupted();
    Page* page = &segment->pages[__builtin_ctz(mask)];
    if (has_remote_frees(page)) reclaim_page(allocator, segment, page);
    used += page->used;
  }
  return used;
}

bool push_free_bounded(SegmentHeader* segment) noexcept {
  arena::NodeRecord& record = arena::WRAPPER_BACKEND_POOLS.free_segments.nodes[segment->node % core::types::kNodeSlots];
  if (record.stack.count.load(std::memory_order_relaxed) >=
      core::options::MAX_RETAINED_SEGMENTS.load(std::memory_order_relaxed)) {
    return false;
  }
  if (!record.lock.try_lock_bounded()) return false;
  record.stack.push_chain(segment, segment, 1);
  record.lock.unlock();
  return true;
}

void slot_destructor(void*) noexcept {
  LocalAllocatorSlot& slot = ALLOCATOR_SLOT;
  ThreadAllocator* allocator = &slot.allocator;
  allocator->slot_state = 2;
  // Later allocations and frees on this thread (other thread-local
  // destructors) take the huge and remote routes, never this allocator.
  CACHED_SLOT_PTR = nullptr;
  if (SegmentHeader* active = allocator->active_segment) {
    active->active = 0;
    recompute_live_mask(active);
    allocator->active_segment = nullptr;
  }
  SegmentHeader* chain = nullptr;
  SegmentHeader* last_added = nullptr;
  for (SegmentHeader* segment = allocator->segments; segment != nullptr;) {
    SegmentHeader* next = segment->next;
    const std::uint64_t used = settle_segment(allocator, segment);
    segment->owner.store(nullptr, std::memory_order_relaxed);
    segment->active = 0;
    segment->next = segment->prev = nullptr;
    // Empty: retained if the pool has room and its lock comes quickly, else
    // unmapped, else retained after all; what cannot be placed is abandoned.
    bool placed = used == 0 && (push_free_bounded(segment) || arena::unmap_segment(segment) ||
                                push_free_bounded(segment));
    if (!placed) {
      if (last_added == nullptr) last_added = segment;
      segment->pool_link = reinterpret_cast<std::uint64_t>(chain);
      chain = segment;
    }
    segment = next;
  }
  if (chain != nullptr) {
    // `last_added` is the chain's tail (the first one linked in).
    arena::NodeRecord& record = arena::WRAPPER_BACKEND_POOLS.abandoned.nodes[chain->node % core::types::kNodeSlots];
    std::uint64_t length = 0;
    for (SegmentHeader* s = chain; s != nullptr; s = reinterpret_cast<SegmentHeader*>(s->pool_link)) ++length;
    if (!record.lock.try_lock_bounded()) record.lock.lock();
    record.stack.push_chain(chain, last_added, length);
    record.lock.unlock();
  }
  CROSS_THREAD_RECLAIMED_BLOCKS.fetch_add(allocator->statistics[kStatReclaimedBlocks], std::memory_order_relaxed);
  const std::uint64_t random_state = allocator->random_state;
  *allocator = ThreadAllocator{};
  allocator->random_state = random_state;
  allocator->slot_state = 2;
}

void make_slot_key() noexcept { pthread_key_create(&SLOT_KEY, slot_destructor); }

LocalAllocatorSlot* register_slot() noexcept {
  ThreadAllocator& allocator = ALLOCATOR_SLOT.allocator;
  if (allocator.slot_state == 2) return nullptr;
  if (allocator.slot_state == 0) {
    pthread_once(&SLOT_KEY_ONCE, make_slot_key);
    pthread_setspecific(SLOT_KEY, &ALLOCATOR_SLOT);
    allocator.slot_state = 1;
  }
  CACHED_SLOT_PTR = &ALLOCATOR_SLOT;
  return &ALLOCATOR_SLOT;
}

}  // namespace

// ---- entry points of the fast paths -----------------------------------------------------

void* thread_alloc_cold(std::uint32_t bin, std::uint64_t size, std::uint64_t align, ThreadAllocator* allocator) noexcept {
  if (allocator == nullptr) {
    init_options_from_env();
    LocalAllocatorSlot* slot = CACHED_SLOT_PTR;
    if (slot == nullptr) slot = register_slot();
    if (slot != nullptr) allocator = &slot->allocator;
  }
  if (allocator != nullptr && allocator->busy == 0) {
    allocator->busy = 1;
    void* block = alloc_cold(allocator, bin);
    allocator->busy = 0;
    if (block != nullptr) {
      stats::record_alloc_with_size(bin, size);
      return block;
    }
  }
  // Busy, torn down or out of segments: a mapping of its own, freed as huge
  // because its page descriptor was never formatted.
  return arena::allocate_large_or_huge(size == 0 ? 1 : size, align);
}

void* reclaim_and_take(ThreadAllocator* allocator, Page* page) noexcept {
  if (reclaim_page(allocator, core::types::segment_of_page(page), page) == 0) return nullptr;
  const std::uint64_t block = fast::take_block(page);  // counted by the fast path
  if (block == 0) sorn_base::fatal("invariant: reclaimed remote frees populate the page-local free list");
  return reinterpret_cast<void*>(block);
}

void free_local_cold(ThreadAllocator* allocator, void* block, Page* page, SegmentHeader* segment) noexcept {
  const auto address = reinterpret_cast<std::uint64_t>(block);
  if (allocator->busy != 0) return thread_free_cold(block, page);
  if (page->queue == kQueueFull) {
    fast::push_local(page, address);
    if (--page->used != 0) {
      // Behind the current page, not in front of it: a page that just got
      // one block back would otherwise displace a current page with many,
      // which then sinks down the list and is never allocated from again;
      // pages drain instead of filling, and a bin holds three times the
      // pages its blocks need. The refill still takes it next.
      unlink_page(allocator, page);
      push_behind_current(allocator, page);
      return;
    }
    clear_live_bit(segment, page);
    move_page(allocator, page, segment == allocator->active_segment ? kQueueBin : kQueueFreePages);
    return;
  }
  // The last block of a page in a non-active segment: the page retires.
  allocator->busy = 1;
  if (page->used == 0 || address == page->free_a) corrupted();
  *reinterpret_cast<std::uint64_t*>(address) = page->free_a;
  KALDURINE_POISON(block, page->block_size);
  page->free_a = address;
  page->used = 0;
  clear_live_bit(segment, page);
  if (!only_page_of_bin_list(allocator, page)) move_page(allocator, page, kQueueFreePages);
  if (++allocator->cold_operations >= kColdOperationsPerDefragmentation) run_defragmentation_now(allocator);
  allocator->busy = 0;
}

void thread_free_cold(void* block, Page* page) noexcept {
  const auto address = reinterpret_cast<std::uint64_t>(block);
  // The descriptor is always the block's own (found by masking its address),
  // so its segment's policy is the block's segment's: nothing to compare.
  if (address < core::types::kSegmentSize || address > core::types::kAddressMask) corrupted();
  std::uint64_t word = page->thread_free.load(std::memory_order_relaxed);
  while (true) {
    if ((word & core::types::kAddressMask) == address) corrupted();  // freed twice in a row
    KALDURINE_UNPOISON(block, 8);
    *static_cast<std::uint64_t*>(block) = word & core::types::kAddressMask;
    // Poisoned before the push: once pushed, the owner may reclaim and hand
    // the block out again at any moment.
#if defined(__SANITIZE_ADDRESS__)
    KALDURINE_POISON(block, page->block_size);
#endif
    const std::uint64_t next = (((word >> 48) + 1) << 48) | address;
    // release: publishes the link written above; pairs with the acquire
    // exchange in `reclaim_thread_free_in_segment`.
    if (page->thread_free.compare_exchange_weak(word, next, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
}

std::uint32_t reclaim_thread_free_in_segment(SegmentHeader* segment, std::uint32_t page_index,
                                             std::uint8_t policy) noexcept {
  if (page_index >= kPagesPerSegment) sorn_base::fatal("index out of bounds: page index " + std::to_string(page_index));
  if (segment == nullptr || reinterpret_cast<std::uintptr_t>(segment) % 8 != 0 || segment->policy != policy) {
    corrupted();
  }
  Page* page = &segment->pages[page_index];
  const std::uint64_t word = page->thread_free.exchange(0, std::memory_order_acquire);
  const std::uint64_t count = word >> 48;
  const std::uint64_t head = word & core::types::kAddressMask;
  if (head == 0) {
    if (count != 0) corrupted();
    return 0;
  }
  if (count > page->used) corrupted();
  page->used -= static_cast<std::uint32_t>(count);
  if (page->used == 0) clear_live_bit(segment, page);
  // The chain must stay inside the page and hold exactly `count` blocks.
  const std::uint64_t start = core::types::page_start(page);
  std::uint64_t last = 0;
  std::uint64_t seen = 0;
  for (std::uint64_t block = head; block != 0; ++seen) {
    if (seen == count || block % 16 != 0 || block < start || block + page->block_size > start + core::types::kPageSize) {
      corrupted();
    }
    last = block;
    KALDURINE_UNPOISON(reinterpret_cast<void*>(block), 8);
    block = *reinterpret_cast<const std::uint64_t*>(block);
    KALDURINE_POISON(reinterpret_cast<void*>(last), 8);
  }
  if (seen != count) corrupted();
  std::uint64_t* list;
  if (page->free_a != 0 && page->free_b != 0) {
    list = fast::side_b(page) ? &page->free_b : &page->free_a;
  } else if (page->free_b != 0) {
    list = &page->free_b;
  } else {
    list = &page->free_a;
  }
  KALDURINE_UNPOISON(reinterpret_cast<void*>(last), 8);
  *reinterpret_cast<std::uint64_t*>(last) = *list;
  KALDURINE_POISON(reinterpret_cast<void*>(last), 8);
  *list = head;
  return static_cast<std::uint32_t>(count);
}

void ThreadAllocator::run_periodic_defragmentation() noexcept {
  for (SegmentHeader* segment = segments; segment != nullptr;) {
    SegmentHeader* next = segment->next;
    if (segment == active_segment) {
      segment = next;
      continue;
    }
    const std::uint8_t policy = segment->policy;
    std::uint64_t used = 0;
    for (std::uint32_t mask = segment->live_mask & ~1u; mask != 0; mask &= mask - 1) {
      if (segment->policy != policy) corrupted();
      Page* page = &segment->pages[__builtin_ctz(mask)];
      if (has_remote_frees(page)) reclaim_page(this, segment, page);
      if (page->used == 0 && (page->queue == kQueueBin || page->queue == kQueueFull) &&
          !only_page_of_bin_list(this, page)) {
        move_page(this, page, kQueueFreePages);
      }
      used += page->used;
    }
    if (used == 0 && segment_count > 3) {
      for (std::uint32_t mask = segment->queued_mask & ~1u; mask != 0; mask &= mask - 1) {
        unlink_page(this, &segment->pages[__builtin_ctz(mask)]);
      }
      remove_segment(this, segment);
      arena::deallocate_segment(segment);
    }
    segment = next;
  }
}

}  // namespace kaldurine::local
