// Fresh segment headers.
#include <cstring>

#include "kaldurine/core/sanitize.hpp"
#include "kaldurine/core/types/segment.hpp"

namespace kaldurine::core::types {

void reset_segment_header(SegmentHeader* segment, bool poison_pages) noexcept {
  const std::uint64_t base = segment->mapping_base;
  const std::uint32_t node = segment->node;
  std::memset(static_cast<void*>(segment), 0, sizeof(SegmentHeader));
  segment->mapping_base = base;
  segment->node = node;
  const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(segment);
  for (std::uint32_t i = 0; i < kPagesPerSegment; ++i) {
    segment->pages[i].page_index = static_cast<std::uint8_t>(i);
    // Plain links use no key; keep a value that differs per page anyway.
    segment->page_keys[i] = address + std::uint64_t{i} * kPageSize;
  }
  // Nothing is carved yet: every block page is off limits until handed out.
  if (poison_pages) KALDURINE_POISON(reinterpret_cast<void*>(address + kPageSize), kSegmentSize - kPageSize);
}

bool initialize_allocated_segment(std::uint64_t mapping_base, std::uint32_t node, AllocatedSegment* out) noexcept {
  std::uint64_t window = 0;
  if (__builtin_add_overflow(mapping_base, kSegmentSize - 1, &window)) return false;
  window &= ~(kSegmentSize - 1);
  auto* segment = reinterpret_cast<SegmentHeader*>(window);
  segment->mapping_base = mapping_base;
  segment->node = node;
  reset_segment_header(segment);
  out->segment = segment;
  out->window_end = window + kSegmentSize;
  out->mapping_end = mapping_base + kSegmentMapping;
  return true;
}

}  // namespace kaldurine::core::types
