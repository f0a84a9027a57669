// Segment pools, fresh segment mappings and the release of empty segments.
#include "kaldurine/arena/segment/pool.hpp"

#include <pthread.h>

#include <cstdlib>

#include "barvik/query/cache.hpp"
#include "kaldurine/arena/huge.hpp"
#include "kaldurine/backend/unix.hpp"
#include "kaldurine/core/options.hpp"

namespace kaldurine::arena {

using core::types::kNodeSlots;
using core::types::kSegmentMapping;
using core::types::kSegmentSize;

constinit WrapperBackendPools WRAPPER_BACKEND_POOLS;

namespace {

// Pops from the thread's own node slot that found nothing; every 32nd asks
// the node again (the thread may have moved).
constinit thread_local std::uint32_t MISS_COUNT = 0;

}  // namespace

// ---- node records ----------------------------------------------------------------

void NodeRecord::push(SegmentHeader* segment) noexcept {
  lock.lock();
  stack.push_chain(segment, segment, 1);
  lock.unlock();
}

SegmentHeader* NodeRecord::pop() noexcept {
  lock.lock();
  SegmentHeader* segment = stack.pop();
  lock.unlock();
  return segment;
}

SegmentHeader* GlobalSegmentPool::pop() noexcept {
  std::uint32_t node = barvik::query::cache::cached_node();
  if (SegmentHeader* found = nodes[node % kNodeSlots].pop()) return found;
  if (MISS_COUNT <= 30) {
    ++MISS_COUNT;
  } else {
    MISS_COUNT = 0;
    const std::uint32_t fresh = barvik::query::cache::refresh_cached_node();
    if (fresh % kNodeSlots != node % kNodeSlots) {
      if (SegmentHeader* found = nodes[fresh % kNodeSlots].pop()) return found;
    }
    node = fresh;
  }
  for (std::uint32_t step = 1; step < kNodeSlots; ++step) {
    if (SegmentHeader* found = nodes[(node + step) % kNodeSlots].pop()) return found;
  }
  return nullptr;
}

// ---- segment sources -------------------------------------------------------------

SegmentHeader* pop_free_segment() noexcept {
  SegmentHeader* segment = WRAPPER_BACKEND_POOLS.free_segments.pop();
  if (segment != nullptr) core::types::reset_segment_header(segment);
  return segment;
}

bool unmap_segment(SegmentHeader* segment) noexcept {
  if (segment->mapping_base == 0) return false;
  return backend::unmap_counted(segment->mapping_base, kSegmentMapping);
}

std::uint64_t purge_free_segments() noexcept {
  std::uint64_t released = 0;
  for (NodeRecord& record : WRAPPER_BACKEND_POOLS.free_segments.nodes) {
    record.lock.lock();
    std::uint64_t taken = 0;
    SegmentHeader* chain = record.stack.take_all(&taken);
    record.lock.unlock();
    while (chain != nullptr) {
      SegmentHeader* next = core::TaggedStack::address(chain->pool_link);
      if (!unmap_segment(chain)) {
        // Keep what cannot go: this segment and the rest of the chain.
        SegmentHeader* last = chain;
        std::uint64_t length = 1;
        while (last->pool_link != 0) {
          last = core::TaggedStack::address(last->pool_link);
          ++length;
        }
        record.lock.lock();
        record.stack.push_chain(chain, last, length);
        record.lock.unlock();
        break;
      }
      ++released;
      chain = next;
    }
  }
  return released;
}

namespace {

SegmentHeader* map_segment_once() noexcept {
  void* base = backend::map_counted(kSegmentMapping, true);
  return static_cast<SegmentHeader*>(base);
}

}  // namespace

SegmentHeader* map_fresh_segment() noexcept {
  void* base = map_segment_once();
  std::uint32_t node = barvik::query::cache::cached_node();
  if (base == nullptr) {
    NodeRecord& record = WRAPPER_BACKEND_POOLS.free_segments.nodes[node % kNodeSlots];
    const std::uint64_t released = purge_free_segments();
    record.purge_releases.fetch_add(released, std::memory_order_relaxed);
    record.purges.fetch_add(1, std::memory_order_relaxed);
    WRAPPER_BACKEND_POOLS.huge.drain();
    base = map_segment_once();
    record.retry_mappings.fetch_add(1, std::memory_order_relaxed);
    if (base == nullptr) return nullptr;
    record.retry_successes.fetch_add(1, std::memory_order_relaxed);
  }
  const auto mapping = reinterpret_cast<std::uint64_t>(base);
  core::types::AllocatedSegment allocated{};
  if (!core::types::initialize_allocated_segment(mapping, node, &allocated)) {
    backend::unmap_counted(mapping, kSegmentMapping);
    return nullptr;
  }
  const auto window = reinterpret_cast<std::uint64_t>(allocated.segment);
  backend::prefer_node(window, kSegmentSize, node);
  backend::decommit(mapping, window - mapping);
  backend::decommit(allocated.window_end, allocated.mapping_end - allocated.window_end);
  return allocated.segment;
}

Acquisition acquire_policy_compatible_segment(std::uint8_t policy) noexcept {
  SegmentHeader* chain = nullptr;  // abandoned segments of another policy
  Acquisition result{Acquired::Failure, nullptr};
  while (true) {
    if (SegmentHeader* fresh = pop_free_segment()) {
      result = {Acquired::Fresh, fresh};
      break;
    }
    SegmentHeader* abandoned = WRAPPER_BACKEND_POOLS.abandoned.pop();
    if (abandoned == nullptr) {
      SegmentHeader* mapped = map_fresh_segment();
      if (mapped != nullptr) result = {Acquired::Fresh, mapped};
      break;
    }
    if (abandoned->policy == policy) {
      result = {Acquired::Adopted, abandoned};
      break;
    }
    abandoned->pool_link = reinterpret_cast<std::uint64_t>(chain);
    chain = abandoned;
  }
  while (chain != nullptr) {
    SegmentHeader* next = reinterpret_cast<SegmentHeader*>(chain->pool_link);
    WRAPPER_BACKEND_POOLS.abandoned.nodes[chain->node % kNodeSlots].push(chain);
    chain = next;
  }
  return result;
}

void deallocate_segment(SegmentHeader* segment) noexcept {
  NodeRecord& record = WRAPPER_BACKEND_POOLS.free_segments.nodes[segment->node % kNodeSlots];
  // Read before the lock: concurrent releases may leave the pool slightly
  // above the limit.
  if (record.stack.count.load(std::memory_order_relaxed) <
      core::options::MAX_RETAINED_SEGMENTS.load(std::memory_order_relaxed)) {
    record.push(segment);
    return;
  }
  if (unmap_segment(segment)) return;
  record.push(segment);  // cannot be unmapped: kept rather than lost
}

// ---- fork --------------------------------------------------------------------------

namespace {

template <class F>
void for_each_lock(F&& f) noexcept {
  WrapperBackendPools& pools = WRAPPER_BACKEND_POOLS;
  for (HugeNode& node : pools.huge.nodes) {
    for (HugeBucket& bucket : node.buckets) {
      f(bucket.lower.lock);
      f(bucket.upper.lock);
    }
  }
  for (NodeRecord& record : pools.free_segments.nodes) f(record.lock);
  for (NodeRecord& record : pools.abandoned.nodes) f(record.lock);
}

}  // namespace

void lock_all_pools() noexcept {
  for_each_lock([](core::SpinLock& lock) { lock.lock(); });
}

void unlock_all_pools() noexcept {
  for_each_lock([](core::SpinLock& lock) { lock.unlock(); });
}

namespace {
// A child of a process that forked while another thread held a pool lock
// must find every lock free: all are taken across the fork. Registered when
// the library is loaded: registered by the first thread to use a pool, the
// handlers could miss a fork already under way in another thread (a fork
// runs only the handlers it found when it began), and that thread could
// then hold a pool lock across it. Registered before every other handler
// of the library (constructor priority 101, ahead of the default static
// initialisation), because a fork runs the prepare handlers last-registered
// first: the pools are the lowest locks, and a thread that holds a higher
// one (the executor's creation lock) may be allocating from them, so the
// pools must be taken last.
[[gnu::constructor(101)]] void register_fork_handlers() {
  pthread_atfork(lock_all_pools, unlock_all_pools, unlock_all_pools);
}
}  // namespace

}  // namespace kaldurine::arena
