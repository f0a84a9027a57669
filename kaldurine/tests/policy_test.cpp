// Tests of the allocator's free-list policies: encoded links round-trip
// through local and remote frees, corrupted links and thread-free counts
// abort, a randomized page threads every block exactly once in the order its
// seed fixes, and abandoned segments go only to threads of their own policy.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <numeric>
#include <thread>
#include <vector>

#include "kaldurine/arena/segment/pool.hpp"
#include "kaldurine/core/sanitize.hpp"
#include "kaldurine/core/types/segment.hpp"
#include "kaldurine/local/local_alloc.hpp"

namespace {

using kaldurine::arena::WRAPPER_BACKEND_POOLS;
using kaldurine::core::types::BIN_SIZE;
using kaldurine::core::types::bin_of;
using kaldurine::core::types::BLOCKS_PER_PAGE;
using kaldurine::core::types::kBinCount;
using kaldurine::core::types::kNodeSlots;
using kaldurine::core::types::kPagesPerSegment;
using kaldurine::core::types::kPageSize;
using kaldurine::core::types::Page;
using kaldurine::core::types::page_index_of;
using kaldurine::core::types::page_start;
using kaldurine::core::types::segment_of;
using kaldurine::core::types::SegmentHeader;
using kaldurine::local::EncodedPolicy;
using kaldurine::local::FreeListPolicy;
using kaldurine::local::PolicyAllocator;
using kaldurine::local::PolicySlots;
using kaldurine::local::RandomizedPolicy;
using kaldurine::local::StandardPolicy;
using kaldurine::local::ThreadAllocator;

using EncodedRandomizedPolicy = FreeListPolicy<true, true>;

Page* page_of(const void* block) { return &segment_of(block)->pages[page_index_of(block)]; }
std::uint64_t address(const void* block) { return reinterpret_cast<std::uint64_t>(block); }

template <class Policy>
ThreadAllocator& allocator_of() {
  return PolicySlots<Policy>::slot().allocator;
}

template <class F>
void on_fresh_thread(F body) {
  std::thread thread(body);
  thread.join();
}

std::uint64_t link_mask(const Page* page) { return segment_of(page)->page_keys[page->page_index] | 1; }

// The first word of a free block (poisoned under AddressSanitizer).
std::uint64_t read_word(std::uint64_t block) {
  KALDURINE_UNPOISON(reinterpret_cast<void*>(block), 8);
  const std::uint64_t word = *reinterpret_cast<const std::uint64_t*>(block);
  KALDURINE_POISON(reinterpret_cast<void*>(block), 8);
  return word;
}
void write_word(std::uint64_t block, std::uint64_t word) {
  KALDURINE_UNPOISON(reinterpret_cast<void*>(block), 8);
  *reinterpret_cast<std::uint64_t*>(block) = word;
  KALDURINE_POISON(reinterpret_cast<void*>(block), 8);
}

// The blocks of a list from `head`, decoding with the page's key when
// `encoded`. Fails the test (and stops) on a link outside the page or a
// list longer than the page.
std::vector<std::uint64_t> walk(const Page* page, std::uint64_t head, bool encoded) {
  std::vector<std::uint64_t> blocks;
  const std::uint64_t start = page_start(page);
  for (std::uint64_t block = head; block != 0;) {
    EXPECT_TRUE(block % 16 == 0 && block >= start && block + page->block_size <= start + kPageSize) << block;
    if (blocks.size() > BLOCKS_PER_PAGE[page->bin] || block % 16 != 0 || block < start ||
        block >= start + kPageSize) {
      ADD_FAILURE() << "list leaves the page";
      break;
    }
    blocks.push_back(block);
    const std::uint64_t stored = read_word(block);
    if (encoded && stored != 0) {
      EXPECT_EQ(stored & 1, 1u) << "an encoded link is never a plain address";
    }
    block = encoded && stored != 0 ? stored ^ link_mask(page) : stored;
  }
  return blocks;
}

// Sets aside what earlier tests left on the abandoned pool, so that only the
// segments a test abandons itself can be adopted; puts them back after.
class AbandonedSetAside {
 public:
  AbandonedSetAside() {
    while (SegmentHeader* s = WRAPPER_BACKEND_POOLS.abandoned.pop()) held_.push_back(s);
  }
  ~AbandonedSetAside() {
    for (SegmentHeader* s : held_) WRAPPER_BACKEND_POOLS.abandoned.nodes[s->node % kNodeSlots].push(s);
  }

