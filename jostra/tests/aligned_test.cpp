// AlignedVec: 64-byte aligned storage of the requested capacity, the fatal
// errors for impossible sizes and for memory that cannot be had, the length
// bound, one release per storage on any thread, and the NUMA front.
#include "jostra/simd/vec/aligned.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "jostra/simd/numa/allocator.hpp"
#include "kaldurine/local/local_alloc.hpp"
#include "sorn_base/fatal.hpp"

// The failed-allocation case asks for exabytes; under AddressSanitizer that
// request must come back as null, as it does from the C heap.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using jostra::simd::AlignedVec;

template <class T>
void expect_aligned_and_writable(std::size_t cap) {
  AlignedVec<T> v = AlignedVec<T>::with_capacity(cap);
  EXPECT_EQ(v.capacity(), cap);
  EXPECT_EQ(v.size(), 0u);
  ASSERT_NE(v.data(), nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % 64, 0u) << cap;
  v.set_len(cap);
  for (std::size_t i = 0; i < cap; ++i) v.data()[i] = static_cast<T>(i);
  for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(v.span()[i], static_cast<T>(i));
}

TEST(AlignedVecTest, StorageIsAlignedForEveryCapacity) {
  for (std::size_t cap : {1u, 3u, 15u, 16u, 17u, 4096u, 4097u, 100000u}) {
    expect_aligned_and_writable<float>(cap);
    expect_aligned_and_writable<double>(cap);
  }
}

std::uint64_t releases() { return jostra::simd::numa::ALLOC_GENERATION.value.load(); }

TEST(AlignedVecTest, ZeroCapacityAllocatesNothing) {
  const std::uint64_t before = releases();
  {
    AlignedVec<double> v = AlignedVec<double>::with_capacity(0);
    // Not null, aligned for the element: safe to form empty spans from.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()), alignof(double));
    EXPECT_EQ(v.capacity(), 0u);
    v.set_len(0);
    AlignedVec<float> f = AlignedVec<float>::with_capacity(0);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(f.data()), alignof(float));
  }
  EXPECT_EQ(releases(), before);
}

TEST(AlignedVecTest, EachStorageIsReleasedOnce) {
  const std::uint64_t before = releases();
  {
    AlignedVec<float> a = AlignedVec<float>::with_capacity(5);
    AlignedVec<float> b = std::move(a);  // a now owns nothing
    AlignedVec<float> c = AlignedVec<float>::with_capacity(4097);
    c = std::move(b);  // c's first storage goes back here
    EXPECT_EQ(releases(), before + 1);
  }
  EXPECT_EQ(releases(), before + 2);
}

TEST(AlignedVecTest, DroppedOnAnotherThread) {
  AlignedVec<double> v = AlignedVec<double>::with_capacity(1000);
  v.set_len(1000);
  for (std::size_t i = 0; i < 1000; ++i) v.data()[i] = double(i);
  const std::uint64_t before = releases();
  std::thread([w = std::move(v)]() mutable { EXPECT_EQ(w.span()[999], 999.0); }).join();
  EXPECT_EQ(releases(), before + 1);
}

TEST(AlignedVecTest, NumaFrontReleasesAndCounts) {
  void* block = kaldurine::local::ThreadAllocator::allocate(128, 64);
  const std::uint64_t before = releases();
  jostra::simd::numa::KaldurineNumaAllocator front;
  front.dealloc_on_node(block, 64, 128);
  EXPECT_EQ(releases(), before + 1);
}

TEST(AlignedVecTest, MoveTransfersOwnership) {
  AlignedVec<float> a = AlignedVec<float>::with_capacity(8);
  float* storage = a.data();
  AlignedVec<float> b = std::move(a);
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(a.capacity(), 0u);
  EXPECT_NE(a.data(), storage);
  a = std::move(b);
  EXPECT_EQ(a.data(), storage);
}

std::string fatal_text(void (*f)()) {
  try {
    f();
  } catch (const sorn_base::FatalError& e) {
    return e.message();
  }
  return "(no fatal error)";
}

TEST(AlignedVecTest, ImpossibleSizesAreFatal) {
  struct Case { const char* what; void (*call)(); const char* want; };
  const Case cases[] = {
      {"f64 count beyond the signed size",
       [] { (void)AlignedVec<double>::with_capacity((std::size_t{1} << 63) / 8); }, "Capacity overflow"},
      {"f32 count wrapping the byte size",
       [] { (void)AlignedVec<float>::with_capacity(std::numeric_limits<std::size_t>::max()); }, "Capacity overflow"},
      {"f64 bytes within the signed size but not the alignment bound",
       [] { (void)AlignedVec<double>::with_capacity((std::size_t{1} << 63) / 8 - 1); },
       "align is power-of-2, size validated by checked_mul"},
      {"length above capacity", [] { AlignedVec<float>::with_capacity(4).set_len(5); },
       "invariant: AlignedVec length 5 exceeds its capacity 4"},
      // Within every bound, but no heap has 4 EiB: an error the caller's
      // frame catches, not the end of the process.
      {"memory that cannot be had", [] { (void)AlignedVec<double>::with_capacity(std::size_t{1} << 59); },
       "memory allocation of 4611686018427387904 bytes failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(fatal_text(c.call), c.want) << c.what;
}

}  // namespace
