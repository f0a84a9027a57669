// Stress test of the allocator under concurrency: several threads allocate
// blocks of every bin and some huge sizes, fill each with a pattern of its
// own and check it at free; a share of the blocks is handed to another thread
// to free; threads exit with live blocks that others free afterwards; the
// decay thread runs throughout. Nothing may be lost or shared: a block still
// carrying its pattern at free was never handed out twice. A second run mixes
// threads of the encoded and randomized policies with standard ones, so
// blocks cross between policies and abandoned segments of both kinds wait
// for adoption.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "kaldurine/core/options.hpp"
#include "kaldurine/core/types/page.hpp"
#include "kaldurine/decay/decay.hpp"
#include "kaldurine/local/local_alloc.hpp"

namespace {

using kaldurine::core::types::BIN_SIZE;
using kaldurine::core::types::kBinCount;
using kaldurine::local::EncodedPolicy;
using kaldurine::local::FreeListPolicy;
using kaldurine::local::PolicyAllocator;
using kaldurine::local::StandardPolicy;
using kaldurine::local::ThreadAllocator;

struct Block {
  unsigned char* data;
  std::size_t size;
  std::size_t align;
  std::uint64_t tag;
};

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

// The pattern covers the first and last 64 bytes and one word per 4 KiB, so
// huge blocks stay cheap to fill.
void fill(const Block& b) {
  auto put = [&](std::size_t at) {
    const std::uint64_t value = mix(b.tag + at);
    std::memcpy(b.data + at, &value, std::min<std::size_t>(8, b.size - at));
  };
  for (std::size_t at = 0; at < b.size && at < 64; at += 8) put(at);
  for (std::size_t at = 64; at + 64 < b.size; at += 4096) put(at);
  if (b.size >= 72) put(b.size - 8);
}

bool intact(const Block& b) {
  auto check = [&](std::size_t at) {
    const std::uint64_t value = mix(b.tag + at);
    return std::memcmp(b.data + at, &value, std::min<std::size_t>(8, b.size - at)) == 0;
  };
  for (std::size_t at = 0; at < b.size && at < 64; at += 8) {
    if (!check(at)) return false;
  }
  for (std::size_t at = 64; at + 64 < b.size; at += 4096) {
    if (!check(at)) return false;
  }
  return b.size < 72 || check(b.size - 8);
}

// Blocks handed between threads: any thread may take and free one.
struct Exchange {
  std::mutex mutex;
  std::vector<Block> blocks;

  void put(const Block& b) {
    std::lock_guard<std::mutex> lock(mutex);
    blocks.push_back(b);
  }
  bool take(Block* out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (blocks.empty()) return false;
    *out = blocks.back();
    blocks.pop_back();
    return true;
  }
};

std::atomic<std::uint64_t> FAILURES{0};

// Freed through the front of the freeing thread's policy, whichever policy
// allocated the block.
template <class Policy = StandardPolicy>
void release(const Block& b) {
  if (!intact(b)) FAILURES.fetch_add(1);
  PolicyAllocator<Policy>::free(b.data, b.size, b.align);
}

template <class Policy>
Block make(std::uint64_t& rng, std::uint64_t tag) {
  rng = mix(rng + 0x9e3779b97f4a7c15ull);
  static constexpr std::size_t kAligns[] = {8, 16, 64, 128, 4096};
  std::size_t size;
  const std::uint64_t pick = rng % 100;
  if (pick < 2) {
    static constexpr std::size_t kHuge[] = {16385, 1 << 20, 3 << 20, 9 << 20, 20 << 20};
    size = kHuge[(rng >> 8) % 5];
  } else {
    const std::uint32_t bin = static_cast<std::uint32_t>((rng >> 8) % kBinCount);
    const std::uint32_t below = bin == 0 ? 0 : BIN_SIZE[bin - 1];
    size = below + 1 + (rng >> 16) % (BIN_SIZE[bin] - below);
  }
  const std::size_t align = kAligns[(rng >> 40) % 5];
  Block b{static_cast<unsigned char*>(PolicyAllocator<Policy>::allocate(size, align)), size, align, tag};
  if (reinterpret_cast<std::uintptr_t>(b.data) % align != 0) FAILURES.fetch_add(1);
  fill(b);
  return b;
}

// One worker round: allocate, keep some, hand some over, free others' blocks,
// and leave with a few live blocks for others.
template <class Policy>
void worker(int id, int rounds, std::chrono::steady_clock::time_point deadline, Exchange& exchange,
            Exchange& orphans) {
  std::uint64_t rng = static_cast<std::uint64_t>(id) * 7919 + 1;
  std::vector<Block> mine;
  for (int i = 0; i < rounds; ++i) {
    // Bounded in time as well as in rounds (sanitizer builds are slow).
    if (i % 256 == 255 && std::chrono::steady_clock::now() > deadline) break;
    const Block b = make<Policy>(rng, (static_cast<std::uint64_t>(id) << 40) | static_cast<std::uint64_t>(i));
    switch (rng % 4) {
      case 0:
        exchange.put(b);
        break;
      default:
        mine.push_back(b);
    }
    if (mine.size() > 64) {
      release<Policy>(mine[(rng >> 20) % mine.size()]);
      mine[(rng >> 20) % mine.size()] = mine.back();
      mine.pop_back();
    }
    Block other;
    if (rng % 3 == 0 && exchange.take(&other)) release<Policy>(other);
  }
  // Exit with live blocks: others free them after this thread is gone.
  for (const Block& b : mine) orphans.put(b);
}

using Worker = void (*)(int, int, std::chrono::steady_clock::time_point, Exchange&, Exchange&);
using Release = void (*)(const Block&);

// Frees everything left in an exchange.
void drain(Exchange& from, Release release_one) {
  Block mine;
  while (from.take(&mine)) release_one(mine);
}

// Generations of `threads` threads, bounded in time: thread t of generation g
// runs workers[(t + g) % workers.size()] and exits with live blocks that the
// next generation (and this thread, through `release_one`) frees.
void run_generations(std::span<const Worker> workers, unsigned threads, int first_id, Release release_one,
                     Exchange& exchange, Exchange& orphans) {
  constexpr int kGenerations = 3;
  constexpr int kRounds = 3000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
  for (int generation = 0; generation < kGenerations && std::chrono::steady_clock::now() < deadline; ++generation) {
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
      pool.emplace_back(workers[(t + static_cast<unsigned>(generation)) % workers.size()],
                        static_cast<int>(first_id + generation * static_cast<int>(threads) + static_cast<int>(t)),
                        kRounds, deadline, std::ref(exchange), std::ref(orphans));
    }
    // Meanwhile this thread frees what the previous generation left behind.
    drain(orphans, release_one);
    for (auto& thread : pool) thread.join();
  }
}

