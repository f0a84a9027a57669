// Size classes, the bin of a request, blocks per page and segment address
// arithmetic.
#include <gtest/gtest.h>

#include <cstdint>

#include "kaldurine/core/types/page.hpp"
#include "kaldurine/core/types/segment.hpp"

namespace {

using namespace kaldurine::core::types;

// The ranges join without gaps: they end at 128, 512, 2048, 8192 and 16384 bytes, and the next
// range begins one of its own steps higher, as 128 + 32 = 160. All sizes are multiples of 16.
TEST(SizeClassTest, BinSizesFollowTheFiveStepRanges) {
  struct Range {
    std::uint32_t first_bin, last_bin, first_size, step;
  };
  const Range ranges[] = {{0, 7, 16, 16}, {8, 19, 160, 32}, {20, 31, 640, 128}, {32, 43, 2560, 512}, {44, 51, 9216, 1024}};
  for (const Range& r : ranges) {
    for (std::uint32_t b = r.first_bin; b <= r.last_bin; ++b) {
      EXPECT_EQ(BIN_SIZE[b], r.first_size + (b - r.first_bin) * r.step) << "bin " << b;
    }
  }
}

TEST(SizeClassTest, BlocksPerPageNeverOverrunThePage) {
  const std::pair<std::uint32_t, std::uint32_t> expected[] = {
      {16, 4096}, {48, 1365}, {160, 409}, {640, 102}, {2560, 25}, {7168, 9}, {7680, 8}, {13312, 4}, {16384, 4}};
  for (auto [size, blocks] : expected) {
    const std::uint8_t bin = bin_of(size, 16);
    // The result must be a real bin before it is used as an index into the tables below.
    ASSERT_NE(bin, kNoBin);
    EXPECT_EQ(BIN_SIZE[bin], size);
    EXPECT_EQ(BLOCKS_PER_PAGE[bin], blocks) << "block size " << size;
  }
  for (std::uint32_t b = 0; b < kBinCount; ++b) {
    EXPECT_LE(std::uint64_t{BLOCKS_PER_PAGE[b]} * BIN_SIZE[b], kPageSize) << "bin " << b;
    // One block more must not fit, so the count is exactly the page size divided by the block
    // size, rounded down. For 7680 bytes, 8 blocks take 61440 of 65536 bytes and a ninth would
    // need 69120.
    EXPECT_GT(std::uint64_t{BLOCKS_PER_PAGE[b] + 1u} * BIN_SIZE[b], kPageSize) << "bin " << b << " wastes a block";
  }
}

// Brute force: the smallest bin that holds K bytes and whose size is a
// multiple of the alignment, K = max(size, align) rounded up to align.
std::uint8_t reference_bin(std::uint64_t size, std::uint64_t align) {
  std::uint64_t k = std::max(size, align);
  // Up to an alignment of 16 no rounding is needed, as every bin size is a multiple of 16. Above
  // that, 520 bytes at alignment 64 become 576, and the first bin that holds them is bin 20 with
  // 640.
  if (align > 16) k = (k + align - 1) / align * align;
  if (k > kSmallLimit) return kNoBin;
  for (std::uint32_t b = 0; b < kBinCount; ++b) {
    // The first bin that is large enough decides: if its size is no multiple of the alignment, the
    // answer is kNoBin and no larger bin is tried.
    if (BIN_SIZE[b] >= k) return (align <= 16 || BIN_SIZE[b] % align == 0) ? b : kNoBin;
  }
  return kNoBin;
}

TEST(SizeClassTest, BinOfEveryBoundaryMatchesTheRule) {
  // The alignments run up to 32768, twice the largest block, so the test also covers alignments
  // that no bin can serve.
  for (std::uint64_t align = 1; align <= 32768; align *= 2) {
    for (std::uint32_t b = 0; b < kBinCount; ++b) {
      // One byte below, at and above a bin size are the places where the answer changes. The
      // smallest bin is 16 bytes, so the size does not go below 15.
      for (std::int64_t delta : {-1, 0, 1}) {
        const std::uint64_t size = static_cast<std::uint64_t>(static_cast<std::int64_t>(BIN_SIZE[b]) + delta);
        EXPECT_EQ(bin_of(size, align), reference_bin(size, align)) << "size " << size << " align " << align;
      }
    }
    EXPECT_EQ(bin_of(0, align), reference_bin(0, align));
  }
}

TEST(SizeClassTest, NamedRequests) {
  struct Case {
    std::uint64_t size, align;
    std::uint8_t bin;
  };
  const Case cases[] = {
      {0, 8, 0}, {16384, 16, 51}, {16385, 16, kNoBin}, {1, 64, 3}, {520, 64, 20}, {1, 32768, kNoBin},
      {16384, 32768, kNoBin}, {8, 8, 0}, {17, 16, 1}, {129, 16, 8}, {7681, 16, 43}, {16384, 64, 51}, {1, 4096, 35},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bin_of(c.size, c.align), c.bin) << "size " << c.size << " align " << c.align;
  }
}

