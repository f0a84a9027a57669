// Owning arrays and their storage: construction from a buffer, zero-filled and
// constant construction, hand-over of the buffer without a copy, reportable
// allocation failure, and the dynamic-rank array over borrowed storage.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>

#include <sorn_base/fatal.hpp>

#include "sorn/sorn.hpp"

// Huge requests must come back as failures, not end the process, also under
// AddressSanitizer (whose default is to abort on an impossible allocation).
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using sorn::Array;
using sorn::SornError;
using sorn::VecStorage;

// Each value equals its index, so an element read through a layout shows which buffer position it
// came from.
VecStorage<double> iota(std::size_t n) {
  auto v = VecStorage<double>::with_capacity(n);
  for (std::size_t i = 0; i < n; ++i) v.push_back(double(i));
  return v;
}

// ---- from_vec --------------------------------------------------------------------

struct FromVecCase {
  std::array<std::uint64_t, 2> shape;
  std::size_t len;
  // Left zero in the failing cases, where it is not compared.
  std::array<std::int64_t, 2> strides;  // when it succeeds
  std::string error;                    // display text, empty on success
};

// The overflow cases pass an empty buffer yet expect the overflow text, which pins the order: the
// strides are computed before the length is compared. The two empty shapes pin where the zero
// stride appears.
TEST(ArrayTest, FromVecRank2) {
  const FromVecCase cases[] = {
      {{2, 0}, 0, {0, 1}, ""},
      {{0, 5}, 0, {5, 1}, ""},
      {{2, 3}, 6, {3, 1}, ""},
      {{2, 3}, 7, {}, "Storage error: Vector length 7 does not match layout size 6"},
      {{std::uint64_t(1) << 63, 2}, 0, {}, "Arithmetic overflow in layout calculations: C-contiguous dimension conversion"},
      {{std::uint64_t(1) << 32, std::uint64_t(1) << 32}, 0, {},
       "Arithmetic overflow in layout calculations: C-contiguous stride multiplication"},
  };
  for (const auto& c : cases) {
    auto a = Array<double, 2>::from_vec(c.shape, iota(c.len));
    if (c.error.empty()) {
      ASSERT_TRUE(a.has_value()) << a.error().display();
      EXPECT_EQ(a->shape(), c.shape);
      EXPECT_EQ(a->strides(), c.strides);
      EXPECT_EQ(a->offset(), 0u);
      EXPECT_EQ(a->storage_len(), c.len);
      EXPECT_TRUE(a->is_standard_layout());
    } else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().display(), c.error);
    }
  }
}

// Here the limit applies to the last position rather than the extent. An extent of 2^63 has last
// position 2^63 - 1, which fits, so it gets as far as the length comparison; 2^63 + 1 does not.
TEST(ArrayTest, FromVecRank1) {
  struct Case {
    std::uint64_t n;
    std::size_t len;
    std::string error;
  };
  const Case cases[] = {
      {0, 0, ""},
      {3, 3, ""},
      {3, 2, "Storage error: Vector length 2 does not match layout size 3"},
      {0, 1, "Storage error: Vector length 1 does not match layout size 0"},
      // The layout is checked before the length: the last position must fit a signed 64-bit value.
      {(std::uint64_t(1) << 63) + 1, 0, "Arithmetic overflow in layout calculations: layout dimension bound conversion"},
      {std::uint64_t(1) << 63, 0, "Storage error: Vector length 0 does not match layout size 9223372036854775808"},
  };
  for (const auto& c : cases) {
    auto a = Array<float, 1>::from_vec({c.n}, VecStorage<float>::zeroed(c.len));
    if (c.error.empty()) {
      ASSERT_TRUE(a.has_value());
      // The stride is 1 for the empty array too.
      EXPECT_EQ(a->strides()[0], 1);
    }
    else {
      ASSERT_FALSE(a.has_value());
      EXPECT_EQ(a.error().display(), c.error);
    }
  }
}

TEST(ArrayTest, IntoVecHandsOutTheSameBuffer) {
  VecStorage<double> v = iota(5);
  // Taken before v is moved from. Finding the same address after both moves shows that the
  // elements were handed over, not copied.
  const double* buffer = v.data();
  auto a = Array<double, 1>::from_vec({5}, std::move(v));
  ASSERT_TRUE(a.has_value());
  VecStorage<double> back = std::move(*a).into_vec();
  EXPECT_EQ(back.data(), buffer);
  EXPECT_EQ(back.to_vector(), (std::vector<double>{0, 1, 2, 3, 4}));
}

