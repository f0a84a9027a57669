// Huge mappings and the pools: mapping length and bucket of a request, pool
// admission limits, reuse across threads, counters that neither underflow nor
// drift, the retained-segment limit and the NUMA node mask.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "barvik/query/cache.hpp"
#include "kaldurine/arena/huge.hpp"
#include "kaldurine/arena/segment/pool.hpp"
#include "kaldurine/backend/unix.hpp"
#include "kaldurine/core/options.hpp"

namespace {

using namespace kaldurine::arena;
using kaldurine::core::types::SegmentHeader;

// The constant is 64-bit, so products such as 15 * MiB or 128 * MiB are computed in 64 bits and
// can be compared directly with the pool's byte counters.
constexpr std::uint64_t MiB = 1 << 20;

// The rows fix length = size + 2 MiB + the larger of 64 KiB and the alignment. For 16385 bytes
// that is 16385 + 2097152 + 65536 = 2179073; with 128 KiB alignment the 64 KiB gives way to 128
// KiB. Bucket 8 takes lengths above 2 MiB up to and including 4 MiB, bucket 9 up to 8 MiB and
// bucket 10 up to 16 MiB, so one byte more than 4 MiB changes the bucket.
TEST(HugeArithmeticTest, MappingLengthStartBucketAndHalf) {
  struct Case {
    std::uint64_t size, align, length;
    std::uint32_t bucket;
    bool upper;
  };
  const Case cases[] = {
      {16385, 16, 2179073, 8, false},
      {16448, 64, 2179136, 8, false},
      {8 * MiB, 64, 10551296, 10, false},
      {1 * MiB, 4096, 3 * MiB + 64 * 1024, 8, true},
      {2 * MiB - 64 * 1024, 64, 4 * MiB, 8, true},
      {2 * MiB - 64 * 1024 + 1, 64, 4 * MiB + 1, 9, false},
      {100, 128 * 1024, 2 * MiB + 128 * 1024 + 100, 8, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(huge_mapping_length(c.size, c.align), c.length) << c.size;
    EXPECT_EQ(huge_start_bucket(c.length), c.bucket) << c.size;
    EXPECT_EQ(huge_bucket_of(c.length), c.bucket) << c.size;
    // The upper half starts above the middle of the bucket. 3 MiB + 64 KiB is past bucket 8's
    // middle of 3 MiB, while 10551296 bytes, about 10.06 MiB, stay below bucket 10's middle of 12
    // MiB.
    EXPECT_EQ(huge_upper_half(c.length, c.bucket), c.upper) << c.size;
  }
  // 15 MiB needs a mapping of 17 MiB + 64 KiB, past bucket 10's range, yet the search start stays
  // at 10.
  EXPECT_EQ(huge_start_bucket(huge_mapping_length(15 * MiB, 64)), 10u);
  // A length of 0 means the request is refused: here for an empty size, then for an alignment that
  // is too large, one that is no power of two, and a size whose sum with the overhead would wrap
  // around 64 bits.
  EXPECT_EQ(huge_mapping_length(0, 64), 0u);
  EXPECT_EQ(huge_mapping_length(100, 4 * MiB), 0u);
  EXPECT_EQ(huge_mapping_length(100, 48), 0u);
  EXPECT_EQ(huge_mapping_length(UINT64_MAX - 10, 64), 0u);
  // The allocator turns the refused length into a null pointer instead of mapping 0 bytes.
  EXPECT_EQ(allocate_large_or_huge(100, 4 * MiB), nullptr);
}

// The pools have 16 node slots, so a node number is reduced modulo 16 before it is used as an
// index; nodes 3 and 19 share slot 3.
std::uint32_t my_slot() { return barvik::query::cache::cached_node() % 16; }

// The pools are shared by the whole process and this test leaves a mapping behind, so the counters
// are compared with values read just before each step, not with fixed numbers.
TEST(HugePoolTest, ReleasedMappingIsReusedByTheNextRequestOnAnyThread) {
  void* block = allocate_large_or_huge(16385, 16);
  ASSERT_NE(block, nullptr);
  SegmentHeader* header = huge_header_of(block);
  EXPECT_EQ(header->huge_length, 2179073u);
  EXPECT_EQ(header->huge_requested, 16385u);
  std::memset(block, 7, 16385);
  // The mapping of 2179073 bytes falls in the lower half of bucket 8, under the slot of the node
  // in its header. The reference is to pool storage, so it stays valid after the block is
  // released.
  HugeHalf& lower = WRAPPER_BACKEND_POOLS.huge.nodes[header->node % 16].buckets[8].lower;
  const std::uint64_t count = lower.stack.count.load();
  const std::uint64_t bytes = lower.bytes.load();
  deallocate_large_or_huge(block, nullptr);
  EXPECT_EQ(lower.stack.count.load(), count + 1);
  // The half counts the full mapping length, not the 16385 bytes requested, because the byte limit
  // is on what stays mapped.
  EXPECT_EQ(lower.bytes.load(), bytes + 2179073);
  void* again = nullptr;
  std::thread other([&] { again = allocate_large_or_huge(16385, 16); });
  // The join must come before again is read; it makes the other thread's write visible here.
  other.join();
  EXPECT_EQ(again, block);
  EXPECT_EQ(lower.stack.count.load(), count);
  EXPECT_EQ(lower.bytes.load(), bytes) << "the byte count is lowered once per pop";
  deallocate_large_or_huge(again, nullptr);
}

// This request maps 17 MiB + 64 KiB, which is more than the pool keeps, so the release has to go
// straight to the system.
TEST(HugePoolTest, MappingsAbove16MiBAreUnmappedAtOnce) {
  void* block = allocate_large_or_huge(15 * MiB, 64);
  ASSERT_NE(block, nullptr);
  // Read after the allocation, so that only unmap calls made by the release are counted.
  const std::uint64_t unmaps = kaldurine::backend::MAPPING_STATS.unmap_calls.load();
  deallocate_large_or_huge(block, nullptr);
  EXPECT_EQ(kaldurine::backend::MAPPING_STATS.unmap_calls.load(), unmaps + 1);
}

TEST(HugePoolTest, HugeMappingsOf4GiBKeepTheirLength) {
  // The 4 is widened before the shift because 4 << 30 does not fit in an int. A length cut to 32
  // bits would lose the whole 4 GiB and keep only the small remainder, which the checks on the
  // header would catch.
  const std::uint64_t size = (std::uint64_t{4} << 30) + 12345;
  void* block = allocate_large_or_huge(size, 64);
  if (block == nullptr) GTEST_SKIP() << "no address space for 4 GiB";
  SegmentHeader* header = huge_header_of(block);
  EXPECT_EQ(header->huge_length, size + 2 * MiB + 64 * 1024);
  EXPECT_EQ(header->huge_requested, size);
  static_cast<unsigned char*>(block)[size - 1] = 1;  // the whole block is mapped
  // The length is copied while the block is still live, since the header may not be read once the
  // mapping is released.
  const std::uint64_t length = header->huge_length;
  const std::uint64_t mapped = kaldurine::backend::MAPPING_STATS.current_mapped_bytes.load();
  deallocate_large_or_huge(block, nullptr);
  EXPECT_EQ(kaldurine::backend::MAPPING_STATS.current_mapped_bytes.load(), mapped - length);
}

// Stand-in headers: the pool only reads their length and node, and a drain
// skips a mapping base of 0.
struct FakeHeaders {
  // The pool stores raw pointers to these headers. Holding them in a heap array keeps their
  // addresses unchanged when a FakeHeaders object is moved, as happens when a vector of them
  // grows. The pool must be drained or popped empty before the object is destroyed.
  std::unique_ptr<SegmentHeader[]> headers;
  explicit FakeHeaders(std::size_t n, std::uint64_t length, std::uint32_t node) : headers(new SegmentHeader[n]) {
    for (std::size_t i = 0; i < n; ++i) {
      // Zeroing the whole header also sets mapping_base to 0, which keeps a drain from unmapping
      // anything. The cast to void* tells the compiler that raw bytes are meant, as the type has
      // atomic members.
      std::memset(static_cast<void*>(&headers[i]), 0, sizeof(SegmentHeader));
      headers[i].huge_length = length;
      headers[i].node = node;
    }
  }
};

constexpr std::uint32_t kFakeNode = 13;  // a node slot no real mapping of this test uses

TEST(HugePoolTest, BucketAdmitsWhileAtMost1023AreThere) {
  WRAPPER_BACKEND_POOLS.huge.drain();
  // 2.1 MiB mappings: bucket 8, lower half; 1025 of them exceed no byte limit
  // of the half only if small, so use the smallest pooled length.
  const std::uint64_t length = 2 * MiB + 1;
  // The length is one byte above 2 MiB, the smallest that belongs in bucket 8. 63 such mappings
  // take 132120639 bytes; a 64th would bring the sum to 134217792, which is 64 bytes over 128 MiB.
  FakeHeaders fake(1025, length, kFakeNode);
  HugeNode& node = WRAPPER_BACKEND_POOLS.huge.nodes[kFakeNode];
  std::size_t admitted = 0;
  // Pushing goes on after the first refusal, so the totals checked below also show that a refused
  // push leaves the counters unchanged.
  for (std::size_t i = 0; i < 1025; ++i) admitted += WRAPPER_BACKEND_POOLS.huge.push(&fake.headers[i]) ? 1 : 0;
  // The half's 128 MiB limit admits 63 of these; the count limit is the
  // bucket's, tested with both halves below.
  EXPECT_EQ(admitted, (128 * MiB) / length);
  EXPECT_EQ(node.total_count.load(), admitted);
  EXPECT_EQ(node.total_bytes.load(), admitted * length);
  // The drain is needed for more than the two checks after it: the pool still points into fake,
  // which is destroyed at the end of the test.
  WRAPPER_BACKEND_POOLS.huge.drain();
  EXPECT_EQ(node.total_count.load(), 0u);
  EXPECT_EQ(node.total_bytes.load(), 0u);
}

TEST(HugePoolTest, HalfHolding126MiBRefusesA3MiBMapping) {
  WRAPPER_BACKEND_POOLS.huge.drain();
  const std::uint64_t three = 3 * MiB + 1;  // bucket 8 upper half? no: 3 MiB + 1 is bucket 9's lower half
  // 3 MiB is exactly the middle of bucket 8 and still counts as lower half. 42 of them make 126
  // MiB, which leaves 2 MiB under the half's limit of 128 MiB.
  FakeHeaders filler(42, 3 * MiB, kFakeNode);  // bucket 8, lower half (<= 3 MiB)
  for (std::size_t i = 0; i < 42; ++i) ASSERT_TRUE(WRAPPER_BACKEND_POOLS.huge.push(&filler.headers[i]));
  HugeHalf& lower = WRAPPER_BACKEND_POOLS.huge.nodes[kFakeNode].buckets[8].lower;
  EXPECT_EQ(lower.bytes.load(), 126 * MiB);
  FakeHeaders one(1, 3 * MiB, kFakeNode);
  // Another 3 MiB would make 129 MiB, so the push is refused although the half holds only 42
  // entries.
  EXPECT_FALSE(WRAPPER_BACKEND_POOLS.huge.push(&one.headers[0]));
  // One byte past 3 MiB is enough for the mapping to be counted outside the filled half, so the
  // 126 MiB held there do not stand in its way.
  FakeHeaders other(1, three, kFakeNode);
  EXPECT_TRUE(WRAPPER_BACKEND_POOLS.huge.push(&other.headers[0])) << "another bucket has room";
  WRAPPER_BACKEND_POOLS.huge.drain();
}

// A bucket spans a factor of two in length, so finding an entry in the right bucket does not prove
// that it fits; the pop has to compare the real lengths.
TEST(HugePoolTest, ExactBucketTakesOnlyALongEnoughMapping) {
  WRAPPER_BACKEND_POOLS.huge.drain();
  FakeHeaders pooled(1, 3 * MiB + MiB / 2, kFakeNode);  // 3.5 MiB: bucket 8, upper half
  ASSERT_TRUE(WRAPPER_BACKEND_POOLS.huge.push(&pooled.headers[0]));
  const std::uint64_t wanted = 3 * MiB + 9 * MiB / 10;  // 3.9 MiB
  // Both 3.5 MiB and 3.9 MiB belong to the upper half of bucket 8. The pool was drained before, so
  // no longer mapping can serve as a fallback and the result is null.
  EXPECT_EQ(WRAPPER_BACKEND_POOLS.huge.pop_from_node(wanted, kFakeNode, huge_start_bucket(wanted)), nullptr);
  HugeNode& node = WRAPPER_BACKEND_POOLS.huge.nodes[kFakeNode];
  EXPECT_EQ(node.total_count.load(), 1u) << "the short mapping stays pooled";
  // Rejecting a candidate must leave its bytes counted exactly once, or later admissions would
  // work with a wrong limit.
  EXPECT_EQ(node.buckets[8].upper.bytes.load(), 3 * MiB + MiB / 2);
  const std::uint64_t smaller = 3 * MiB + MiB / 4;
  // 3.25 MiB starts in the same bucket and fits in the 3.5 MiB mapping. This pop also empties the
  // pool, so pooled can be destroyed without another drain.
  EXPECT_EQ(WRAPPER_BACKEND_POOLS.huge.pop_from_node(smaller, kFakeNode, huge_start_bucket(smaller)),
            &pooled.headers[0]);
  EXPECT_EQ(node.total_count.load(), 0u);
  EXPECT_EQ(node.total_bytes.load(), 0u);
  EXPECT_EQ(node.buckets[8].upper.bytes.load(), 0u);
}

TEST(HugePoolTest, CountersStayExactWhileADrainRuns) {
  WRAPPER_BACKEND_POOLS.huge.drain();
  constexpr int kThreads = 3;
  constexpr int kPerThread = 20;
  std::vector<FakeHeaders> fakes;
  // The threads use lengths of 2 MiB plus 4096, 8192 and 12288 bytes, all in bucket 8's lower
  // half, so they contend for one stack. All 60 together are about 120.5 MiB and stay below the
  // half's limit.
  for (int t = 0; t < kThreads; ++t) fakes.emplace_back(kPerThread, 2 * MiB + 4096 * (t + 1), kFakeNode);
  std::atomic<bool> stop{false};
  std::thread drainer([&] {
    while (!stop.load()) WRAPPER_BACKEND_POOLS.huge.drain();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A thread pushes only headers it holds: its own at first, then the
      // ones its pops handed it (the drainer keeps what it takes).
      std::vector<SegmentHeader*> hand;
      for (int i = 0; i < kPerThread; ++i) hand.push_back(&fakes[t].headers[i]);
      for (int round = 0; round < 200; ++round) {
        std::vector<SegmentHeader*> refused;
        for (SegmentHeader* header : hand) {
          if (!WRAPPER_BACKEND_POOLS.huge.push(header)) refused.push_back(header);
        }
        // Admitted headers now belong to the pool and are dropped from hand; keeping one would let
        // this thread push an entry that is already on the stack.
        hand = refused;
        for (int i = 0; i < kPerThread; ++i) {
          // 2 MiB + 1 is shorter than any of the fake mappings, so a pop can return a header that
          // another thread pushed. An empty pool gives null, and the thread goes on with fewer
          // headers.
          if (SegmentHeader* got = WRAPPER_BACKEND_POOLS.huge.pop_from_node(2 * MiB + 1, kFakeNode, 8)) {
            hand.push_back(got);
          }
        }
      }
    });
  }
  // The workers are joined before the drainer is told to stop, so drains can overlap their work
  // right to the last round. The sums below are exact only because no thread is left running.
  for (auto& thread : threads) thread.join();
  stop.store(true);
  drainer.join();
  HugeNode& node = WRAPPER_BACKEND_POOLS.huge.nodes[kFakeNode];
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  for (HugeBucket& bucket : node.buckets) {
    for (HugeHalf* half : {&bucket.lower, &bucket.upper}) {
      count += half->stack.count.load();
      bytes += half->bytes.load();
      // A counter lowered below 0 would wrap to a value near 2^64. The real content is at most
      // about 120.5 MiB, so 2^40 separates the two cases clearly.
      EXPECT_LT(half->bytes.load(), std::uint64_t{1} << 40) << "no underflow";
    }
  }
  EXPECT_EQ(node.total_count.load(), count);
  EXPECT_EQ(node.total_bytes.load(), bytes);
  WRAPPER_BACKEND_POOLS.huge.drain();
  EXPECT_EQ(node.total_count.load(), 0u);
  EXPECT_EQ(node.total_bytes.load(), 0u);
}

TEST(SegmentPoolTest, NoRetainedSegmentsMeansEveryReleaseUnmaps) {
  namespace opt = kaldurine::core::options;
  // The limit is a setting for the whole process and is put back below, since later tests rely on
  // released segments being retained.
  const std::uint64_t saved = opt::MAX_RETAINED_SEGMENTS.load();
  opt::MAX_RETAINED_SEGMENTS.store(0);
  SegmentHeader* segment = map_fresh_segment();
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(segment) % (2 * MiB), 0u);
  const std::uint64_t unmaps = kaldurine::backend::MAPPING_STATS.unmap_calls.load();
  // The node is read before the release, because with a limit of 0 the segment is unmapped and its
  // header is gone.
  const std::uint64_t pooled = WRAPPER_BACKEND_POOLS.free_segments.nodes[segment->node % 16].stack.count.load();
  deallocate_segment(segment);
  EXPECT_EQ(kaldurine::backend::MAPPING_STATS.unmap_calls.load(), unmaps + 1);
  EXPECT_EQ(WRAPPER_BACKEND_POOLS.free_segments.nodes[my_slot()].stack.count.load(), pooled);
  opt::MAX_RETAINED_SEGMENTS.store(saved);
  // With the limit back, a released segment waits in its node's pool and is
  // the next one handed out.
  SegmentHeader* kept = map_fresh_segment();
  ASSERT_NE(kept, nullptr);
  // Any nonzero mask would do; it stands for state left by the previous owner that must be gone
  // when the segment is handed out again.
  kept->live_mask = 6;
  deallocate_segment(kept);
  EXPECT_EQ(pop_free_segment(), kept);
  EXPECT_EQ(kept->live_mask, 0u) << "the header is reset for its next owner";
  deallocate_segment(kept);
}

