// Portable matrix product: every path and packing choice must give, bit for
// bit, the single fused chain per element that the reference below computes
// independently; short slices and empty extents leave C unchanged.
#include "jostra/simd/tiling/gemm.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "sorn_test_kit/float_types.hpp"

namespace {

using jostra::simd::SimdError;
using jostra::simd::tiling::GemmPacking;
using jostra::simd::tiling::GemmPath;

// acc = C[i,j]; acc = fma(A[i,p], B[p,j], acc) for p in order; C[i,j] = acc.
template <class T>
std::vector<T> reference(const std::vector<T>& a, const std::vector<T>& b, std::vector<T> c, std::size_t m,
                         std::size_t n, std::size_t k, bool fused = true) {
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      // The chain starts from C's old value, so the product is added to C, and k = 0 gives C back
      // unchanged. The c parameter is a copy, which leaves the caller's starting values intact for
      // comparison.
      T acc = c[i * n + j];
      for (std::size_t p = 0; p < k; ++p) {
        // std::fma rounds once per step, the plain form rounds the product and then the sum. The
        // order of p matters as well, because regrouping the additions changes the last bits.
        acc = fused ? std::fma(a[i * k + p], b[p * n + j], acc) : acc + a[i * k + p] * b[p * n + j];
      }
      c[i * n + j] = acc;
    }
  return c;
}

// The fixed seed makes each run repeat the same data. The scale runs from 2^-4 to 2^4, since gen()
// % 9 is 0 to 8, and mixed magnitudes make the rounding sensitive to how the terms are combined.
template <class T>
std::vector<T> random_values(std::size_t len, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> dist(-1, 1);
  std::vector<T> v(len);
  for (T& x : v) x = dist(gen) * std::ldexp(T(1), static_cast<int>(gen() % 9) - 4);
  return v;
}

// Compares representations, because == would accept 0.0 for -0.0 and would reject a NaN equal to
// itself. The integer type is chosen by size, since bit_cast needs operands of equal width.
template <class T>
bool same_bits(const std::vector<T>& x, const std::vector<T>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(x[i]) !=
        std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(y[i]))
      return false;
  return true;
}

struct Dims { std::size_t m, n, k; };
// 16x16x32 is the smallest product for the tiled path, and its three neighbours each miss one
// limit by one. Sizes such as 17x17x33 and 20x29x40 leave remainder rows and columns, and the zero
// extents check that loops with nothing to do write nothing.
const Dims DIMS[] = {{0, 0, 0},   {0, 5, 3},    {4, 0, 3},    {1, 1, 1},    {7, 5, 3},   {2, 3, 9},
                     {16, 16, 32}, {15, 16, 32}, {16, 15, 32}, {16, 16, 31}, {17, 17, 33}, {20, 29, 40},
                     {3, 40, 50},  {19, 13, 64}, {1, 7, 100}};

template <class T>
void every_path_matches_reference() {
  // The sweep forces both paths on every size, including ones the automatic choice would not give
  // them, so the bits of a result cannot depend on where the thresholds lie.
  const GemmPath paths[] = {GemmPath::Tiled, GemmPath::Small};
  const GemmPacking packings[] = {GemmPacking::ByThreshold, GemmPacking::Packed, GemmPacking::Unpacked};
  for (const Dims& d : DIMS) {
    const auto a = random_values<T>(d.m * d.k, 1);
    const auto b = random_values<T>(d.k * d.n, 2);
    const auto c0 = random_values<T>(d.m * d.n, 3);
    const auto want = reference(a, b, c0, d.m, d.n, d.k);
    auto c = c0;
    EXPECT_EQ(jostra::simd::tiling::tiled_gemm_portable(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(),
                                                        d.m, d.n, d.k),
              SimdError::Success);
    EXPECT_TRUE(same_bits(c, want)) << d.m << "x" << d.n << "x" << d.k;
    for (GemmPath path : paths)
      for (GemmPacking packing : packings) {
        // The product adds into C, so every run needs a fresh copy of the same start values. This
        // entry takes no lengths, so the caller must supply slices that match the extents.
        auto c2 = c0;
        jostra::simd::tiling::gemm_portable_path(a.data(), b.data(), c2.data(), d.m, d.n, d.k, path, packing);
        EXPECT_TRUE(same_bits(c2, want)) << d.m << "x" << d.n << "x" << d.k << " path " << int(path) << " packing "
                                         << int(packing);
      }
  }
}

