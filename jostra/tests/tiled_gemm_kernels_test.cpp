// The AVX-512F and AVX2+FMA tiled GEMM kernels against the portable path,
// bit for bit, on awkward extents (tails of every width, one row, k blocks,
// column blocks), with every operand placed against an inaccessible page so
// that a read or write past the end of a slice faults.
//
// A family the processor lacks is skipped; on an AVX-512F machine all three
// paths run.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <limits>
#include <random>
#include <vector>

#include "jostra/simd/kernel_table.hpp"
#include "jostra/simd/tiling/gemm.hpp"
#include "sorn_test_kit/float_types.hpp"

namespace {

using jostra::simd::Isa;
using jostra::simd::KernelTable;
using jostra::simd::SimdError;

// `len` elements of T ending exactly where a PROT_NONE page begins.
template <class T>
class Guarded {
 public:
  explicit Guarded(std::size_t len) : len_(len) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    data_pages_ = (len * sizeof(T) + page - 1) / page + 1;
    bytes_ = (data_pages_ + 1) * page;
    void* mem = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(mem);
    if (mprotect(base_ + data_pages_ * page, page, PROT_NONE) != 0) std::abort();
    data_ = reinterpret_cast<T*>(base_ + data_pages_ * page) - len;
  }
  ~Guarded() { munmap(base_, bytes_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;
  T* data() { return data_; }
  std::size_t size() const { return len_; }

 private:
  std::size_t len_, data_pages_ = 0, bytes_ = 0;
  char* base_ = nullptr;
  T* data_ = nullptr;
};

template <class T>
std::vector<T> random_values(std::size_t len, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> dist(-1, 1);
  std::vector<T> v(len);
  for (T& x : v) x = dist(gen);
  return v;
}

template <class T>
auto row(const KernelTable* table) {
  if constexpr (sizeof(T) == 4) return table->tiled_gemm_f32;
  else return table->tiled_gemm_f64;
}

template <class T>
std::vector<T> through_kernel(Isa isa, const std::vector<T>& a, const std::vector<T>& b, const std::vector<T>& c,
                              std::size_t m, std::size_t n, std::size_t k) {
  Guarded<T> ga(a.size()), gb(b.size()), gc(c.size());
  if (!a.empty()) std::memcpy(ga.data(), a.data(), a.size() * sizeof(T));
  if (!b.empty()) std::memcpy(gb.data(), b.data(), b.size() * sizeof(T));
  if (!c.empty()) std::memcpy(gc.data(), c.data(), c.size() * sizeof(T));
  SimdError code;
  if (isa == Isa::Portable) {
    code = jostra::simd::tiling::tiled_gemm_portable(ga.data(), a.size(), gb.data(), b.size(), gc.data(), c.size(), m,
                                                     n, k);
  } else {
    code = row<T>(jostra::simd::kernel_table(isa))(ga.data(), a.size(), gb.data(), b.size(), gc.data(), c.size(), m,
                                                   n, k);
  }
  EXPECT_EQ(code, SimdError::Success);
  return std::vector<T>(gc.data(), gc.data() + c.size());
}

std::vector<Isa> kernel_families() {
  std::vector<Isa> out;
  const Isa best = jostra::simd::select_isa(jostra::simd::cpu_features());
  if (best == Isa::Avx512f) out.push_back(Isa::Avx512f);
  if (best != Isa::Portable) out.push_back(Isa::Avx2Fma);
  return out;
}

// Says which families this processor lets the suite compare (an emulated
// processor model shows here which path it exercises).
TEST(TiledGemmKernelsTest, ReportsTheFamiliesCompared) {
  std::string names = "portable";
  for (const Isa isa : kernel_families()) names += isa == Isa::Avx512f ? " avx512f" : " avx2_fma";
  RecordProperty("families", names);
  std::printf("tiled GEMM families compared: %s\n", names.c_str());
  EXPECT_EQ(kernel_families().empty(), jostra::simd::select_isa(jostra::simd::cpu_features()) == Isa::Portable);
}

template <class T>
void compare_on(std::size_t m, std::size_t n, std::size_t k) {
  const auto seed = static_cast<std::uint32_t>(m * 1000003 + n * 1009 + k);
  const auto a = random_values<T>(m * k, seed), b = random_values<T>(k * n, seed + 1),
             c = random_values<T>(m * n, seed + 2);
  const auto want = through_kernel<T>(Isa::Portable, a, b, c, m, n, k);
  for (const Isa isa : kernel_families()) {
    const auto got = through_kernel<T>(isa, a, b, c, m, n, k);
    ASSERT_TRUE(got.empty() || std::memcmp(got.data(), want.data(), got.size() * sizeof(T)) == 0)
        << "isa " << static_cast<int>(isa) << " m " << m << " n " << n << " k " << k;
  }
}

constexpr std::size_t EXTENTS[] = {0, 1, 2, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 300};

template <class T>
void sweep() {
  // Every m and n of the table against a short and a long k, and every k
  // against a few m and n; then blocks of columns and of k.
  for (std::size_t m : EXTENTS)
    for (std::size_t n : EXTENTS)
      for (std::size_t k : {std::size_t{3}, std::size_t{33}}) compare_on<T>(m, n, k);
  for (std::size_t k : EXTENTS)
    for (std::size_t mn : {std::size_t{1}, std::size_t{17}, std::size_t{65}}) compare_on<T>(mn, mn + 2, k);
  compare_on<T>(129, 300, 300);
  compare_on<T>(14, 1100, 40);  // past one column block in both element types
  compare_on<T>(40, 531, 270);
}

SORN_FLOAT_TYPED_SUITE(TiledGemmKernelsTypedTest);
TYPED_TEST(TiledGemmKernelsTypedTest, EveryFamilyMatchesThePortablePath) { sweep<TypeParam>(); }

// Short slices are refused before anything is touched; 0 * inf is NaN.
template <class T>
void refusals_and_special_values() {
  for (const Isa isa : kernel_families()) {
    const auto gemm = row<T>(jostra::simd::kernel_table(isa));
    std::vector<T> a(20 * 40, T(1)), b(40 * 20, T(1)), c(20 * 20, T(5));
    EXPECT_EQ(gemm(a.data(), a.size(), b.data(), b.size(), c.data(), c.size() - 1, 20, 20, 40),
              SimdError::LengthMismatch);
    EXPECT_EQ(gemm(a.data(), a.size() - 1, b.data(), b.size(), c.data(), c.size(), 20, 20, 40),
              SimdError::LengthMismatch);
    EXPECT_EQ(gemm(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), std::size_t{1} << 63, 2, 4),
              SimdError::LengthMismatch);
    EXPECT_EQ(c, std::vector<T>(400, T(5)));
    EXPECT_EQ(gemm(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), 20, 20, 0), SimdError::Success);
    EXPECT_EQ(c, std::vector<T>(400, T(5)));
    a[3 * 40 + 7] = T(0);
    for (std::size_t j = 0; j < 20; ++j) b[7 * 20 + j] = std::numeric_limits<T>::infinity();
    b[7 * 20 + 4] = T(1);
    ASSERT_EQ(gemm(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), 20, 20, 40), SimdError::Success);
    EXPECT_TRUE(std::isnan(c[3 * 20 + 0]));
    EXPECT_EQ(c[3 * 20 + 4], T(44));
  }
}

TYPED_TEST(TiledGemmKernelsTypedTest, RefusalsAndSpecialValues) { refusals_and_special_values<TypeParam>(); }

}  // namespace
