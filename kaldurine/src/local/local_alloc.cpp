// The thread allocator's cold paths: refill, page retirement, remote frees and
// their reclaim, periodic defragmentation and the thread-exit hand-back.
//
// Everything here runs on the owning thread and touches its own lists
// without locks; the only shared word of a page is its thread-free stack.
// `busy` is set around every path that rearranges the lists, so a hook or a
// nested allocation on the same thread takes the huge or remote route
// instead of re-entering them.
//
// The refill serves one policy at a time (plain or encoded links, lazy or
// randomized pages), passed down from the front that called it; the paths
// that work on a segment without a front (remote frees, reclaim,
// defragmentation, thread exit) read the encoding from the segment's policy
// byte, which never changes while the segment is owned.
#include "kaldurine/local/local_alloc.hpp"

#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <numeric>
#include <string>
#include <type_traits>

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

namespace {

using fast::corrupted;

constexpr std::uint32_t kColdOperationsPerDefragmentation = 64;
constexpr std::uint32_t kFullListScan = 128;
constexpr std::uint32_t kFreePageScan = 16;
// A reclaim walk never follows more links than this. The stack's 16-bit
// count stops a walk sooner; the limit holds even if that check changes.
constexpr std::uint64_t kReclaimWalkLimit = 65539;
// Any non-zero constants: used only when the system's random source fails.
constexpr std::uint64_t kProcessKeyFallback = 0x2545f4914f6cdd1dull;
constexpr std::uint64_t kThreadSeedFallback = 0xd1b54a32d192ed03ull;

std::atomic<std::uint64_t> PROCESS_KEY{0};
constinit thread_local std::uint64_t TLS_SEED = 0;

std::uint8_t policy_byte(bool encoded) noexcept { return encoded ? 1 : 0; }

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

// A pop for the refill, which serves one policy: a page of a segment of the
// other encoding on this allocator's lists is corruption, and decoding its
// links with the wrong rule would follow garbage.
std::uint64_t take_checked(Page* page, bool encoded) noexcept {
  if (core::types::segment_of_page(page)->policy != policy_byte(encoded)) corrupted();
  return encoded ? fast::take_block<true>(page) : fast::take_block<false>(page);
}

void* take_counted(Page* page, bool encoded) noexcept {
  const std::uint64_t block = take_checked(page, encoded);
  if (block == 0) return nullptr;
  fast::count_block(page);
  return reinterpret_cast<void*>(block);
}

// Stores a link into a free block (poisoned apart from the moment of the
// write), encoded by the page's key when `mask` is non-zero.
void store_link(std::uint64_t block, std::uint64_t link, std::uint64_t mask) noexcept {
  KALDURINE_UNPOISON(reinterpret_cast<void*>(block), 8);
  *reinterpret_cast<std::uint64_t*>(block) = link == 0 ? 0 : link ^ mask;
  KALDURINE_POISON(reinterpret_cast<void*>(block), 8);
}

// The mask of a page's links under its segment's policy: 0 for plain links.
std::uint64_t mask_of(const SegmentHeader* segment, const Page* page) noexcept {
  return segment->policy == 1 ? fast::link_mask(page) : 0;
}

// ---- randomized pages ---------------------------------------------------------------------

// The seed of one randomized page: the allocator's xorshift state, advanced
// once per page, mixed with the bin and the descriptor's address. The state
// is seeded on first use from the thread seed and the allocator's address.
std::uint64_t next_page_seed(ThreadAllocator* allocator, const Page* page, std::uint32_t bin) noexcept {
  if (allocator->random_state == kRandomSentinel) {
    const std::uint64_t seed = get_tls_seed() ^ reinterpret_cast<std::uintptr_t>(allocator);
    allocator->random_state = seed != 0 ? seed : kRandomSentinel;  // xorshift must never hold 0
  }
  allocator->random_state = xorshift64(allocator->random_state);
  return allocator->random_state ^ (std::uint64_t{bin} << 17) ^ reinterpret_cast<std::uintptr_t>(page);
}

// The first of s mod n, s mod n + 1, ... (mod n) that is co-prime to n, a
// candidate 0 counting as 1. Stepping by it visits every block index once;
// 1 is co-prime to everything, so the search ends within n candidates.
std::uint64_t co_prime_step(std::uint64_t s, std::uint64_t n) noexcept {
  for (std::uint64_t candidate = s % n;; candidate = (candidate + 1) % n) {
    const std::uint64_t m = candidate == 0 ? 1 : candidate;
    if (std::gcd(m, n) == 1) return m;
  }
}

// Threads all blocks of a freshly formatted page over its two lists: from
// index (s >> 16) mod n in steps co-prime to n, block j going to list B when
// bit 0 of ((s >> 8) ^ j) is set, else to A. Each list is built head to
// tail in the order of the walk, so pops follow it. Nothing is left to carve.
void thread_in_random_order(Page* page, std::uint64_t s, std::uint64_t mask) noexcept {
  const std::uint64_t n = BLOCKS_PER_PAGE[page->bin];
  const std::uint64_t step = co_prime_step(s, n);
  const std::uint64_t start = core::types::page_start(page);
  std::uint64_t tail_a = 0;
  std::uint64_t tail_b = 0;
  std::uint64_t j = (s >> 16) % n;
  for (std::uint64_t k = 0; k < n; ++k, j = (j + step) % n) {
    const std::uint64_t block = start + j * page->block_size;
    const bool to_b = (((s >> 8) ^ j) & 1) != 0;
    std::uint64_t& tail = to_b ? tail_b : tail_a;
    if (tail == 0) {
      (to_b ? page->free_b : page->free_a) = block;
    } else {
      store_link(tail, block, mask);
    }
    tail = block;
  }
  if (tail_a != 0) store_link(tail_a, 0, mask);
  if (tail_b != 0) store_link(tail_b, 0, mask);
  page->bump = static_cast<std::uint32_t>(n);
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
void* reclaim_then_take(ThreadAllocator* allocator, Page* page, bool encoded) noexcept {
  if (reclaim_page(allocator, core::types::segment_of_page(page), page) == 0) return nullptr;
  void* block = take_counted(page, encoded);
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

void* install_page(ThreadAllocator* allocator, Page* page, std::uint32_t bin, bool encoded, bool randomized) noexcept {
  initialize_free_list_in_segment_dynamic(allocator, page, bin, encoded, randomized);
  push_page(allocator, page, kQueueBin);
  ++allocator->statistics[kStatPagesInstalled];
  void* block = take_counted(page, encoded);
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

// When the bin's own pages have nothing left: install a page from the
// free-page list, else carve a fresh page of the active segment, else take a
// segment of this policy (an empty one, an abandoned one left by an exited
// thread, or a new mapping) and install one of its pages. An adopted segment
// without an empty page only adds its pages to the lists, and the search
// starts over with the free-page list it may have filled.
void* install_from_elsewhere(ThreadAllocator* allocator, std::uint32_t bin, bool encoded, bool randomized) noexcept {
  while (true) {
    if (allocator->free_pages != nullptr) {
      ++allocator->statistics[kStatFreePageVisits];
      Page* page = choose_free_page(allocator);
      unlink_page(allocator, page);
      ++allocator->statistics[kStatFreePagesReused];
      return install_page(allocator, page, bin, encoded, randomized);
    }
    SegmentHeader* active = allocator->active_segment;
    if (active != nullptr && allocator->next_fresh_page < kPagesPerSegment) {
      Page* page = &active->pages[allocator->next_fresh_page++];
      ++allocator->statistics[kStatFreshPages];
      return install_page(allocator, page, bin, encoded, randomized);
    }
    const arena::Acquisition acquired = arena::acquire_policy_compatible_segment(policy_byte(encoded));
    if (acquired.kind == arena::Acquired::Failure) return nullptr;
    SegmentHeader* segment = acquired.segment;
    // Keyed before it gets an owner: the policy byte never changes while a
    // segment is owned. An adopted encoded segment keeps its keys, which
    // its free blocks' links are encoded with.
    if (encoded && segment->policy == 0) initialize_segment_keys(segment);
    adopt_segment(allocator, segment);
    if (acquired.kind == arena::Acquired::Fresh) {
      ++allocator->statistics[kStatFreshSegments];
      allocator->next_fresh_page = 2;
      return install_page(allocator, &segment->pages[1], bin, encoded, randomized);
    }
    ++allocator->statistics[kStatAdoptedSegments];
    allocator->next_fresh_page = kPagesPerSegment;
    if (Page* kept = sort_adopted_pages(allocator, segment)) {
      return install_page(allocator, kept, bin, encoded, randomized);
    }
  }
}

// ---- thread exit ------------------------------------------------------------------------

// One thread-exit key per policy: a thread has one allocator for each policy
// it allocates with, and each is handed back on its own.
template <class Policy>
struct SlotKey {
  static inline pthread_key_t key;
  static inline pthread_once_t once = PTHREAD_ONCE_INIT;
};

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

void tear_down(LocalAllocatorSlot& slot, LocalAllocatorSlot*& cached) noexcept {
  ThreadAllocator* allocator = &slot.allocator;
  allocator->slot_state = 2;
  // Later allocations and frees on this thread (other thread-local
  // destructors) take the huge and remote routes, never this allocator.
  cached = nullptr;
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

template <class Policy>
void slot_destructor(void*) noexcept {
  tear_down(PolicySlots<Policy>::slot(), PolicySlots<Policy>::cached());
}

template <class Policy>
void make_slot_key() noexcept {
  pthread_key_create(&SlotKey<Policy>::key, slot_destructor<Policy>);
}

template <class Policy>
LocalAllocatorSlot* register_slot() noexcept {
  LocalAllocatorSlot& slot = PolicySlots<Policy>::slot();
  ThreadAllocator& allocator = slot.allocator;
  if (allocator.slot_state == 2) return nullptr;
  if (allocator.slot_state == 0) {
    pthread_once(&SlotKey<Policy>::once, make_slot_key<Policy>);
    pthread_setspecific(SlotKey<Policy>::key, &slot);
    allocator.slot_state = 1;
  }
  PolicySlots<Policy>::cached() = &slot;
  return &slot;
}

// A random 64-bit word from the system, 0 when none could be had. Never
// blocks: early in boot the pool may not be ready, and an allocation must
// not wait for it.
std::uint64_t draw_random() noexcept {
  std::uint64_t value = 0;
  if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) return 0;
  return value;
}

}  // namespace

// ---- refill --------------------------------------------------------------------------------

void* alloc_cold_raw(ThreadAllocator* allocator, std::uint32_t bin, bool encoded, bool randomized) noexcept {
  if (++allocator->cold_operations >= kColdOperationsPerDefragmentation) run_defragmentation_now(allocator);
  // The current page: remote frees first, else it is exhausted and moves to
  // the full list.
  if (Page* current = allocator->bins[bin]) {
    if (has_remote_frees(current)) {
      if (void* block = reclaim_then_take(allocator, current, encoded)) return block;
    }
    if (void* block = take_counted(current, encoded)) return block;
    move_page(allocator, current, kQueueFull);
  }
  if (Page* next = allocator->bins[bin]) {
    void* block = take_counted(next, encoded);
    if (block == nullptr && has_remote_frees(next)) block = reclaim_then_take(allocator, next, encoded);
    if (block != nullptr) {
      if (next->used == BLOCKS_PER_PAGE[bin]) move_page(allocator, next, kQueueFull);
      return block;
    }
  }
  std::uint32_t scanned = 0;
  for (Page* page = allocator->full[bin]; page != nullptr && scanned < kFullListScan; page = page->next, ++scanned) {
    if (!has_remote_frees(page)) continue;
    void* block = reclaim_then_take(allocator, page, encoded);
    if (block == nullptr) continue;
    if (page->used < BLOCKS_PER_PAGE[bin] && page->queue == kQueueFull) move_page(allocator, page, kQueueBin);
    return block;
  }
  return install_from_elsewhere(allocator, bin, encoded, randomized);
}

void* alloc_cold(ThreadAllocator* allocator, std::uint32_t bin) noexcept {
  return alloc_cold_raw(allocator, bin, false, false);
}

// ---- keys and page formatting ------------------------------------------------------------

std::uint64_t init_process_key() noexcept {
  // relaxed throughout: the key is one word that publishes nothing else, and
  // every thread reads that same word, so all agree on the first value
  // installed; a thread that loses the race gets it from the failed swap.
  std::uint64_t key = PROCESS_KEY.load(std::memory_order_relaxed);
  if (key != 0) return key;
  std::uint64_t drawn = draw_random();
  if (drawn == 0) drawn = kProcessKeyFallback;
  if (PROCESS_KEY.compare_exchange_strong(key, drawn, std::memory_order_relaxed, std::memory_order_relaxed)) {
    return drawn;
  }
  return key;
}

std::uint64_t get_tls_seed() noexcept {
  if (TLS_SEED == 0) {
    const std::uint64_t drawn = draw_random();
    TLS_SEED = drawn != 0 ? drawn : kThreadSeedFallback;
  }
  return TLS_SEED;
}

void initialize_segment_keys(SegmentHeader* segment) noexcept {
  const std::uint64_t mix = get_tls_seed() ^ init_process_key();
  for (std::uint32_t i = 0; i < kPagesPerSegment; ++i) {
    segment->page_keys[i] = core::types::page_start(segment, i) ^ mix;
  }
  segment->policy = 1;
}

void initialize_free_list_in_segment_dynamic(ThreadAllocator* allocator, Page* page, std::uint32_t bin, bool encoded,
                                             bool randomized) noexcept {
  SegmentHeader* segment = core::types::segment_of_page(page);
  page->block_size = BIN_SIZE[bin];
  page->bin = static_cast<std::uint8_t>(bin);
  page->used = 0;
  clear_live_bit(segment, page);
  page->bump = 0;
  page->free_a = 0;
  page->free_b = 0;
  KALDURINE_POISON(reinterpret_cast<void*>(core::types::page_start(page)), core::types::kPageSize);
  // Lazily carved: formatting writes no block memory.
  if (!randomized) return;
  thread_in_random_order(page, next_page_seed(allocator, page, bin), encoded ? fast::link_mask(page) : 0);
}

// ---- entry points of the fast paths -----------------------------------------------------

template <class Policy>
void* thread_alloc_cold(std::uint32_t bin, std::uint64_t size, std::uint64_t align, ThreadAllocator* allocator) noexcept {
  if (allocator == nullptr) {
    init_options_from_env();
    LocalAllocatorSlot* slot = PolicySlots<Policy>::cached();
    if (slot == nullptr) slot = register_slot<Policy>();
    if (slot != nullptr) allocator = &slot->allocator;
  }
  if (allocator != nullptr && allocator->busy == 0) {
    allocator->busy = 1;
    void* block;
    if constexpr (std::is_same_v<Policy, StandardPolicy>) {
      block = alloc_cold(allocator, bin);
    } else {
      block = alloc_cold_raw(allocator, bin, Policy::kEncoded, Policy::kRandomized);
    }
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

template void* thread_alloc_cold<StandardPolicy>(std::uint32_t, std::uint64_t, std::uint64_t, ThreadAllocator*) noexcept;
template void* thread_alloc_cold<EncodedPolicy>(std::uint32_t, std::uint64_t, std::uint64_t, ThreadAllocator*) noexcept;
template void* thread_alloc_cold<RandomizedPolicy>(std::uint32_t, std::uint64_t, std::uint64_t,
                                                   ThreadAllocator*) noexcept;
template void* thread_alloc_cold<FreeListPolicy<true, true>>(std::uint32_t, std::uint64_t, std::uint64_t,
                                                             ThreadAllocator*) noexcept;

void* reclaim_and_take(ThreadAllocator* allocator, Page* page, bool encoded) noexcept {
  if (reclaim_page(allocator, core::types::segment_of_page(page), page) == 0) return nullptr;
  // Counted by the fast path.
  const std::uint64_t block = encoded ? fast::take_block<true>(page) : fast::take_block<false>(page);
  if (block == 0) sorn_base::fatal("invariant: reclaimed remote frees populate the page-local free list");
  return reinterpret_cast<void*>(block);
}

void free_local_cold(ThreadAllocator* allocator, void* block, Page* page, SegmentHeader* segment) noexcept {
  const auto address = reinterpret_cast<std::uint64_t>(block);
  if (allocator->busy != 0) return thread_free_cold(block, page);
  // The caller's front owns the segment, so its policy byte is the front's.
  const bool encoded = segment->policy == 1;
  if (page->queue == kQueueFull) {
    if (encoded) {
      fast::push_local<true>(page, address);
    } else {
      fast::push_local<false>(page, address);
    }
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
  *reinterpret_cast<std::uint64_t*>(address) = encoded ? fast::encode_link<true>(page, page->free_a) : page->free_a;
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
  // The stack's links use the page's encoding whichever front frees. The
  // policy byte and keys were written before the segment got its owner, and
  // the block reached this thread after that.
  SegmentHeader* segment = core::types::segment_of_page(page);
  if (segment->policy > 1) corrupted();
  const std::uint64_t mask = mask_of(segment, page);
  std::uint64_t word = page->thread_free.load(std::memory_order_relaxed);
  while (true) {
    if ((word & core::types::kAddressMask) == address) corrupted();  // freed twice in a row
    const std::uint64_t head = word & core::types::kAddressMask;
    KALDURINE_UNPOISON(block, 8);
    *static_cast<std::uint64_t*>(block) = head == 0 ? 0 : head ^ mask;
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
  if (segment == nullptr || reinterpret_cast<std::uintptr_t>(segment) % 8 != 0 || segment->policy != policy ||
      policy > 1) {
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
  // The whole chain is walked before any of it joins a local list: it must
  // stay inside the page (every block is checked before its link is read)
  // and hold exactly `count` blocks, so a cycle or a foreign link aborts
  // instead of being followed (a link that decodes to 0 ends the chain
  // short of the count).
  const std::uint64_t mask = mask_of(segment, page);
  const std::uint64_t start = core::types::page_start(page);
  std::uint64_t last = 0;
  std::uint64_t seen = 0;
  for (std::uint64_t block = head; block != 0; ++seen) {
    if (seen == count || seen == kReclaimWalkLimit || block % 16 != 0 || block < start ||
        block + page->block_size > start + core::types::kPageSize) {
      corrupted();
    }
    last = block;
    KALDURINE_UNPOISON(reinterpret_cast<void*>(block), 8);
    const std::uint64_t stored = *reinterpret_cast<const std::uint64_t*>(block);
    KALDURINE_POISON(reinterpret_cast<void*>(last), 8);
    block = stored == 0 ? 0 : stored ^ mask;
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
  store_link(last, *list, mask);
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