SORN_FLOAT_TYPED_SUITE(TiledGemmPortableTypedTest);
TYPED_TEST(TiledGemmPortableTypedTest, EveryPathMatchesTheFusedChain) { every_path_matches_reference<TypeParam>(); }

// The packing thresholds themselves (B of 512 KiB) on real products.
TEST(TiledGemmPortableTest, PackedProductsAtTheThresholdMatch) {
  {
    // B has 256*256 = 65536 doubles, 512 KiB at 8 bytes each, and m, n and k also meet the tiled
    // path's minimums. The ASSERT stops the test if a changed threshold would mean that packing is
    // no longer exercised.
    const std::size_t m = 16, n = 256, k = 256;
    ASSERT_TRUE(jostra::simd::tiling::tiled_path_packs<double>(n, k));
    const auto a = random_values<double>(m * k, 4), b = random_values<double>(k * n, 5), c0 = random_values<double>(m * n, 6);
    auto c = c0;
    jostra::simd::tiling::tiled_gemm_portable(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), m, n, k);
    EXPECT_TRUE(same_bits(c, reference(a, b, c0, m, n, k)));
  }
  {
    // A float is half the size, so the same 512 KiB takes twice the elements: 256*512 = 131072.
    const std::size_t m = 16, n = 256, k = 512;
    ASSERT_TRUE(jostra::simd::tiling::tiled_path_packs<float>(n, k));
    const auto a = random_values<float>(m * k, 7), b = random_values<float>(k * n, 8), c0 = random_values<float>(m * n, 9);
    auto c = c0;
    jostra::simd::tiling::tiled_gemm_portable(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), m, n, k);
    EXPECT_TRUE(same_bits(c, reference(a, b, c0, m, n, k)));
  }
}

TEST(TiledGemmPortableTest, FusedChainIsWhatIsCompared) {
  // The comparison above has teeth: on this data an unfused chain differs.
  const std::size_t m = 17, n = 17, k = 33;
  // Same seeds and extents as the 17x17x33 float case of the sweep. If both chains gave equal bits
  // here, that case could not tell a kernel that rounds twice from a fused one.
  const auto a = random_values<float>(m * k, 1), b = random_values<float>(k * n, 2), c0 = random_values<float>(m * n, 3);
  EXPECT_FALSE(same_bits(reference(a, b, c0, m, n, k, true), reference(a, b, c0, m, n, k, false)));
}