// Entry n stands for a need of 16 * n bytes and names the smallest bin that holds it. For n = 9
// that is 144 bytes: bin 7 with 128 is too small, so the entry is bin 8 with 160.
TEST(SizeClassTest, SizeTableEntries) {
  EXPECT_EQ(SIZE_TO_BIN[0], 0);
  EXPECT_EQ(SIZE_TO_BIN[1], 0);
  EXPECT_EQ(SIZE_TO_BIN[1024], 51);
  for (std::uint32_t n = 0; n <= 1024; ++n) {
    ASSERT_NE(SIZE_TO_BIN[n], kNoBin);
    EXPECT_GE(BIN_SIZE[SIZE_TO_BIN[n]], 16 * n);
    // Bin 0 has no smaller neighbour to compare with, and without this test the index would wrap.
    if (SIZE_TO_BIN[n] > 0) {
      EXPECT_LT(BIN_SIZE[SIZE_TO_BIN[n] - 1], 16 * n);
    }
  }
}

TEST(SegmentLayoutTest, AddressArithmetic) {
  // Any multiple of 2 MiB works as a segment address here. The pointers made from it are only used
  // in arithmetic and are not read through.
  const std::uintptr_t segment = std::uintptr_t{7} << 21;
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(segment_of(reinterpret_cast<void*>(segment + 12345))), segment);
  EXPECT_EQ(page_index_of(reinterpret_cast<void*>(segment + kPageSize)), 1u);
  EXPECT_EQ(page_index_of(reinterpret_cast<void*>(segment + 100)), 0u);
  // The last byte is at offset 2097151, and divided by the page size of 65536 that gives page 31,
  // the highest index.
  EXPECT_EQ(page_index_of(reinterpret_cast<void*>(segment + kSegmentSize - 1)), 31u);
}

TEST(SegmentLayoutTest, FreshHeaderInAMapping) {
  // A stand-in 4 MiB mapping from the C heap is enough for the arithmetic.
  alignas(4096) static unsigned char mapping[kSegmentMapping];
  const auto base = reinterpret_cast<std::uint64_t>(mapping);
  AllocatedSegment allocated{};
  // The mapping is twice as long as a segment, so wherever it starts, it contains a full 2 MiB
  // window that begins on a 2 MiB boundary.
  ASSERT_TRUE(initialize_allocated_segment(base, 5, &allocated));
  const auto window = reinterpret_cast<std::uint64_t>(allocated.segment);
  EXPECT_EQ(window % kSegmentSize, 0u);
  EXPECT_GE(window, base);
  // The window starts less than one segment after the base, which leaves room for the whole
  // segment before the mapping ends.
  EXPECT_LT(window - base, kSegmentSize);
  EXPECT_EQ(allocated.window_end, window + kSegmentSize);
  EXPECT_EQ(allocated.mapping_end, base + kSegmentMapping);
  EXPECT_EQ(allocated.segment->mapping_base, base);
  EXPECT_EQ(allocated.segment->node, 5u);
  // A fresh segment belongs to no thread and has no live pages; its pages know their own index but
  // have no block size yet.
  EXPECT_EQ(allocated.segment->owner.load(), nullptr);
  EXPECT_EQ(allocated.segment->live_mask, 0u);
  for (std::uint32_t i = 0; i < kPagesPerSegment; ++i) {
    EXPECT_EQ(allocated.segment->pages[i].page_index, i);
    EXPECT_EQ(allocated.segment->pages[i].block_size, 0u);
  }
  AllocatedSegment none{};
  // The end of this mapping would wrap past the top of the address space, so the call must fail
  // before it writes a header at such an address.
  EXPECT_FALSE(initialize_allocated_segment(UINT64_MAX - 100, 0, &none));
}

}  // namespace
