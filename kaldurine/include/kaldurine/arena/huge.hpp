// Large and huge allocations: one mapping per request.
//
// A mapping is the request plus 2 MiB plus 64 KiB long; its first 2 MiB
// boundary carries a segment-style header recording the mapping and the
// request, the user block starts 64 KiB (or the alignment) after the header,
// and the 8 bytes before the user block point back at the header. Released
// mappings of up to 16 MiB wait in the huge pool for a later request.
#pragma once

#include <cstdint>

#include "kaldurine/core/types/segment.hpp"

namespace kaldurine::arena {

inline constexpr std::uint64_t kHugePoolMaxLength = std::uint64_t{1} << 24;  // 16 MiB
inline constexpr std::uint64_t kHugeBucketAdmitBelow = 1023;                 // mappings already there
inline constexpr std::uint64_t kHugeHalfMaxBytes = std::uint64_t{1} << 27;   // 128 MiB
inline constexpr std::uint64_t kHugeMaxAlign = std::uint64_t{1} << 21;

// Mapping length of a request, 0 when the request is refused (non-positive
// size, bad alignment, overflow).
std::uint64_t huge_mapping_length(std::uint64_t size, std::uint64_t align) noexcept;
// Bucket a request of mapping length L starts its search at (10 past 16 MiB).
std::uint32_t huge_start_bucket(std::uint64_t length) noexcept;
// Bucket and half (true = upper) a released mapping of length L goes to.
std::uint32_t huge_bucket_of(std::uint64_t length) noexcept;
bool huge_upper_half(std::uint64_t length, std::uint32_t bucket) noexcept;

void* allocate_large_or_huge(std::uint64_t size, std::uint64_t align) noexcept;
// The variant of the aligned vectors: alignment 64.
inline void* allocate_large_or_huge_64(std::uint64_t size) noexcept { return allocate_large_or_huge(size, 64); }

// `header` null: read from the 8 bytes before the block.
void deallocate_large_or_huge(void* block, core::types::SegmentHeader* header) noexcept;

// The header address stored in front of a huge user block.
inline core::types::SegmentHeader* huge_header_of(const void* block) noexcept {
  return *reinterpret_cast<core::types::SegmentHeader* const*>(static_cast<const unsigned char*>(block) - 8);
}

}  // namespace kaldurine::arena