TEST(AllocatorStressTest, NothingIsLostOrSharedAcrossThreadsExitsAndDecay) {
  // The decay thread purges the pools while the workers run.
  kaldurine::core::options::PURGE_CADENCE_MS.store(1);
  kaldurine::decay::init_decay_engine();
  const unsigned threads = std::max(4u, std::min(8u, std::thread::hardware_concurrency()));
  const Worker workers[] = {worker<StandardPolicy>};
  Exchange exchange;
  Exchange orphans;
  run_generations(workers, threads, 0, release<StandardPolicy>, exchange, orphans);
  std::vector<std::thread> cleaners;
  for (int t = 0; t < 2; ++t) {
    cleaners.emplace_back([&] {
      drain(orphans, release<StandardPolicy>);
      drain(exchange, release<StandardPolicy>);
    });
  }
  for (auto& thread : cleaners) thread.join();
  EXPECT_EQ(FAILURES.load(), 0u);
  Block b;
  EXPECT_FALSE(orphans.take(&b));
  EXPECT_TRUE(kaldurine::decay::decay_thread_running());
}

TEST(AllocatorStressTest, EncodedAndRandomizedPolicyThreadsShareNothingWithStandardOnes) {
  kaldurine::core::options::PURGE_CADENCE_MS.store(1);
  kaldurine::decay::init_decay_engine();
  // Every third thread of each policy: encoded links, encoded links on
  // randomized pages, plain links.
  const Worker workers[] = {worker<EncodedPolicy>, worker<FreeListPolicy<true, true>>, worker<StandardPolicy>};
  const unsigned threads = std::max(6u, std::min(9u, std::thread::hardware_concurrency()));
  Exchange exchange;
  Exchange orphans;
  run_generations(workers, threads, 1000, release<EncodedPolicy>, exchange, orphans);
  // One cleaner frees through each front: a block goes back to its own
  // segment whichever policy the freeing thread has.
  std::vector<std::thread> cleaners;
  cleaners.emplace_back([&] {
    drain(orphans, release<EncodedPolicy>);
    drain(exchange, release<EncodedPolicy>);
  });
  cleaners.emplace_back([&] {
    drain(orphans, release<StandardPolicy>);
    drain(exchange, release<StandardPolicy>);
  });
  for (auto& thread : cleaners) thread.join();
  EXPECT_EQ(FAILURES.load(), 0u);
  Block b;
  EXPECT_FALSE(orphans.take(&b));
  EXPECT_FALSE(exchange.take(&b));
}

}  // namespace