TEST(ArrayTest, IntoVecOfEmptyAndSingleElementArrays) {
  for (std::size_t n : {0u, 1u}) {
    VecStorage<double> v = iota(n);
    // The spare capacity also shows that from_vec compares the length with the shape: 8 reserved
    // slots are accepted for n = 0 and n = 1.
    v.reserve(8);  // a buffer exists even for n = 0
    const double* buffer = v.data();
    auto a = Array<double, 1>::from_vec({n}, std::move(v));
    ASSERT_TRUE(a.has_value());
    VecStorage<double> back = std::move(*a).into_vec();
    EXPECT_EQ(back.data(), buffer) << n;
    EXPECT_EQ(back.size(), n);
  }
}

TEST(ArrayTest, IntoStorageReleasesToForeignOwner) {
  auto a = Array<float, 2>::from_vec({2, 2}, VecStorage<float>{1, 2, 3, 4});
  ASSERT_TRUE(a.has_value());
  const float* buffer = a->data();
  VecStorage<float> s = std::move(*a).into_storage();
  ASSERT_EQ(s.data(), buffer);
  // Read before release(), which leaves the storage empty and so loses the length.
  const std::size_t len = s.size();
  float* raw = s.release();
  EXPECT_EQ(raw, buffer);
  EXPECT_EQ(len, 4u);
  EXPECT_TRUE(s.empty());
  // Reading through raw after s has become empty shows that release() gave the buffer up without
  // freeing it; from here on the test owns it.
  EXPECT_EQ(raw[3], 4.0f);
  std::free(raw);  // the foreign owner's release: the buffer came from the C heap
}

// ---- zero-filled and constant arrays -------------------------------------------------

TEST(ArrayTest, FromElemFillsEveryElement) {
  const double values[] = {0.0, 1.5, -0.0};
  for (double v : values) {
    auto a = Array<double, 1>::from_elem(9, v);
    ASSERT_EQ(a.shape()[0], 9u);
    for (std::uint64_t i = 0; i < 9; ++i) {
      auto e = a.get(i);
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(*e, v);
      // 0.0 and -0.0 compare equal, so the check above cannot tell them apart. The sign bit
      // catches a -0.0 that was filled with plain zero bytes.
      EXPECT_EQ(std::signbit(*e), std::signbit(v));
    }
  }
}

// from_elem returns the array itself rather than a result, so a length it cannot represent
// surfaces as a FatalError, which can be caught here.
TEST(ArrayTest, FromElemRejectsUnrepresentableLength) {
  try {
    (void)Array<double, 1>::from_elem(std::uint64_t(1) << 63, 0.0);
    // Reached only if from_elem returns normally.
    FAIL() << "an unrepresentable length was accepted";
  } catch (const sorn_base::FatalError& e) {
    EXPECT_STREQ(e.what(), "C-contiguous layout must construct: Overflow { reason: \"C-contiguous dimension conversion\" }");
  }
}

TEST(ArrayTest, ZerosIsZeroFilledAndRowMajor) {
  auto a = Array<float, 3>::zeros({2, 3, 4});
  ASSERT_TRUE(a.has_value());
  // From the last axis back: 1, then 4, then 3 * 4 = 12.
  EXPECT_EQ(a->strides(), (std::array<std::int64_t, 3>{12, 4, 1}));
  ASSERT_EQ(a->storage_len(), 24u);
  for (float x : a->as_slice()) EXPECT_EQ(x, 0.0f);
  // A zero extent is a valid shape that needs no elements, not an error.
  auto e = Array<float, 2>::zeros({0, 7});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->storage_len(), 0u);
}

TEST(ArrayTest, ZerosReportsCountOverflowAsError) {
  struct Case {
    std::array<std::uint64_t, 2> shape;
    const char* reason;
  };
  // The first shape overflows in the product, 2^64. In the second the product would fit unsigned
  // 64 bits, but the extent 2^63 alone exceeds the signed range.
  const Case cases[] = {{{std::uint64_t(1) << 32, std::uint64_t(1) << 32}, "C-contiguous stride multiplication"},
                        {{1, std::uint64_t(1) << 63}, "C-contiguous dimension conversion"}};
  for (const auto& c : cases) {
    auto a = Array<float, 2>::zeros(c.shape);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error(), SornError::overflow(c.reason));
  }
  // Rank 1 gives the same reason as rank 2 here, unlike from_vec, which lets an extent of 2^63
  // through to its length check.
  auto r1 = Array<float, 1>::zeros({std::uint64_t(1) << 63});
  ASSERT_FALSE(r1.has_value());
  EXPECT_EQ(r1.error(), SornError::overflow("C-contiguous dimension conversion"));
}