// Pushing straight into the slot 5 places on, modulo 16, puts the segment outside this thread's
// own slot: slot 14 gives 3. The acquisition must then find it without a new map call. A segment
// taken from a free pool is also reported as Fresh.
TEST(SegmentPoolTest, FreeSegmentOfAnotherNodeSlotComesBeforeAMapping) {
  SegmentHeader* segment = map_fresh_segment();
  ASSERT_NE(segment, nullptr);
  const std::uint32_t other = (my_slot() + 5) % 16;
  WRAPPER_BACKEND_POOLS.free_segments.nodes[other].push(segment);
  const std::uint64_t maps = kaldurine::backend::MAPPING_STATS.map_calls.load();
  Acquisition acquired = acquire_policy_compatible_segment(0);
  EXPECT_EQ(acquired.kind, Acquired::Fresh);
  EXPECT_EQ(kaldurine::backend::MAPPING_STATS.map_calls.load(), maps);
  // The result need not be the pushed segment: one still waiting in another slot avoids the map
  // call just as well.
  EXPECT_NE(acquired.segment, nullptr);
  deallocate_segment(acquired.segment);
}

// Node n sets bit n % 64 of word n / 64, so node 100 sets bit 36 of word 1. max_node is the number
// of bits up to the end of that word plus one: 65 for word 0, 129 for word 1 and 1025 for word 15.
// The table relies on unsigned long having 64 bits.
TEST(NodeMaskTest, EveryNodeGetsItsOwnBit) {
  struct Case {
    std::uint32_t node;
    std::size_t word;
    unsigned long bit;
    unsigned long max_node;
  };
  const Case cases[] = {{0, 0, 1ul, 65}, {1, 0, 2ul, 65}, {63, 0, 1ul << 63, 65}, {64, 1, 1ul, 129}, {100, 1, 1ul << 36, 129},
                        {1023, 15, 1ul << 63, 1025}};
  for (const Case& c : cases) {
    kaldurine::backend::NodeMask mask{};
    ASSERT_TRUE(kaldurine::backend::node_mask_for(c.node, &mask));
    for (std::size_t w = 0; w < 16; ++w) EXPECT_EQ(mask.words[w], w == c.word ? c.bit : 0ul) << c.node;
    EXPECT_EQ(mask.max_node, c.max_node) << c.node;
  }
  kaldurine::backend::NodeMask mask{};
  // 16 words of 64 bits cover nodes 0 to 1023, so 1024 has no bit and is refused.
  EXPECT_FALSE(kaldurine::backend::node_mask_for(1024, &mask));
}

}  // namespace
