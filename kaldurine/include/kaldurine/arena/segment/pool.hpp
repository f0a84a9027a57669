// Where segments and huge mappings wait between owners: the per-node pools.
//
// Three pools share one static record, `WRAPPER_BACKEND_POOLS`: the huge pool
// (released huge mappings by size bucket), the free segment pool (segments
// without live blocks) and the abandoned segment pool (segments that exiting
// threads left with live blocks). Each is indexed by NUMA node mod 16 and
// every slot is a tagged stack behind its own one-byte spin lock; a thread
// holds at most one of these locks at a time, so they cannot deadlock.
#pragma once

#include <atomic>
#include <cstdint>

#include "kaldurine/core/spin_lock.hpp"
#include "kaldurine/core/types/segment.hpp"

namespace kaldurine::arena {

using core::types::SegmentHeader;

struct alignas(64) NodeRecord {
  core::SpinLock lock;
  core::TaggedStack stack;
  // Free segment pool only; kept for inspection.
  std::atomic<std::uint64_t> purge_releases{0};
  std::atomic<std::uint64_t> purges{0};
  std::atomic<std::uint64_t> retry_mappings{0};
  std::atomic<std::uint64_t> retry_successes{0};

  void push(SegmentHeader* segment) noexcept;  // takes the lock
  SegmentHeader* pop() noexcept;               // takes the lock
};

struct GlobalSegmentPool {
  NodeRecord nodes[core::types::kNodeSlots];

  // The calling thread's node slot first, then the others in ring order.
  SegmentHeader* pop() noexcept;
};

// One half of a huge-pool bucket. `bytes` and the stack change together
// under the lock, so they never disagree once the lock is released.
struct alignas(64) HugeHalf {
  core::SpinLock lock;
  core::TaggedStack stack;
  std::atomic<std::uint64_t> bytes{0};
};

struct HugeBucket {
  HugeHalf lower;  // lengths up to 1.5 x the bucket's lower bound
  HugeHalf upper;
};

inline constexpr std::uint32_t kHugeBuckets = 11;

struct HugeNode {
  HugeBucket buckets[kHugeBuckets];
  alignas(64) std::atomic<std::uint64_t> total_count{0};
  std::atomic<std::uint64_t> total_bytes{0};
};

struct GlobalHugePool {
  HugeNode nodes[core::types::kNodeSlots];

  // A pooled mapping at least `length` long from node `slot`, searching from
  // bucket `start_bucket` upwards; null when none.
  SegmentHeader* pop_from_node(std::uint64_t length, std::uint32_t slot, std::uint32_t start_bucket) noexcept;
  // Pops from one half until a mapping of at least `length` comes out; the
  // shorter ones go back in one push.
  SegmentHeader* pop_fitting_from_exact_bucket(HugeNode& node, HugeHalf& half, std::uint64_t length) noexcept;
  // Admits a released mapping; false when the limits refuse it.
  bool push(SegmentHeader* header) noexcept;
  // Unmaps every pooled mapping.
  void drain() noexcept;
};

struct WrapperBackendPools {
  GlobalHugePool huge;
  GlobalSegmentPool free_segments;
  GlobalSegmentPool abandoned;
};
extern WrapperBackendPools WRAPPER_BACKEND_POOLS;

// Pops a free segment and resets its header for a new owner.
SegmentHeader* pop_free_segment() noexcept;

// A fresh 4 MiB mapping with its 2 MiB window initialised; on a failed
// mapping purges the retained segments and huge mappings and tries once more.
SegmentHeader* map_fresh_segment() noexcept;

enum class Acquired { Fresh, Adopted, Failure };
struct Acquisition {
  Acquired kind;
  SegmentHeader* segment;
};
Acquisition acquire_policy_compatible_segment(std::uint8_t policy) noexcept;

// Releases an empty segment that already left its owner's lists.
void deallocate_segment(SegmentHeader* segment) noexcept;

// Unmaps every segment of the free segment pool; a segment that cannot be
// unmapped goes back with the rest of its chain. Returns how many went.
std::uint64_t purge_free_segments() noexcept;

// Unmaps a segment's whole mapping; false when that failed or the base is
// unknown.
bool unmap_segment(SegmentHeader* segment) noexcept;

// Every pool lock held across fork (handlers registered when the library is
// loaded), released (parent) or reset (child).
void lock_all_pools() noexcept;
void unlock_all_pools() noexcept;

}  // namespace kaldurine::arena