TEST(TiledGemmPortableTest, PathAndPackingDecisions) {
  using namespace jostra::simd::tiling;
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  // All three minimums must hold together: m and n of at least 16 and k of at least 32. Each
  // following line lowers one of them by one and gets the small path.
  EXPECT_EQ(choose_gemm_path(16, 16, 32), GemmPath::Tiled);
  EXPECT_EQ(choose_gemm_path(15, 16, 32), GemmPath::Small);
  EXPECT_EQ(choose_gemm_path(16, 15, 32), GemmPath::Small);
  EXPECT_EQ(choose_gemm_path(16, 16, 31), GemmPath::Small);
  struct Case { bool got, want; const char* what; };
  // The functions take only extents, so huge sizes cost no memory. For the small path, 2*32768
  // doubles and 4*32768 floats are both 524288 bytes, the exact limit. One row or too few columns
  // for a group rules packing out however large B is: one column of 2^20 doubles is 8 MiB and
  // still stays unpacked. Products that overflow must count as large, not as their wrapped value.
  const Case cases[] = {
      {tiled_path_packs<double>(256, 256), true, "f64 n*k = 65536"},
      {tiled_path_packs<double>(256, 255), false, "f64 n*k below 65536"},
      {tiled_path_packs<float>(256, 512), true, "f32 n*k = 131072"},
      {tiled_path_packs<float>(256, 511), false, "f32 n*k below 131072"},
      {tiled_path_packs<double>(MAX, 2), true, "overflowing n*k counts as large"},
      {small_path_packs<double>(1, 1 << 20, 1 << 20), false, "one row never packs"},
      {small_path_packs<double>(2, 1, 1 << 20), false, "no whole column group"},
      {small_path_packs<double>(2, 2, 32768), true, "f64 B of 512 KiB"},
      {small_path_packs<double>(2, 2, 32767), false, "f64 B just below 512 KiB"},
      {small_path_packs<float>(2, 4, 32768), true, "f32 B of 512 KiB"},
      {small_path_packs<float>(2, 4, MAX), true, "overflowing size counts as large"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(TiledGemmPortableTest, ShortSlicesOrEmptyKLeaveCUnchanged) {
  // The _short fields are subtracted from the lengths passed in, while the vectors keep their full
  // size. A check that wrongly let the product run would thus change C and fail the comparison
  // without reading past the data.
  struct Case { const char* what; std::size_t a_short, b_short, c_short, k; SimdError want; };
  const Case cases[] = {{"a one short", 1, 0, 0, 4, SimdError::LengthMismatch},
                        {"b one short", 0, 1, 0, 4, SimdError::LengthMismatch},
                        {"c one short", 0, 0, 1, 4, SimdError::LengthMismatch},
                        {"k zero", 0, 0, 0, 0, SimdError::Success}};
  const std::size_t m = 5, n = 6;
  for (const Case& cs : cases) {
    const auto a = random_values<double>(m * cs.k, 1), b = random_values<double>(cs.k * n, 2);
    const auto c0 = random_values<double>(m * n, 3);
    auto c = c0;
    // With k zero A and B are empty, and the guard keeps a nonzero shortage from wrapping the
    // length around to a huge value.
    const std::size_t a_len = a.size() - (a.empty() ? 0 : cs.a_short), b_len = b.size() - (b.empty() ? 0 : cs.b_short);
    EXPECT_EQ(jostra::simd::tiling::tiled_gemm_portable(a.data(), a_len, b.data(), b_len, c.data(),
                                                        c.size() - cs.c_short, m, n, cs.k),
              cs.want)
        << cs.what;
    // All of C is compared, so a mismatch must be found before the first write; a partly updated C
    // fails too.
    EXPECT_TRUE(same_bits(c, c0)) << cs.what;
  }
}

TEST(TiledGemmPortableTest, ElementsBeyondTheExtentsAreUntouched) {
  const std::size_t m = 17, n = 18, k = 33;  // tiled path with remainder columns
  // Each slice is three elements longer than its extents need, which the length check accepts.
  auto a = random_values<float>(m * k + 3, 1), b = random_values<float>(k * n + 3, 2);
  auto c0 = random_values<float>(m * n + 3, 3);
  const float sentinel = 1234.5f;
  // The marker goes into C before the product, and lies far outside the random values, whose
  // magnitude is at most 16. A vector store running past the last row or column would change it.
  for (std::size_t i = m * n; i < c0.size(); ++i) c0[i] = sentinel;
  auto c = c0;
  jostra::simd::tiling::tiled_gemm_portable(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), m, n, k);
  for (std::size_t i = m * n; i < c.size(); ++i) EXPECT_EQ(c[i], sentinel);
}

TEST(TiledGemmPortableTest, ZeroTimesInfinityIsNotSkipped) {
  for (GemmPath path : {GemmPath::Tiled, GemmPath::Small}) {
    const std::size_t m = 16, n = 16, k = 32;
    std::vector<double> a(m * k, 1.0), b(k * n, 1.0), c(m * n, 0.0);
    // C[2,7] gets the term A[2,5]*B[5,7] = 0*infinity, which is NaN and stays NaN through the rest
    // of the chain. A kernel that skipped zeros in A would give 31 from the other terms. Row 3
    // multiplies the same infinity by 1, so C[3,7] must be infinite.
    a[2 * k + 5] = 0.0;
    b[5 * n + 7] = std::numeric_limits<double>::infinity();
    jostra::simd::tiling::gemm_portable_path(a.data(), b.data(), c.data(), m, n, k, path, GemmPacking::ByThreshold);
    EXPECT_TRUE(std::isnan(c[2 * n + 7]));
    EXPECT_TRUE(std::isinf(c[3 * n + 7]));
  }
}

}  // namespace