TEST(ArrayTest, ZerosThrowsBadAllocWhenBytesCannotBeAllocated) {
  // 2^62 doubles: the count fits, the byte size does not.
  const std::array<std::uint64_t, 2> too_many_bytes = {std::uint64_t(1) << 31, std::uint64_t(1) << 31};
  using Matrix = Array<double, 2>;
  // The alias is needed because the preprocessor would split the macro argument at the comma in
  // Array<double, 2>.
  EXPECT_THROW((void)Matrix::zeros(too_many_bytes), std::bad_alloc);
  // 2^61 doubles take exactly 2^64 bytes, which wraps to 0 in 64 bits; an unchecked multiplication
  // would ask for an empty block and appear to succeed.
  EXPECT_THROW((void)VecStorage<double>::zeroed(std::size_t(1) << 61), std::bad_alloc);
}

TEST(ArrayTest, HugeZerosEitherAllocatesOrThrows) {
  // 2^40 f32 elements (4 TiB). The heap may refuse (std::bad_alloc) or hand
  // out untouched zero pages; the process must survive either way.
  try {
    auto a = Array<float, 2>::zeros({std::uint64_t(1) << 20, std::uint64_t(1) << 20});
    ASSERT_TRUE(a.has_value());
    // Only the length is checked. Reading the elements would make the kernel supply pages for all
    // 4 TiB.
    EXPECT_EQ(a->storage_len(), std::uint64_t(1) << 40);
  } catch (const std::bad_alloc&) {
    SUCCEED();
  }
}

// ---- element access -----------------------------------------------------------------

TEST(ArrayTest, CheckedAccessReadsAndWrites) {
  auto a = Array<double, 2>::from_vec({2, 3}, iota(6));
  ASSERT_TRUE(a.has_value());
  // The result holds a pointer into the array, hence the double dereference for the write.
  // Position (1, 2) is 1 * 3 + 2 = 5, the last element.
  auto p = a->get_mut(1, 2);
  ASSERT_TRUE(p.has_value());
  **p = 42.0;
  EXPECT_EQ(a->get(1, 2).value(), 42.0);
  // An element that was not written keeps its iota value.
  EXPECT_EQ(a->get(0, 1).value(), 1.0);
  // Row 2 is one past the last row; the message must show both the full index and the shape.
  auto bad = a->get(2, 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), "Index out of bounds: index [2, 0], shape [2, 3]");
}

// ---- storage growth -------------------------------------------------------------------

TEST(VecStorageTest, GrowthKeepsElements) {
  VecStorage<double> v;
  // Nothing is reserved beforehand, so the buffer has to grow along the way. Multiples of 0.5 are
  // exact in binary, which permits the exact comparisons below.
  for (int i = 0; i < 1000; ++i) v.push_back(i * 0.5);
  ASSERT_EQ(v.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(v[i], i * 0.5);
  // Elements added by resize must read as zero.
  v.resize(1005);
  for (std::size_t i = 1000; i < 1005; ++i) EXPECT_EQ(v[i], 0.0);
  VecStorage<double> c = v.clone();
  // A clone owns a buffer of its own with equal contents.
  EXPECT_NE(c.data(), v.data());
  EXPECT_EQ(c.to_vector(), v.to_vector());
  v.push_back(v[0]);  // an element of the buffer itself survives the regrowth
  EXPECT_EQ(v[v.size() - 1], 0.0);
}

// ---- dynamic rank -----------------------------------------------------------------------

TEST(ArrayDTest, FixedRankViewOfBorrowedBuffer) {
  // The storage below only borrows this buffer, so it must outlive the arrays and views made from
  // it.
  float buffer[24];
  for (int i = 0; i < 24; ++i) buffer[i] = float(i);
  const std::uint64_t shape[] = {2, 3, 4};
  auto layout = sorn::LayoutDyn::c_contiguous(shape);
  ASSERT_TRUE(layout.has_value());
  auto d = sorn::ArrayD<float>::from_parts(sorn::SliceStorage<float>(buffer, 24), *layout);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->rank(), 3u);

  auto v3 = d->view_fixed<3>();
  ASSERT_TRUE(v3.has_value());
  // 1 * 12 + 2 * 4 + 3 = 23, the last element, so all three strides take part in the check.
  EXPECT_EQ(v3->get(1, 2, 3).value(), 23.0f);
  // Asking for the wrong rank is a reportable error, not a fatal one.
  auto v2 = d->view_fixed<2>();
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().display(), "Storage error: rank-checked strides failed fixed-length conversion");

  // One element short: the layout's highest offset is 23, which needs a length of 24.
  auto short_buffer = sorn::ArrayD<float>::from_parts(sorn::SliceStorage<float>(buffer, 23), *layout);
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_EQ(short_buffer.error().display(),
            "Storage error: storage length 23 does not cover layout physical offsets 0..=23");
}

}  // namespace
