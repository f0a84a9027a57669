// The segment header and the address arithmetic of the segment allocator.
//
// Every block the allocator hands out lies in a 2 MiB-aligned window whose
// first page holds a `SegmentHeader`, so the header, the page index and the
// page descriptor of any block are found by masking its address: no lookup
// table, no lock. Huge mappings carry the same header at their first 2 MiB
// boundary, which is how a free tells a huge block from a small one.
#pragma once

#include <atomic>
#include <cstdint>

#include "kaldurine/core/types/page.hpp"

namespace kaldurine::local {
struct ThreadAllocator;
}

namespace kaldurine::core::types {

struct SegmentHeader {
  std::uint64_t page_keys[kPagesPerSegment];
  Page pages[kPagesPerSegment];
  // Read by freeing threads to decide local against remote; written only
  // while no thread owns the segment. Its line holds nothing the owner
  // writes on the fast paths, so remote frees do not miss on it.
  alignas(64) std::atomic<local::ThreadAllocator*> owner;
  std::uint64_t mapping_base;  // start of the mapping holding the window; 0 = unknown
  SegmentHeader* next;         // owner's segment list
  SegmentHeader* prev;
  std::uint64_t pool_link;  // next segment on a pool stack or local chain (low 48 bits)
  std::uint32_t node;
  alignas(64) std::uint32_t live_mask;  // bit i: page i may hold live blocks
  std::uint32_t queued_mask;  // bit i: page i is on one of the owner's page lists
  std::uint8_t active;
  std::uint8_t policy;  // 0 plain free lists, 1 encoded
  // Huge mappings: mapping length and requested size in full 64 bits, so
  // mappings of 4 GiB and more keep their length. Both 0 for a segment. Every
  // free reads the length to tell a huge block from a small one.
  alignas(64) std::uint64_t huge_length;
  std::uint64_t huge_requested;
};
static_assert(sizeof(SegmentHeader) <= kPageSize, "the header fits in page 0");

inline SegmentHeader* segment_of(const void* p) noexcept {
  return reinterpret_cast<SegmentHeader*>(reinterpret_cast<std::uintptr_t>(p) & ~(kSegmentSize - 1));
}
inline std::uint32_t page_index_of(const void* p) noexcept {
  return static_cast<std::uint32_t>((reinterpret_cast<std::uintptr_t>(p) >> 16) & (kPagesPerSegment - 1));
}
inline SegmentHeader* segment_of_page(const Page* page) noexcept { return segment_of(page); }
inline std::uintptr_t page_start(const SegmentHeader* segment, std::uint32_t index) noexcept {
  return reinterpret_cast<std::uintptr_t>(segment) + std::uintptr_t{index} * kPageSize;
}
inline std::uintptr_t page_start(const Page* page) noexcept {
  return page_start(segment_of_page(page), page->page_index);
}

// Resets a header to a fresh one: every descriptor zero but its index, no
// owner, no links, empty masks, plain policy. `poison_pages`: mark pages 1 to
// 31 as not handed out (segments; a huge mapping's user block lives there).
void reset_segment_header(SegmentHeader* segment, bool poison_pages = true) noexcept;

struct AllocatedSegment {
  SegmentHeader* segment;
  std::uint64_t window_end;
  std::uint64_t mapping_end;
};

// Places a fresh header at the first 2 MiB boundary of a 4 MiB mapping. Fails
// only when rounding up would leave the address space.
bool initialize_allocated_segment(std::uint64_t mapping_base, std::uint32_t node, AllocatedSegment* out) noexcept;

}  // namespace kaldurine::core::types