 private:
  std::vector<SegmentHeader*> held_;
};

// ---- encoded links ---------------------------------------------------------------------

TEST(EncodedPolicyTest, LinksRoundTripThroughLocalAndRemoteFrees) {
  // An adopted segment would carry the keys of the thread that made it.
  AbandonedSetAside aside;
  on_fresh_thread([] {
    using Encoded = PolicyAllocator<EncodedPolicy>;
    constexpr std::size_t kSize = 8192;
    const std::uint8_t bin = bin_of(kSize, 16);
    const int n = BLOCKS_PER_PAGE[bin];
    std::vector<void*> blocks;
    for (int i = 0; i < n; ++i) blocks.push_back(Encoded::allocate(kSize, 16));
    ThreadAllocator& allocator = allocator_of<EncodedPolicy>();
    Page* page = page_of(blocks[0]);
    SegmentHeader* segment = segment_of(page);
    for (void* block : blocks) ASSERT_EQ(page_of(block), page);
    EXPECT_EQ(segment->policy, 1);
    EXPECT_EQ(segment->owner.load(), &allocator);
    EXPECT_EQ(kaldurine::local::CACHED_SLOT_PTR, nullptr) << "the standard allocator was never touched";
    const std::uint64_t mix = kaldurine::local::get_tls_seed() ^ kaldurine::local::init_process_key();
    for (std::uint32_t i = 0; i < kPagesPerSegment; ++i) {
      EXPECT_EQ(segment->page_keys[i], page_start(segment, i) ^ mix) << "page " << i;
    }

    // Half come back locally: the lists hold exactly them, every link encoded.
    for (int i = 0; i < n / 2; ++i) Encoded::free(blocks[i], kSize, 16);
    std::vector<std::uint64_t> listed = walk(page, page->free_a, true);
    const std::vector<std::uint64_t> on_b = walk(page, page->free_b, true);
    listed.insert(listed.end(), on_b.begin(), on_b.end());
    std::vector<std::uint64_t> expected;
    for (int i = 0; i < n / 2; ++i) expected.push_back(address(blocks[i]));
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(page->used + listed.size() + (n - page->bump), static_cast<std::uint64_t>(n));

    // The other half are freed by another thread, one through the standard
    // front: all land on the thread-free stack with encoded links.
    std::thread other([&] {
      for (int i = n / 2; i < n - 1; ++i) Encoded::free(blocks[i], kSize, 16);
      ThreadAllocator::free(blocks[n - 1], kSize, 16);
    });
    other.join();
    const std::uint64_t word = page->thread_free.load();
    EXPECT_EQ(word >> 48, static_cast<std::uint64_t>(n - n / 2));
    std::vector<std::uint64_t> stacked = walk(page, word & ((std::uint64_t{1} << 48) - 1), true);
    std::vector<std::uint64_t> remote;
    for (int i = n - 1; i >= n / 2; --i) remote.push_back(address(blocks[i]));
    EXPECT_EQ(stacked, remote) << "the stack holds the remote frees, newest first";

    // The page is carved out, so the owner's allocations take the lists and
    // then the whole stack: exactly the blocks it gave out, none twice.
    std::vector<std::uint64_t> again;
    for (int i = 0; i < n; ++i) {
      void* block = Encoded::allocate(kSize, 16);
      std::memset(block, 0x5A, kSize);
      again.push_back(address(block));
    }
    std::vector<std::uint64_t> all;
    for (void* block : blocks) all.push_back(address(block));
    std::sort(again.begin(), again.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(again, all);
    EXPECT_EQ(page->thread_free.load(), 0u);
    EXPECT_EQ(page->used, static_cast<std::uint32_t>(n));
    for (std::uint64_t block : again) Encoded::free(reinterpret_cast<void*>(block), kSize, 16);
  });
}

// Each case builds an encoded page, damages one link or the stack's count as
// a stray write would, and makes the owner read it. The process must end in
// an abort with no message; the undamaged case runs to its end.
struct Corruption {
  const char* name;
  bool aborts;
  // (page, blocks) after two local and two remote frees of blocks 0 to 3.
  void (*damage)(Page* page, const std::vector<void*>& blocks);
};

std::uint64_t stack_head(const Page* page) { return page->thread_free.load() & ((std::uint64_t{1} << 48) - 1); }
void set_stack_count(Page* page, std::uint64_t count) { page->thread_free.store((count << 48) | stack_head(page)); }

const Corruption CORRUPTIONS[] = {
    {"nothing damaged", false, [](Page*, const std::vector<void*>&) {}},
    {"list link overwritten with a plain address", true,
     [](Page* page, const std::vector<void*>& blocks) {
       const std::uint64_t head = page->free_a != 0 ? page->free_a : page->free_b;
       write_word(head, address(blocks[5]));
     }},
    {"list link encoded but outside the page", true,
     [](Page* page, const std::vector<void*>&) {
       const std::uint64_t head = page->free_a != 0 ? page->free_a : page->free_b;
       write_word(head, (page_start(page) + kPageSize) ^ link_mask(page));
     }},
    {"list link that decodes to 0", true,
     [](Page* page, const std::vector<void*>&) {
       const std::uint64_t head = page->free_a != 0 ? page->free_a : page->free_b;
       write_word(head, link_mask(page));
     }},
    {"stack link overwritten with a plain address", true,
     [](Page* page, const std::vector<void*>& blocks) { write_word(stack_head(page), address(blocks[5])); }},
    {"stack link encoded but misaligned", true,
     [](Page* page, const std::vector<void*>&) { write_word(stack_head(page), read_word(stack_head(page)) ^ 8); }},
    {"stack count above the chain", true, [](Page* page, const std::vector<void*>&) { set_stack_count(page, 3); }},
    {"stack count below the chain", true, [](Page* page, const std::vector<void*>&) { set_stack_count(page, 1); }},
    {"stack count beyond the blocks of the page", true,
     [](Page* page, const std::vector<void*>&) { set_stack_count(page, BLOCKS_PER_PAGE[page->bin] + 1u); }},
    {"stack chain turned into a cycle under the largest count the page allows", true,
     [](Page* page, const std::vector<void*>&) {
       const std::uint64_t top = stack_head(page);
       const std::uint64_t bottom = read_word(top) ^ link_mask(page);
       write_word(bottom, top ^ link_mask(page));
       set_stack_count(page, page->used);
     }},
};

// The scenario of one case, run in the child of a death test.
void run_corruption(const Corruption& c) {
  using Encoded = PolicyAllocator<EncodedPolicy>;
  constexpr std::size_t kSize = 4096;  // 16 blocks per page
  const int n = BLOCKS_PER_PAGE[bin_of(kSize, 16)];
  std::vector<void*> blocks;
  for (int i = 0; i < n; ++i) blocks.push_back(Encoded::allocate(kSize, 16));
  Page* page = page_of(blocks[0]);
  Encoded::free(blocks[0], kSize, 16);
  Encoded::free(blocks[1], kSize, 16);
  std::thread other([&] {
    Encoded::free(blocks[2], kSize, 16);
    Encoded::free(blocks[3], kSize, 16);
  });
  other.join();
  c.damage(page, blocks);
  // The lists first, then (the page being carved out) the stack.
  for (int i = 0; i < 4; ++i) {
    if (page_of(Encoded::allocate(kSize, 16)) != page) std::_Exit(3);
  }
  std::_Exit(0);
}

class EncodedPolicyDeathTest : public ::testing::Test {
 protected:
  // The child re-runs the test alone: no thread of another test is forked
  // along (ThreadSanitizer builds refuse fork with threads around).
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EncodedPolicyDeathTest, CorruptedLinkOrCountAbortsWithoutAMessage) {
  for (const Corruption& c : CORRUPTIONS) {
    SCOPED_TRACE(c.name);
    if (c.aborts) {
      EXPECT_EXIT(run_corruption(c), ::testing::KilledBySignal(SIGABRT), "^$");
    } else {
      EXPECT_EXIT(run_corruption(c), ::testing::ExitedWithCode(0), "^$");
    }
  }
}

// ---- randomized pages --------------------------------------------------------------------

// The order a randomized page threads its blocks in, recomputed from the
// seed: lists A and B, head to tail.
struct Threading {
  std::vector<std::uint64_t> a, b;
};

Threading expected_threading(const Page* page, std::uint64_t state) {
  const std::uint64_t n = BLOCKS_PER_PAGE[page->bin];
  const std::uint64_t s = state ^ (std::uint64_t{page->bin} << 17) ^ reinterpret_cast<std::uintptr_t>(page);
  std::uint64_t m = 0;
  for (std::uint64_t candidate = s % n;; candidate = (candidate + 1) % n) {
    m = candidate == 0 ? 1 : candidate;
    if (std::gcd(m, n) == 1) break;
  }
  Threading t;
  std::uint64_t j = (s >> 16) % n;
  for (std::uint64_t k = 0; k < n; ++k, j = (j + m) % n) {
    const std::uint64_t block = page_start(page) + j * page->block_size;
    ((((s >> 8) ^ j) & 1) != 0 ? t.b : t.a).push_back(block);
  }
  return t;
}

// One block of every bin on a fresh thread: each installs a page, formatted
// from the allocator's random state. The page's two lists plus the block
// handed out must be exactly the threading the seed fixes, and hold every
// block of the page once.
template <class Policy>
void check_every_bin_threads_every_block_once() {
  // An adopted segment could bring a used page of a bin onto its list.
  AbandonedSetAside aside;
  on_fresh_thread([] {
    ThreadAllocator& allocator = allocator_of<Policy>();
    EXPECT_EQ(allocator.random_state, kaldurine::local::kRandomSentinel);
    std::vector<void*> held;
    for (std::uint32_t bin = 0; bin < kBinCount; ++bin) {
      SCOPED_TRACE(bin);
      void* block = PolicyAllocator<Policy>::allocate(BIN_SIZE[bin], 16);
      held.push_back(block);
      Page* page = page_of(block);
      ASSERT_EQ(page->bin, bin);
      const std::uint64_t n = BLOCKS_PER_PAGE[bin];
      EXPECT_EQ(page->bump, n) << "nothing left to carve";
      EXPECT_EQ(page->used, 1u);
      EXPECT_EQ(segment_of(page)->policy, Policy::kEncoded ? 1 : 0);
      Threading actual{walk(page, page->free_a, Policy::kEncoded), walk(page, page->free_b, Policy::kEncoded)};
      const Threading expected = expected_threading(page, allocator.random_state);
      // The block handed out was the head of one list.
      if (!expected.a.empty() && expected.a.front() == address(block)) {
        actual.a.insert(actual.a.begin(), address(block));
      } else {
        actual.b.insert(actual.b.begin(), address(block));
      }
      EXPECT_EQ(actual.a, expected.a);
      EXPECT_EQ(actual.b, expected.b);
      EXPECT_FALSE(actual.a.empty() || actual.b.empty()) << "blocks of both parities go to both lists";
      std::vector<std::uint64_t> all = actual.a;
      all.insert(all.end(), actual.b.begin(), actual.b.end());
      std::sort(all.begin(), all.end());
      ASSERT_EQ(all.size(), n);
      for (std::uint64_t j = 0; j < n; ++j) EXPECT_EQ(all[j], page_start(page) + j * page->block_size);
    }
    EXPECT_NE(allocator.random_state, kaldurine::local::kRandomSentinel);
    for (std::uint32_t bin = 0; bin < kBinCount; ++bin) PolicyAllocator<Policy>::free(held[bin], BIN_SIZE[bin], 16);
  });
}

TEST(RandomizedPolicyTest, EveryBlockIsThreadedExactlyOnceOverTheTwoListsForEveryBin) {
  check_every_bin_threads_every_block_once<RandomizedPolicy>();
}

TEST(RandomizedPolicyTest, EncodedRandomizedPagesThreadEveryBlockExactlyOnceForEveryBin) {
  check_every_bin_threads_every_block_once<EncodedRandomizedPolicy>();
}

// ---- adoption --------------------------------------------------------------------------------

bool on_abandoned_pool(const SegmentHeader* segment) {
  bool found = false;
  for (kaldurine::arena::NodeRecord& record : WRAPPER_BACKEND_POOLS.abandoned.nodes) {
    record.lock.lock();
    for (SegmentHeader* s = kaldurine::core::TaggedStack::address(record.stack.head.load()); s != nullptr;
         s = kaldurine::core::TaggedStack::address(s->pool_link)) {
      found = found || s == segment;
    }
    record.lock.unlock();
  }
  return found;
}

// What a fresh thread of `Policy` got for its first allocation, which it
// leaves live when it exits.
struct FirstSegment {
  void* block;
  SegmentHeader* segment;
  std::uint64_t adopted;
  std::uint64_t fresh;
};

template <class Policy>
FirstSegment first_segment_of_fresh_thread() {
  // Empty segments would be taken before any abandoned one is looked at.
  kaldurine::arena::purge_free_segments();
  FirstSegment result{};
  on_fresh_thread([&] {
    result.block = PolicyAllocator<Policy>::allocate(256, 16);
    ThreadAllocator& allocator = allocator_of<Policy>();
    result.segment = segment_of(result.block);
    result.adopted = allocator.statistics[kaldurine::local::kStatAdoptedSegments];
    result.fresh = allocator.statistics[kaldurine::local::kStatFreshSegments];
  });
  return result;
}

TEST(EncodedPolicyTest, AbandonedSegmentsAreAdoptedOnlyByThreadsOfTheirPolicy) {
  AbandonedSetAside aside;

  const FirstSegment encoded = first_segment_of_fresh_thread<EncodedPolicy>();
  ASSERT_EQ(encoded.segment->policy, 1);
  ASSERT_TRUE(on_abandoned_pool(encoded.segment));

  // A standard thread passes the encoded segment over and maps its own.
  const FirstSegment standard = first_segment_of_fresh_thread<StandardPolicy>();
  EXPECT_NE(standard.segment, encoded.segment);
  EXPECT_EQ(standard.segment->policy, 0);
  EXPECT_EQ(standard.adopted, 0u);
  EXPECT_EQ(standard.fresh, 1u);
  EXPECT_TRUE(on_abandoned_pool(encoded.segment)) << "put back, not lost";
  EXPECT_EQ(encoded.segment->owner.load(), nullptr);

  // Both are abandoned now; each policy adopts its own, passing the other.
  const FirstSegment encoded_again = first_segment_of_fresh_thread<EncodedPolicy>();
  EXPECT_EQ(encoded_again.segment, encoded.segment);
  EXPECT_EQ(encoded_again.adopted, 1u);
  EXPECT_TRUE(on_abandoned_pool(standard.segment));
  const FirstSegment standard_again = first_segment_of_fresh_thread<StandardPolicy>();
  EXPECT_EQ(standard_again.segment, standard.segment);
  EXPECT_EQ(standard_again.adopted, 1u);
  EXPECT_TRUE(on_abandoned_pool(encoded.segment));

  // The blocks left behind come back as remote frees into encoded and plain
  // stacks; the segments stay abandoned until someone adopts them.
  PolicyAllocator<EncodedPolicy>::free(encoded.block, 256, 16);
  PolicyAllocator<EncodedPolicy>::free(encoded_again.block, 256, 16);
  ThreadAllocator::free(standard.block, 256, 16);
  ThreadAllocator::free(standard_again.block, 256, 16);
}

}  // namespace
