// Pages and size classes of the segment allocator.
//
// A segment is a 2 MiB window of 32 pages of 64 KiB; page 0 holds the header,
// pages 1 to 31 are cut into equal blocks of one of 52 size classes (bins).
// A page descriptor (`Page`) lives in the header and tracks one page: its two
// local free lists, the stack of blocks other threads freed into it, how many
// blocks are out and how far it has been carved. The tables here are
// compile-time constants so the inline fast paths can index them directly.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kaldurine::core::types {

inline constexpr std::uint64_t kSegmentSize = std::uint64_t{1} << 21;  // 2 MiB window
inline constexpr std::uint64_t kSegmentMapping = std::uint64_t{1} << 22;  // 4 MiB mapping
inline constexpr std::uint64_t kPageSize = std::uint64_t{1} << 16;  // 64 KiB
inline constexpr std::uint32_t kPagesPerSegment = 32;
inline constexpr std::uint32_t kBinCount = 52;
inline constexpr std::uint64_t kSmallLimit = 16384;
inline constexpr std::uint32_t kNodeSlots = 16;
inline constexpr std::uint8_t kNoBin = 255;
inline constexpr std::uint64_t kAddressMask = (std::uint64_t{1} << 48) - 1;

// Which list a page is on.
enum : std::uint8_t { kQueueNone = 0, kQueueBin = 1, kQueueFull = 2, kQueueFreePages = 3 };

namespace detail {

constexpr std::array<std::uint16_t, kBinCount> make_bin_sizes() {
  std::array<std::uint16_t, kBinCount> sizes{};
  std::uint32_t b = 0;
  for (std::uint32_t s = 16; s <= 128; s += 16) sizes[b++] = static_cast<std::uint16_t>(s);
  for (std::uint32_t s = 160; s <= 512; s += 32) sizes[b++] = static_cast<std::uint16_t>(s);
  for (std::uint32_t s = 640; s <= 2048; s += 128) sizes[b++] = static_cast<std::uint16_t>(s);
  for (std::uint32_t s = 2560; s <= 8192; s += 512) sizes[b++] = static_cast<std::uint16_t>(s);
  for (std::uint32_t s = 9216; s <= 16384; s += 1024) sizes[b++] = static_cast<std::uint16_t>(s);
  return sizes;
}

}  // namespace detail

inline constexpr std::array<std::uint16_t, kBinCount> BIN_SIZE = detail::make_bin_sizes();

// Whole blocks only: a page never holds a block that would run past its end.
inline constexpr std::array<std::uint16_t, kBinCount> BLOCKS_PER_PAGE = [] {
  std::array<std::uint16_t, kBinCount> blocks{};
  for (std::uint32_t b = 0; b < kBinCount; ++b) blocks[b] = static_cast<std::uint16_t>(kPageSize / BIN_SIZE[b]);
  return blocks;
}();

// Entry n: the smallest bin whose blocks hold 16 * n bytes.
inline constexpr std::array<std::uint8_t, 1025> SIZE_TO_BIN = [] {
  std::array<std::uint8_t, 1025> table{};
  std::uint32_t b = 0;
  for (std::uint32_t n = 0; n <= 1024; ++n) {
    while (BIN_SIZE[b] < 16 * n) ++b;
    table[n] = static_cast<std::uint8_t>(b);
  }
  return table;
}();

constexpr bool blocks_fit_their_pages() {
  for (std::uint32_t b = 0; b < kBinCount; ++b) {
    if (std::uint64_t{BLOCKS_PER_PAGE[b]} * BIN_SIZE[b] > kPageSize) return false;
    if (BIN_SIZE[b] % 16 != 0) return false;
  }
  return BIN_SIZE[kBinCount - 1] == kSmallLimit;
}
static_assert(blocks_fit_their_pages(), "every bin's blocks fit inside one page and stay 16-byte aligned");

// The bin that serves (size, align), or kNoBin for the large/huge path.
// `align` is a power of two.
constexpr std::uint8_t bin_of(std::uint64_t size, std::uint64_t align) noexcept {
  std::uint64_t k = size > align ? size : align;
  if (k > kSmallLimit) return kNoBin;
  if (align > 16) k = (k + align - 1) & ~(align - 1);
  if (k > kSmallLimit) return kNoBin;
  const std::uint8_t bin = SIZE_TO_BIN[(k + 15) / 16];
  if (align <= 16 || BIN_SIZE[bin] % align == 0) return bin;
  return kNoBin;
}

// The bin whose blocks are `block_size` bytes (a size taken from a page).
constexpr std::uint8_t bin_of_block_size(std::uint32_t block_size) noexcept {
  return block_size <= kSmallLimit ? SIZE_TO_BIN[(block_size + 15) / 16] : kNoBin;
}

struct Page {
  std::uint64_t free_a;  // heads of the two local free lists (0 = empty)
  std::uint64_t free_b;
  // Remote frees: bits 0-47 the head block, bits 48-63 how many blocks. On
  // a line of its own: freeing threads hammer it while the owner pops and
  // pushes on the lists.
  alignas(64) std::atomic<std::uint64_t> thread_free;
  alignas(64) Page* next;
  Page* prev;
  std::uint32_t block_size;  // 0 = never formatted
  std::uint32_t used;        // out, including blocks waiting on thread_free
  std::uint32_t bump;        // blocks carved so far
  std::uint8_t bin;
  std::uint8_t queue;
  std::uint8_t page_index;
};

}  // namespace kaldurine::core::types
