// Huge mappings and the huge pool.
//
// Counter discipline: a half's byte count, its stack and the node totals are
// changed together under the half's lock, each by exactly what was pushed or
// popped. So a pop lowers the bytes once, a drain subtracts exactly what it
// took, and nothing can underflow or drift when the decay thread drains
// while other threads push and pop.
#include "kaldurine/arena/huge.hpp"

#include <bit>
#include <cstdlib>

#include "barvik/query/cache.hpp"
#include "kaldurine/arena/segment/pool.hpp"
#include "kaldurine/backend/unix.hpp"

namespace kaldurine::arena {

using core::types::kPageSize;
using core::types::kSegmentSize;

namespace {

// Used for alignments up to a page. The header sits on a kSegmentSize boundary, so one page
// further satisfies each smaller power of two as well.
constexpr std::uint64_t kUserOffset = kPageSize;  // 64 KiB after the header

// Bucket b holds lengths above 2^(13+b) up to 2^(14+b). The upper threshold is the midpoint:
// bucket 1 spans 16384 to 32768 and splits at 24576.
std::uint64_t bucket_floor(std::uint32_t bucket) noexcept { return std::uint64_t{1} << (13 + bucket); }
std::uint64_t upper_threshold(std::uint32_t bucket) noexcept { return bucket_floor(bucket) + bucket_floor(bucket) / 2; }

// huge_length is written after the reset so that its value stands whatever the reset does to the
// field. deallocate_large_or_huge tells a huge mapping from a plain segment by this field being
// nonzero.
void write_huge_header(SegmentHeader* header, std::uint64_t base, std::uint64_t length, std::uint32_t node) noexcept {
  header->mapping_base = base;
  header->node = node;
  core::types::reset_segment_header(header, false);
  header->huge_length = length;
}

// Pop the top of a half and lower its counts by exactly that mapping.
SegmentHeader* pop_counted(HugeNode& node, HugeHalf& half) noexcept {
  half.lock.lock();
  SegmentHeader* header = half.stack.pop();
  if (header != nullptr) {
    half.bytes.fetch_sub(header->huge_length, std::memory_order_relaxed);
    node.total_count.fetch_sub(1, std::memory_order_relaxed);
    node.total_bytes.fetch_sub(header->huge_length, std::memory_order_relaxed);
  }
  half.lock.unlock();
  return header;
}

// Reads the count without the lock, so it is only a hint. A push missed here costs at most a
// skipped reuse, and a pop looks again under the lock.
bool half_empty(const HugeHalf& half) noexcept { return half.stack.count.load(std::memory_order_relaxed) == 0; }

}  // namespace

// ---- arithmetic ------------------------------------------------------------------

std::uint64_t huge_mapping_length(std::uint64_t size, std::uint64_t align) noexcept {
  // The signed test rejects zero and sizes from 2^63 up in one comparison. An alignment of zero
  // fails the single-bit test.
  if (static_cast<std::int64_t>(size) <= 0 || align > kHugeMaxAlign || !std::has_single_bit(align)) return 0;
  const std::uint64_t offset = align <= kPageSize ? kUserOffset : align;
  std::uint64_t length = 0;
  // The additional kSegmentSize pays for rounding the mapping base up to a segment boundary, which
  // loses at most kSegmentSize - 1 bytes.
  if (__builtin_add_overflow(size, offset + kSegmentSize, &length) || length > static_cast<std::uint64_t>(INT64_MAX)) {
    return 0;
  }
  return length;
}

// A request above the pool's limit cannot be met from it, because push refuses such mappings. The
// subtraction relies on lengths from huge_mapping_length, which include at least 64 KiB of offset;
// a length of 8192 or less would wrap.
std::uint32_t huge_start_bucket(std::uint64_t length) noexcept {
  if (length > kHugePoolMaxLength) return 10;
  return static_cast<std::uint32_t>(std::bit_width(length - 1)) - 14;
}

// Taking length - 1 keeps an exact power of two in the bucket it closes: 32768 gives 15 - 14 = 1,
// while 32769 gives 16 - 14 = 2.
std::uint32_t huge_bucket_of(std::uint64_t length) noexcept {
  if (length <= 16384) return 0;
  return static_cast<std::uint32_t>(std::bit_width(length - 1)) - 14;
}

bool huge_upper_half(std::uint64_t length, std::uint32_t bucket) noexcept { return length > upper_threshold(bucket); }

// ---- the pool --------------------------------------------------------------------

SegmentHeader* GlobalHugePool::pop_fitting_from_exact_bucket(HugeNode& node, HugeHalf& half,
                                                             std::uint64_t length) noexcept {
  half.lock.lock();
  SegmentHeader* found = nullptr;
  SegmentHeader* first = nullptr;  // too short, in the order popped
  SegmentHeader* last = nullptr;
  std::uint64_t skipped = 0;
  // Lengths inside one bucket differ, so the stack is searched from the top for the first one that
  // fits. The lock is held throughout, so no other thread can pop or drain while the short
  // mappings are off the stack.
  while (SegmentHeader* header = half.stack.pop()) {
    if (header->huge_length >= length) {
      found = header;
      break;
    }
    // Clears the link left over from the stack, so the side chain ends here unless another short
    // mapping follows.
    header->pool_link = 0;
    if (last == nullptr) {
      first = header;
    } else {
      last->pool_link = reinterpret_cast<std::uint64_t>(header);
    }
    last = header;
    ++skipped;
  }
  if (first != nullptr) half.stack.push_chain(first, last, skipped);
  // The short ones never left the half's byte count: only the found one
  // lowers it, once.
  if (found != nullptr) {
    half.bytes.fetch_sub(found->huge_length, std::memory_order_relaxed);
    node.total_count.fetch_sub(1, std::memory_order_relaxed);
    node.total_bytes.fetch_sub(found->huge_length, std::memory_order_relaxed);
  }
  half.lock.unlock();
  return found;
}

SegmentHeader* GlobalHugePool::pop_from_node(std::uint64_t length, std::uint32_t slot,
                                             std::uint32_t start_bucket) noexcept {
  if (slot >= core::types::kNodeSlots) std::abort();
  HugeNode& node = nodes[slot];
  // An unlocked early exit for an empty node, or for a request whose start bucket lies past the
  // table.
  if (node.total_count.load(std::memory_order_relaxed) == 0 || start_bucket >= kHugeBuckets) return nullptr;
  for (std::uint32_t i = start_bucket; i < kHugeBuckets; ++i) {
    HugeBucket& bucket = node.buckets[i];
    if (half_empty(bucket.lower) && half_empty(bucket.upper)) continue;
    SegmentHeader* found = nullptr;
    if (i == start_bucket) {
      // The lower half stops at the threshold, so nothing in it can fit a longer request. For a
      // shorter one the lower half is tried first, which spares the larger mappings; anything in
      // the upper half then fits.
      if (length > upper_threshold(i)) {
        found = pop_fitting_from_exact_bucket(node, bucket.upper, length);
      } else {
        found = pop_fitting_from_exact_bucket(node, bucket.lower, length);
        if (found == nullptr) found = pop_fitting_from_exact_bucket(node, bucket.upper, length);
      }
    } else {
      // Every mapping of a larger bucket is long enough.
      found = pop_counted(node, bucket.lower);
      if (found == nullptr) found = pop_counted(node, bucket.upper);
    }
    if (found != nullptr) return found;
  }
  return nullptr;
}

// On true the pool owns the mapping. On false nothing has changed and the caller must still
// release it.
bool GlobalHugePool::push(SegmentHeader* header) noexcept {
  const std::uint64_t length = header->huge_length;
  if (length > kHugePoolMaxLength) return false;
  const std::uint32_t bucket_index = huge_bucket_of(length);
  // The mapping returns to the node recorded when it was mapped, whichever thread frees it or node
  // slot it was last popped for.
  HugeNode& node = nodes[header->node % core::types::kNodeSlots];
  HugeBucket& bucket = node.buckets[bucket_index];
  HugeHalf& half = huge_upper_half(length, bucket_index) ? bucket.upper : bucket.lower;
  half.lock.lock();
  // Only this half's lock is held, so the other half's count may move meanwhile and the bucket
  // limit is approximate. The byte limit below is exact, since it concerns this half alone.
  const std::uint64_t in_bucket =
      bucket.lower.stack.count.load(std::memory_order_relaxed) + bucket.upper.stack.count.load(std::memory_order_relaxed);
  if (in_bucket > kHugeBucketAdmitBelow) {
    half.lock.unlock();
    return false;
  }
  if (half.bytes.load(std::memory_order_relaxed) + length > kHugeHalfMaxBytes) {
    half.lock.unlock();
    return false;
  }
  half.bytes.fetch_add(length, std::memory_order_relaxed);
  half.stack.push_chain(header, header, 1);
  node.total_count.fetch_add(1, std::memory_order_relaxed);
  node.total_bytes.fetch_add(length, std::memory_order_relaxed);
  half.lock.unlock();
  return true;
}

void GlobalHugePool::drain() noexcept {
  for (HugeNode& node : nodes) {
    for (HugeBucket& bucket : node.buckets) {
      for (HugeHalf* half : {&bucket.lower, &bucket.upper}) {
        // The lock covers only detaching the chain and settling the counters. The unmapping runs
        // after it is released, so pushes and pops do not wait for system calls.
        half->lock.lock();
        std::uint64_t taken = 0;
        SegmentHeader* chain = half->stack.take_all(&taken);
        const std::uint64_t bytes = half->bytes.exchange(0, std::memory_order_relaxed);
        node.total_count.fetch_sub(taken, std::memory_order_relaxed);
        node.total_bytes.fetch_sub(bytes, std::memory_order_relaxed);
        half->lock.unlock();
        while (chain != nullptr) {
          // The link lives inside the mapping and must be read before the unmap.
          SegmentHeader* next = core::TaggedStack::address(chain->pool_link);
          if (chain->mapping_base != 0) (void)backend::unmap_counted(chain->mapping_base, chain->huge_length);
          chain = next;
        }
      }
    }
  }
}

// ---- allocation and release ------------------------------------------------------

void* allocate_large_or_huge(std::uint64_t size, std::uint64_t align) noexcept {
  const std::uint64_t length = huge_mapping_length(size, align);
  if (length == 0) return nullptr;
  // Must match the offset chosen in huge_mapping_length, or the block could run past the mapping's
  // end.
  const std::uint64_t offset = align <= kPageSize ? kUserOffset : align;
  const std::uint32_t node = barvik::query::cache::cached_node();
  const std::uint32_t slot = node % core::types::kNodeSlots;
  const std::uint32_t start = huge_start_bucket(length);
  SegmentHeader* header = nullptr;
  // Tries the thread's own node slot first, then each other slot once, before asking the system
  // for memory.
  for (std::uint32_t step = 0; step < core::types::kNodeSlots && header == nullptr; ++step) {
    header = WRAPPER_BACKEND_POOLS.huge.pop_from_node(length, (slot + step) % core::types::kNodeSlots, start);
  }
  if (header == nullptr) {
    backend::UnixBackend backend_source;
    void* mapping = backend_source.allocate(length);
    if (mapping == nullptr) return nullptr;
    backend::count_mapped(length);
    const auto base = reinterpret_cast<std::uint64_t>(mapping);
    // Above this bound the rounding below would wrap past 2^64.
    if (base > UINT64_MAX - kSegmentSize + 1) {
      backend::unmap_counted(base, length);
      return nullptr;
    }
    header = reinterpret_cast<SegmentHeader*>((base + kSegmentSize - 1) & ~(kSegmentSize - 1));
    // Only fresh mappings need this. A pooled header keeps its base, length and node from the
    // first use.
    write_huge_header(header, base, length, node);
  }
  const auto header_address = reinterpret_cast<std::uint64_t>(header);
  std::uint64_t user = 0;
  std::uint64_t end = 0;
  // The last test leaves room to round the block's end up to a page without wrapping.
  if (__builtin_add_overflow(header_address, offset, &user) || __builtin_add_overflow(user, size, &end) ||
      end > UINT64_MAX - kPageSize + 1) {
    backend::unmap_counted(header->mapping_base, header->huge_length);
    return nullptr;
  }
  // The requested size is stored apart from huge_length, since a reused mapping can be longer than
  // needed. The header's address then goes into the eight bytes below the block, inside the offset
  // gap.
  header->huge_requested = size;
  *reinterpret_cast<SegmentHeader**>(user - 8) = header;
  return reinterpret_cast<void*>(user);
}

void deallocate_large_or_huge(void* block, SegmentHeader* header) noexcept {
  if (header == nullptr) header = huge_header_of(block);
  const auto header_address = reinterpret_cast<std::uint64_t>(header);
  if (header == nullptr || header_address % kSegmentSize != 0) std::abort();
  const std::uint64_t base = header->mapping_base;
  // Rounding up moves the header less than one segment past the base, so any other distance means
  // a corrupt header or a wrong pointer, and the process stops.
  if (base == 0 || base > header_address || header_address - base >= kSegmentSize) std::abort();
  const std::uint64_t length = header->huge_length;
  // A zero length marks an ordinary segment, which goes to the segment pool instead.
  if (length == 0) {
    deallocate_segment(header);
    return;
  }
  // After a successful push the header must not be touched: another thread may already have popped
  // it, or a drain unmapped it.
  if (WRAPPER_BACKEND_POOLS.huge.push(header)) return;
  (void)backend::unmap_counted(base, length);  // a failure leaves it mapped
}

}  // namespace kaldurine::arena
