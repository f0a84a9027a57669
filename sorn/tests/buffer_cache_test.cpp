// Recycled buffers of owning arrays: a freed block serves the next request of
// its size class, is cleared when zeros are asked for, and always holds the
// request, whatever sizes come and go.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "sorn/sorn.hpp"

namespace {

using sorn::VecStorage;
using sorn::infrastructure::storage::acquire_buffer;
using sorn::infrastructure::storage::release_buffer;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool RECYCLES = false;  // stale pointers must still be reported there
#else
constexpr bool RECYCLES = true;
#endif

TEST(BufferCacheTest, FreedBlockServesTheNextRequestOfItsClassCleared) {
  constexpr std::size_t BYTES = 300'000;
  auto* a = static_cast<unsigned char*>(acquire_buffer(BYTES, false));
  ASSERT_NE(a, nullptr);
  std::memset(a, 0x5a, BYTES);
  release_buffer(a);
  // A slightly smaller request of the same class, asked zeroed.
  auto* b = static_cast<unsigned char*>(acquire_buffer(BYTES - 2'000, true));
  ASSERT_NE(b, nullptr);
  if (RECYCLES) {
    EXPECT_EQ(a, b);
  }
  EXPECT_GE(malloc_usable_size(b), BYTES - 2'000);
  for (std::size_t i = 0; i < BYTES - 2'000; ++i) ASSERT_EQ(b[i], 0) << i;
  release_buffer(b);
}

// Random sizes across the cached range and beyond, allocated, written to
// their last byte, freed in a shuffled order and asked for again: every
// block, new or recycled, is at least as large as its request.
TEST(BufferCacheTest, EveryBlockHoldsItsRequest) {
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<std::size_t> log_size(12, 26);
  std::vector<std::size_t> sizes;
  for (int i = 0; i < 60; ++i) {
    const std::size_t octave = std::size_t{1} << log_size(rng);
    sizes.push_back(octave + rng() % octave);
  }
  for (int round = 0; round < 3; ++round) {
    std::vector<unsigned char*> blocks;
    for (const std::size_t s : sizes) {
      auto* p = static_cast<unsigned char*>(acquire_buffer(s, round == 1));
      ASSERT_NE(p, nullptr);
      ASSERT_GE(malloc_usable_size(p), s);
      if (round == 1) {
        ASSERT_EQ(p[s - 1], 0);
      }
      p[0] = p[s - 1] = 0xff;
      blocks.push_back(p);
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    for (unsigned char* p : blocks) release_buffer(p);
    std::shuffle(sizes.begin(), sizes.end(), rng);
  }
}

// Owning arrays on recycled blocks: a zero-filled array is zero although its
// block last held other values, and one grown from a recycled block keeps
// its values.
TEST(BufferCacheTest, ArraysOnRecycledBlocksStartZeroAndGrowIntact) {
  constexpr std::size_t N = 1 << 16;  // 512 KiB of doubles
  {
    auto dirty = VecStorage<double>::filled(N, 7.0);
    ASSERT_EQ(dirty[N - 1], 7.0);
  }
  const auto zero = VecStorage<double>::zeroed(N);
  for (std::size_t i = 0; i < N; ++i) ASSERT_EQ(zero[i], 0.0) << i;
  auto grown = VecStorage<double>::with_capacity(N / 2);
  for (std::size_t i = 0; i < 2 * N; ++i) grown.push_back(static_cast<double>(i));
  for (std::size_t i = 0; i < 2 * N; ++i) ASSERT_EQ(grown[i], static_cast<double>(i)) << i;
}

}  // namespace
