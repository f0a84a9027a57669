// Tests of the C-heap thread allocator front: alignment over a table of
// requests, cross-thread frees, the untouched per-thread slot and the report
// written before the abort on an impossible request.
#include "kaldurine/local/local_alloc.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

namespace {

using kaldurine::local::CACHED_SLOT_PTR;
using kaldurine::local::ThreadAllocator;

struct Request {
  std::size_t size;
  std::size_t align;
};

TEST(ThreadAllocatorTest, BlocksHaveTheRequestedAlignmentAndSize) {
  const Request cases[] = {{0, 8}, {1, 1}, {8, 8}, {100, 16}, {4096, 64}, {16384, 128}, {1 << 20, 4096}};
  for (const Request& c : cases) {
    void* block = ThreadAllocator::allocate(c.size, c.align);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % c.align, 0u) << "size " << c.size << " align " << c.align;
    std::memset(block, 0xAB, c.size);  // the whole block is writable
    ThreadAllocator::free(block, c.size, c.align);
  }
}

TEST(ThreadAllocatorTest, AnotherThreadMayFreeABlock) {
  unsigned char* block = nullptr;
  std::thread other([&block] {
    block = static_cast<unsigned char*>(ThreadAllocator::allocate(256, 64));
    std::memset(block, 7, 256);
  });
  other.join();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 7);
  EXPECT_EQ(block[255], 7);
  ThreadAllocator::free(block, 256, 64);
}

TEST(ThreadAllocatorTest, SlotStaysNullAndMaintenanceIsHarmless) {
  void* block = ThreadAllocator::allocate(64, 8);
  EXPECT_EQ(CACHED_SLOT_PTR, nullptr);
  ThreadAllocator allocator;
  allocator.run_periodic_defragmentation();
  ThreadAllocator::free(block, 64, 8);
  EXPECT_EQ(CACHED_SLOT_PTR, nullptr);
}

TEST(ThreadAllocatorDeathTest, ImpossibleRequestReportsAndAborts) {
  const std::size_t huge = SIZE_MAX - 4095;
  EXPECT_DEATH(ThreadAllocator::allocate(huge, 8), "memory allocation of " + std::to_string(huge) + " bytes failed");
}

}  // namespace
