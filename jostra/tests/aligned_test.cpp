// AlignedVec: 64-byte aligned storage of the requested capacity, the fatal
// errors for impossible sizes, and the length bound.
#include "jostra/simd/vec/aligned.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "sorn_base/fatal.hpp"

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

TEST(AlignedVecTest, ZeroCapacityAllocatesNothing) {
  AlignedVec<double> v = AlignedVec<double>::with_capacity(0);
  EXPECT_EQ(v.data(), nullptr);
  EXPECT_EQ(v.capacity(), 0u);
  v.set_len(0);
}

TEST(AlignedVecTest, MoveTransfersOwnership) {
  AlignedVec<float> a = AlignedVec<float>::with_capacity(8);
  float* storage = a.data();
  AlignedVec<float> b = std::move(a);
  EXPECT_EQ(b.data(), storage);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(a.capacity(), 0u);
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
  };
  for (const Case& c : cases) EXPECT_EQ(fatal_text(c.call), c.want) << c.what;
}

}  // namespace
