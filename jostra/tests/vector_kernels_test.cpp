// The vector kernels of both families against scalar replays of their
// orders of operations, bit for bit; their error codes; and their memory
// discipline: operands placed against an inaccessible guard page, before
// and after, for every length up to 4L + L + 1, so a tail that touched one
// element too many would fault.
//
// Each family runs only where the processor has it; on an AVX-512 machine
// both run. Replays are plain scalar code (this file is baseline), with the
// lane count as a parameter: a lane-order mistake in a kernel shows as a
// bit difference.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "jostra/simd/dispatch.hpp"
#include "sorn_test_kit/float_types.hpp"

namespace {

using jostra::simd::BinaryOp;
using jostra::simd::Isa;
using jostra::simd::KernelTable;
using jostra::simd::SimdError;

// ---------------------------------------------------------------- fixtures

// The families this processor can run.
std::vector<const KernelTable*> families() {
  std::vector<const KernelTable*> out;
  const Isa best = jostra::simd::select_isa(jostra::simd::cpu_features());
  if (best == Isa::Avx512f) out.push_back(jostra::simd::kernel_table(Isa::Avx512f));
  if (best != Isa::Portable) out.push_back(jostra::simd::kernel_table(Isa::Avx2Fma));
  return out;
}

// Lanes of a 512- or 256-bit register for element type T.
template <class T>
std::size_t lanes(const KernelTable* k) {
  return (k->isa == Isa::Avx512f ? 64 : 32) / sizeof(T);
}

const char* name(const KernelTable* k) { return k->isa == Isa::Avx512f ? "avx512f" : "avx2_fma"; }

template <class T>
bool same_bits(T a, T b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
std::vector<T> random_values(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> dist(T(-2), T(2));
  std::vector<T> v(n);
  for (T& x : v) x = dist(gen);
  return v;
}

// A readable-writable window between two PROT_NONE pages. `at_end(n)` gives
// n elements whose last one touches the guard page after; `at_start(n)` n
// elements starting right after the guard page before.
class Guarded {
 public:
  explicit Guarded(std::size_t bytes) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    usable_ = (bytes + page_ - 1) / page_ * page_ + page_;
    base_ = static_cast<unsigned char*>(
        ::mmap(nullptr, usable_ + 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (base_ == MAP_FAILED) std::abort();
    ::mprotect(base_, page_, PROT_NONE);
    ::mprotect(base_ + page_ + usable_, page_, PROT_NONE);
  }
  ~Guarded() { ::munmap(base_, usable_ + 2 * page_); }
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  template <class T>
  T* at_end(std::size_t n) {
    return reinterpret_cast<T*>(base_ + page_ + usable_) - n;
  }
  template <class T>
  T* at_start() {
    return reinterpret_cast<T*>(base_ + page_);
  }

 private:
  unsigned char* base_;
  std::size_t page_, usable_;
};

// The two placements every length is tried with.
enum class Place { AgainstEnd, AgainstStart };
constexpr Place PLACES[] = {Place::AgainstEnd, Place::AgainstStart};

// Copies `values` into guarded memory at the given placement.
template <class T>
T* place(Guarded& g, Place p, const std::vector<T>& values) {
  T* dst = p == Place::AgainstEnd ? g.at_end<T>(values.size()) : g.at_start<T>();
  if (!values.empty()) std::memcpy(dst, values.data(), values.size() * sizeof(T));
  return dst;
}

// ---------------------------------------------------------------- replays

template <class T>
T halving(std::vector<T> s) {
  for (std::size_t w = s.size() / 2; w >= 1; w /= 2)
    for (std::size_t i = 0; i < w; ++i) s[i] = s[i] + s[i + w];
  return s[0];
}

template <class T>
T dot_replay(const std::vector<T>& a, const std::vector<T>& b, std::size_t L) {
  const std::size_t n = a.size(), blocks = n / (4 * L);
  std::vector<T> v(L, T(0));
  bool started = false;
  std::size_t i = 0;
  if (blocks >= 1) {
    std::vector<std::vector<T>> acc(4, std::vector<T>(L));
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t l = 0; l < L; ++l) acc[k][l] = a[k * L + l] * b[k * L + l];
    for (i = 4 * L; i < blocks * 4 * L; i += 4 * L)
      for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t l = 0; l < L; ++l)
          acc[k][l] = std::fma(a[i + k * L + l], b[i + k * L + l], acc[k][l]);
    for (std::size_t l = 0; l < L; ++l) v[l] = ((acc[0][l] + acc[1][l]) + acc[2][l]) + acc[3][l];
    started = true;
  }
  for (; i + L <= n; i += L) {
    for (std::size_t l = 0; l < L; ++l)
      v[l] = started ? std::fma(a[i + l], b[i + l], v[l]) : a[i + l] * b[i + l];
    started = true;
  }
  T s = started ? halving(v) : T(0);
  if (n - i > 0) {
    std::vector<T> w(L, T(0));
    for (std::size_t l = 0; l < n - i; ++l) w[l] = std::fma(a[i + l], b[i + l], T(0));
    s = s + halving(w);
  }
  return s;
}

// The plain and the absolute sum (map = identity or fabs).
template <class T, class Map>
T sum_replay(const std::vector<T>& x, std::size_t L, Map map) {
  const std::size_t n = x.size();
  if (n == 0) return T(0);
  std::vector<T> v(L, T(0));
  std::size_t i = 0;
  if (n >= 4 * L) {
    std::vector<std::vector<T>> acc(4, std::vector<T>(L));
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t l = 0; l < L; ++l) acc[k][l] = T(0) + map(x[k * L + l]);
    for (i = 4 * L; i + 4 * L <= n; i += 4 * L)
      for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t l = 0; l < L; ++l) acc[k][l] = acc[k][l] + map(x[i + k * L + l]);
    for (std::size_t l = 0; l < L; ++l) v[l] = (acc[0][l] + acc[1][l]) + (acc[2][l] + acc[3][l]);
  }
  for (; i + L <= n; i += L)
    for (std::size_t l = 0; l < L; ++l) v[l] = v[l] + map(x[i + l]);
  T s = halving(v);
  if (n - i > 0) {
    std::vector<T> w(L, T(0));
    for (std::size_t l = 0; l < n - i; ++l) w[l] = map(x[i + l]);
    s = s + halving(w);
  }
  return s;
}

double abs_of(double x) { return std::fabs(x); }
float same(float x) { return x; }

// The largest sign-cleared bit pattern: the absolute maximum, NaN when any
// element is NaN.
double abs_max_replay(const std::vector<double>& x) {
  std::uint64_t m = 0;
  for (double v : x) m = std::max<std::uint64_t>(m, std::bit_cast<std::uint64_t>(v) & 0x7fffffffffffffffULL);
  return std::bit_cast<double>(m);
}

// The first index whose sign-cleared pattern is that largest one (0 when
// empty).
std::size_t abs_max_index_replay(const std::vector<double>& x) {
  const std::uint64_t m = std::bit_cast<std::uint64_t>(abs_max_replay(x));
  for (std::size_t i = 0; i < x.size(); ++i)
    if ((std::bit_cast<std::uint64_t>(x[i]) & 0x7fffffffffffffffULL) == m) return i;
  return 0;
}

// y[i] += halving sum of the row's lane-wise fma chain (plain product).
std::vector<double> gemv_replay(const std::vector<double>& a, const std::vector<double>& x, std::vector<double> y,
                                std::size_t rows, std::size_t cols, std::size_t lda, std::size_t L) {
  for (std::size_t i = 0; i < rows; ++i) {
    std::vector<double> acc(L, 0.0);
    for (std::size_t j = 0; j < cols; ++j) acc[j % L] = std::fma(a[i * lda + j], x[j], acc[j % L]);
    // The masked tail's disabled lanes add 0*0.
    if (cols % L != 0)
      for (std::size_t l = cols % L; l < L; ++l) acc[l] = std::fma(0.0, 0.0, acc[l]);
    y[i] = halving(acc) + y[i];
  }
  return y;
}

// ---------------------------------------------------------------- elementwise

float apply(BinaryOp op, float a, float b) {
  switch (op) {
    case BinaryOp::Add: return a + b;
    case BinaryOp::Sub: return a - b;
    case BinaryOp::Mul: return a * b;
    case BinaryOp::Div: return a / b;
  }
  return 0;
}

constexpr BinaryOp OPS[] = {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div};

TEST(VectorKernelsTest, ElementwiseEveryTailAgainstGuardPages) {
  for (const KernelTable* k : families()) {
    const std::size_t L = lanes<float>(k);
    for (std::size_t n = 0; n <= 5 * L + 1; ++n) {
      const auto a = random_values<float>(n, 1 + n), b = random_values<float>(n, 100 + n);
      for (Place p : PLACES) {
        Guarded ga(n * 4), gb(n * 4), go(n * 4);
        const float* pa = place(ga, p, a);
        const float* pb = place(gb, p, b);
        float* out = p == Place::AgainstEnd ? go.at_end<float>(n) : go.at_start<float>();
        for (BinaryOp op : OPS) {
          ASSERT_EQ(k->elementwise_binary_f32(op, pa, n, pb, n, out, n), SimdError::Success);
          for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(same_bits(out[i], apply(op, a[i], b[i]))) << name(k) << " n=" << n << " i=" << i;
        }
      }
    }
  }
}

TEST(VectorKernelsTest, ElementwiseErrorCodesTouchNothing) {
  for (const KernelTable* k : families()) {
    std::vector<float> a(5, 1.0f), b(5, 2.0f), out(7, -1.0f);
    // Unequal inputs are reported before a short output.
    EXPECT_EQ(k->elementwise_binary_f32(BinaryOp::Add, a.data(), 5, b.data(), 4, out.data(), 3),
              SimdError::LengthMismatch);
    EXPECT_EQ(k->elementwise_binary_f32(BinaryOp::Add, a.data(), 5, b.data(), 5, out.data(), 4),
              SimdError::OutputTooShort);
    EXPECT_EQ(out, std::vector<float>(7, -1.0f));
    // A longer output passes and keeps its elements past n.
    EXPECT_EQ(k->elementwise_binary_f32(BinaryOp::Sub, a.data(), 5, b.data(), 5, out.data(), 7),
              SimdError::Success);
    EXPECT_EQ(out, (std::vector<float>{-1, -1, -1, -1, -1, -1, -1}));
    EXPECT_EQ(k->elementwise_binary_f32(BinaryOp::Div, a.data(), 0, b.data(), 0, out.data(), 0), SimdError::Success);
  }
}

TEST(VectorKernelsTest, ElementwiseNanOfTheLeftOperandWins) {
  // When both operands are NaN the result carries a's sign and payload, for
  // the commutative operations too, in full vectors, tails and streaming.
  const float pos = std::bit_cast<float>(0x7fc00001u), neg = std::bit_cast<float>(0xffc00002u);
  for (const KernelTable* k : families()) {
    for (std::size_t n : {std::size_t{1}, lanes<float>(k) * 2 + 3, std::size_t{1} << 21}) {
      std::vector<float> a(n, pos), b(n, neg), out(n);
      for (BinaryOp op : OPS) {
        for (int swap = 0; swap < 2; ++swap) {
          const std::vector<float>& left = swap ? b : a;
          const std::vector<float>& right = swap ? a : b;
          ASSERT_EQ(k->elementwise_binary_f32(op, left.data(), n, right.data(), n, out.data(), n),
                    SimdError::Success);
          for (std::size_t i : {std::size_t{0}, n / 2, n - 1})
            ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(left[0]))
                << name(k) << " op " << int(op) << " n=" << n << " i=" << i;
        }
      }
    }
  }
}

TEST(VectorKernelsTest, StreamingPathAtItsThresholdAlignedAndOffset) {
  // 2^21 - 1 elements take ordinary stores, 2^21 the streaming ones; the
  // output either on a vector boundary or 4 bytes past one (largest head).
  // Inputs end against a guard page; sentinels around the output.
  constexpr std::size_t N = std::size_t{1} << 21;
  for (const KernelTable* k : families()) {
    for (std::size_t n : {N - 1, N}) {
      const auto a = random_values<float>(n, 7), b = random_values<float>(n, 8);
      Guarded ga(n * 4), gb(n * 4);
      const float* pa = place(ga, Place::AgainstEnd, a);
      const float* pb = place(gb, Place::AgainstEnd, b);
      std::vector<float> storage(n + 32, 7.5f);
      float* aligned =
          reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(storage.data() + 1) + 63) & ~std::uintptr_t{63});
      for (std::size_t shift : {0, 1}) {
        std::fill(storage.begin(), storage.end(), 7.5f);
        float* out = aligned + shift;  // on a line, or 4 bytes past one
        for (BinaryOp op : OPS) {
          ASSERT_EQ(k->elementwise_binary_f32(op, pa, n, pb, n, out, n), SimdError::Success);
          for (std::size_t i = 0; i < n; ++i)
            ASSERT_TRUE(same_bits(out[i], apply(op, a[i], b[i]))) << name(k) << " n=" << n << " i=" << i;
          EXPECT_EQ(out[-1], 7.5f);
          EXPECT_EQ(out[n], 7.5f);
        }
      }
    }
  }
}

// ---------------------------------------------------------------- reductions

template <class T, class Row>
void dot_against_replay(Row row) {
  for (const KernelTable* k : families()) {
    const std::size_t L = lanes<T>(k);
    for (std::size_t n = 0; n <= 5 * L + 1; ++n) {
      const auto a = random_values<T>(n, 3 + n), b = random_values<T>(n, 30 + n);
      for (Place p : PLACES) {
        Guarded ga(n * sizeof(T)), gb(n * sizeof(T));
        const auto r = (k->*row)(place(ga, p, a), n, place(gb, p, b), n);
        ASSERT_EQ(r.failed, 0);
        ASSERT_TRUE(same_bits(r.value, dot_replay(a, b, L))) << name(k) << " n=" << n;
      }
    }
    // A longer run: several main blocks.
    const auto a = random_values<T>(1000, 5), b = random_values<T>(1000, 6);
    EXPECT_TRUE(same_bits((k->*row)(a.data(), 1000, b.data(), 1000).value, dot_replay(a, b, L)));
    const auto bad = (k->*row)(a.data(), 0, b.data(), 3);
    EXPECT_EQ(bad.failed, 1);
    EXPECT_EQ(bad.code, SimdError::LengthMismatch);
  }
}

SORN_FLOAT_TYPED_SUITE(VectorKernelsTypedTest);
TYPED_TEST(VectorKernelsTypedTest, DotFollowsItsLaneOrder) {
  dot_against_replay<TypeParam>(sorn_test_kit::by_type<TypeParam>(&KernelTable::dot_f32, &KernelTable::dot_f64));
}

// Runs that start m lanes past a vector boundary, for every m: with both runs
// at the same m the f64 kernels build their vectors from aligned loads and a
// lane shift, a sum of squares (a is b) from one stream. Lengths around the
// blocks that take that path, each run ending against the guard page after
// it (so an aligned load past its end faults), starting m lanes after the
// guard page before it, or in a heap block; b one lane further on takes the
// unaligned loads.
TEST(VectorKernelsTest, DotOfRunsOffAVectorBoundaryFollowsItsLaneOrder) {
  for (const KernelTable* k : families()) {
    const std::size_t L = lanes<double>(k);
    for (std::size_t m = 0; m < L; ++m) {
      for (std::size_t n0 : {8 * L, 9 * L, 10 * L, 13 * L, 13 * L + 3, 130 * L, 130 * L + 5}) {
        const std::size_t n = n0 - m;
        const auto a = random_values<double>(n, 40 + static_cast<std::uint32_t>(n)), b = random_values<double>(n, 7);
        Guarded ga((n + L) * sizeof(double)), gb((n + L) * sizeof(double));
        double* const ends[] = {ga.at_end<double>(n), gb.at_end<double>(n)};
        double* const starts[] = {ga.at_start<double>() + m, gb.at_start<double>() + m};
        // Heap blocks that end with the run, for the address sanitizer.
        const auto release = [](double* p) { ::operator delete[](p, std::align_val_t(64)); };
        const std::unique_ptr<double[], decltype(release)> ha(new (std::align_val_t(64)) double[m + n], release);
        const std::unique_ptr<double[], decltype(release)> hb(new (std::align_val_t(64)) double[m + n], release);
        double* const heap[] = {ha.get() + m, hb.get() + m};
        for (double* const* at : {ends, starts, heap}) {
          std::memcpy(at[0], a.data(), n * sizeof(double));
          std::memcpy(at[1], b.data(), n * sizeof(double));
          const auto same = k->dot_f64(at[0], n, at[0], n), pair = k->dot_f64(at[0], n, at[1], n);
          ASSERT_TRUE(same_bits(same.value, dot_replay(a, a, L))) << name(k) << " m=" << m << " n=" << n;
          ASSERT_TRUE(same_bits(pair.value, dot_replay(a, b, L))) << name(k) << " m=" << m << " n=" << n;
        }
        std::memcpy(starts[1] + 1, b.data(), (n - 1) * sizeof(double));
        const std::vector<double> a_short(a.begin(), a.end() - 1), b_short(b.begin(), b.end() - 1);
        EXPECT_TRUE(same_bits(k->dot_f64(starts[0], n - 1, starts[1] + 1, n - 1).value, dot_replay(a_short, b_short, L)))
            << name(k) << " m=" << m << " n=" << n - 1 << " offsets differ";
      }
    }
  }
}

// Several rows against one x: each row's sum bit for bit what dot_f32 /
// dot_f64 gives that row (and the lane-order replay), for groups of rows
// with and without a remainder, every kind of length, rows that start off a
// vector boundary, and the last row ending against a guard page.
template <class T>
void expect_dot_rows_give_every_row_its_own_dot(const KernelTable* k, auto dot_rows, auto dot) {
  const std::size_t L = lanes<T>(k);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, L - 1, L, 4 * L - 1, 4 * L, 4 * L + 1, 9 * L + 3, std::size_t{130}}) {
    for (std::size_t rows : {1, 2, 3, 4, 5, 7}) {
      const std::size_t lda = n + 3, len = (rows - 1) * lda + n;
      const auto values = random_values<T>(len, 90 + static_cast<std::uint32_t>(n + rows));
      const auto x = random_values<T>(n, 91);
      Guarded g((len + 1) * sizeof(T));
      T* const a = g.at_end<T>(len);
      std::copy(values.begin(), values.end(), a);
      std::vector<T> out(rows, T(-1));
      (k->*dot_rows)(a, lda, rows, x.data(), n, out.data());
      for (std::size_t r = 0; r < rows; ++r) {
        const std::vector<T> row(values.begin() + r * lda, values.begin() + r * lda + n);
        ASSERT_TRUE(same_bits(out[r], (k->*dot)(a + r * lda, n, x.data(), n).value))
            << name(k) << " n=" << n << " rows=" << rows << " r=" << r;
        ASSERT_TRUE(same_bits(out[r], dot_replay(row, x, L))) << name(k) << " n=" << n << " r=" << r;
      }
    }
  }
}

TEST(VectorKernelsTest, DotRowsGivesEveryRowItsOwnDot) {
  for (const KernelTable* k : families()) {
    expect_dot_rows_give_every_row_its_own_dot<float>(k, &KernelTable::dot_rows_f32, &KernelTable::dot_f32);
    expect_dot_rows_give_every_row_its_own_dot<double>(k, &KernelTable::dot_rows_f64, &KernelTable::dot_f64);
  }
}

TEST(VectorKernelsTest, SumAndAbsSumFollowTheirLaneOrder) {
  for (const KernelTable* k : families()) {
    for (std::size_t n = 0; n <= 5 * lanes<float>(k) + 1; ++n) {
      const auto x = random_values<float>(n, 11 + n);
      for (Place p : PLACES) {
        Guarded g(n * 4);
        ASSERT_TRUE(same_bits(k->sum_f32(place(g, p, x), n), sum_replay(x, lanes<float>(k), same)))
            << name(k) << " n=" << n;
      }
    }
    for (std::size_t n = 0; n <= 5 * lanes<double>(k) + 1; ++n) {
      const auto x = random_values<double>(n, 21 + n);
      for (Place p : PLACES) {
        Guarded g(n * 8);
        const double* px = place(g, p, x);
        ASSERT_TRUE(same_bits(k->abs_sum_f64(px, n), sum_replay(x, lanes<double>(k), abs_of)))
            << name(k) << " n=" << n;
        ASSERT_TRUE(same_bits(k->abs_max_f64(px, n), abs_max_replay(x))) << name(k) << " n=" << n;
        ASSERT_EQ(k->abs_max_index_f64(px, n), abs_max_index_replay(x)) << name(k) << " n=" << n;
      }
    }
    const auto big = random_values<float>(777, 4);
    EXPECT_TRUE(same_bits(k->sum_f32(big.data(), big.size()), sum_replay(big, lanes<float>(k), same)));
    // Signed zeros: the first main block enters as 0.0 + x.
    const std::vector<float> zeros(5 * lanes<float>(k), -0.0f);
    EXPECT_TRUE(same_bits(k->sum_f32(zeros.data(), zeros.size()), 0.0f));
  }
}

TEST(VectorKernelsTest, AbsMaxSeesEveryNanOnEveryFamily) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  std::vector<double> twenty(20, 1.0);
  twenty[0] = 9.0;
  twenty[16] = nan;  // shares a lane with element 0 on AVX2, in the tail on AVX-512
  std::vector<double> nan_first(8, 1.0);
  nan_first[0] = -nan;
  struct Case { const char* what; std::vector<double> x; double want; };
  const Case cases[] = {
      {"empty", {}, 0.0},
      {"negative zeros", {-0.0, -0.0, -0.0}, 0.0},
      {"[-3, 2]", {-3.0, 2.0}, 3.0},
      {"-inf", {1.0, -inf, 2.0}, inf},
      {"[NaN]", {nan}, nan},
      {"NaN then ones", nan_first, nan},
      {"9, NaN at 16, ones", twenty, nan},
      {"NaN next to inf", {inf, nan, -inf, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, nan},
  };
  for (const KernelTable* k : families())
    for (const Case& c : cases) {
      const double got = k->abs_max_f64(c.x.data(), c.x.size());
      if (std::isnan(c.want)) {
        EXPECT_TRUE(std::isnan(got)) << name(k) << " " << c.what;
      } else {
        EXPECT_TRUE(same_bits(got, c.want)) << name(k) << " " << c.what << " got " << got;
      }
      EXPECT_TRUE(same_bits(got, abs_max_replay(c.x))) << name(k) << " " << c.what;
      EXPECT_EQ(k->abs_max_index_f64(c.x.data(), c.x.size()), abs_max_index_replay(c.x)) << name(k) << " " << c.what;
    }
}

// Every reason for a row to be listed (a value at or above its bound, a
// column equal to p or to q, an empty bound of 0) in every lane, block and
// tail position, each alone and mixed with the others; the list is the
// ascending one a scalar loop writes.
TEST(VectorKernelsTest, DisplacedRowsListsEveryFailingRowInOrder) {
  for (const KernelTable* k : families()) {
    for (std::size_t n = 0; n <= 5 * lanes<double>(k) + 1; ++n) {
      std::mt19937 gen(static_cast<std::uint32_t>(41 + n));
      std::uniform_int_distribution<int> reason(0, 5);
      std::vector<double> m(n), value(n);
      std::vector<std::uint64_t> col(n);
      const std::uint64_t p = 3, q = 9;
      std::vector<std::uint64_t> want;
      for (std::size_t i = 0; i < n; ++i) {
        m[i] = 1.0;
        value[i] = 2.0;
        col[i] = 20 + i;
        switch (reason(gen)) {
          case 0: m[i] = 2.0; break;    // equal to the bound
          case 1: m[i] = 5.0; break;    // above it
          case 2: col[i] = p; break;
          case 3: col[i] = q; break;
          case 4: value[i] = 0.0; break;  // no candidate
          default: break;               // stands
        }
        if (!(m[i] < value[i]) || col[i] == p || col[i] == q) want.push_back(i);
      }
      std::vector<std::uint64_t> out(n + 1, 777);
      const std::size_t count = k->displaced_rows_f64(m.data(), value.data(), col.data(), n, p, q, out.data());
      ASSERT_EQ(std::vector<std::uint64_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(count)), want)
          << name(k) << " n=" << n;
      // Nothing past the room for n rows (slots between the count and n
      // may hold leftovers of a vector-wide append).
      EXPECT_EQ(out[n], 777u) << name(k) << " n=" << n;
    }
  }
}

// Ties of the largest magnitude, of either sign, in every lane, block and
// tail position: the index is the first of them. Lengths up to nine vectors
// and one more element put ties in every accumulator of the long form, over
// more than one pass, and in its whole-vector rest and its tail.
TEST(VectorKernelsTest, AbsMaxIndexIsTheFirstOfTiedMaxima) {
  for (const KernelTable* k : families()) {
    for (std::size_t n = 1; n <= 9 * lanes<double>(k) + 1; ++n) {
      for (std::size_t first = 0; first < n; ++first) {
        std::vector<double> x = random_values<double>(n, 31 + n);
        for (double& v : x) v *= 0.5;  // below the tied value 7
        x[first] = first % 2 == 0 ? 7.0 : -7.0;
        for (std::size_t later = first + 1; later < n; later += 3) x[later] = -x[first];
        ASSERT_EQ(k->abs_max_index_f64(x.data(), n), first) << name(k) << " n=" << n;
      }
    }
  }
}

// ---------------------------------------------------------------- AXPY family

template <class T>
void axpy_every_tail(SimdError (*KernelTable::*row)(const T*, std::size_t, T*, std::size_t, T)) {
  for (const KernelTable* k : families()) {
    for (std::size_t n = 0; n <= 5 * lanes<T>(k) + 1; ++n) {
      const auto x = random_values<T>(n, 40 + n), y = random_values<T>(n, 50 + n);
      const T alpha = T(0.3);
      for (Place p : PLACES) {
        Guarded gx(n * sizeof(T)), gy(n * sizeof(T));
        T* py = place(gy, p, y);
        ASSERT_EQ((k->*row)(place(gx, p, x), n, py, n, alpha), SimdError::Success);
        for (std::size_t i = 0; i < n; ++i)
          ASSERT_TRUE(same_bits(py[i], std::fma(alpha, x[i], y[i]))) << name(k) << " n=" << n;
      }
    }
    std::vector<T> x(3, T(1)), y(4, T(2));
    EXPECT_EQ((k->*row)(x.data(), 3, y.data(), 4, T(1)), SimdError::LengthMismatch);
    EXPECT_EQ((k->*row)(x.data(), 0, y.data(), 4, T(1)), SimdError::LengthMismatch);
    EXPECT_EQ(y, std::vector<T>(4, T(2)));
    // alpha = 0 is not skipped: 0 * inf gives NaN.
    x = {std::numeric_limits<T>::infinity()};
    y = {T(1)};
    EXPECT_EQ((k->*row)(x.data(), 1, y.data(), 1, T(0)), SimdError::Success);
    EXPECT_TRUE(std::isnan(y[0]));
  }
}

TYPED_TEST(VectorKernelsTypedTest, AxpyIsOneFmaPerElement) {
  axpy_every_tail<TypeParam>(sorn_test_kit::by_type<TypeParam>(&KernelTable::axpy_f32, &KernelTable::axpy_f64));
}

// Row updates on a block whose last row ends against the guard page, with
// a gap of 2 between rows that must stay untouched.
template <class T>
void row_updates_every_width() {
  for (const KernelTable* k : families()) {
    const std::size_t rows = 3;
    for (std::size_t cols = 1; cols <= 5 * lanes<T>(k) + 1; ++cols) {
      const std::size_t stride = cols + 2, out_len = (rows - 1) * stride + cols;
      // The batched kernel's batches, then the folding kernel's: every
      // remainder after whole passes of eight, two passes, and its largest.
      const std::vector<std::size_t> batched{1, 2, 3, 4}, folded{1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 32};
      for (const bool folding : {false, true})
      for (const std::size_t batch : folding ? folded : batched)
      for (const std::size_t x_stride : {cols, cols + 3}) {
        // x's rows x_stride apart (the gaps are not terms), its last row
        // ending against the guard page.
        const auto alphas = random_values<T>(rows * batch, 60 + cols);
        const auto x = random_values<T>((batch - 1) * x_stride + cols, 70 + cols);
        const auto out0 = random_values<T>(out_len, 80 + cols);
        for (Place p : PLACES) {
          Guarded ga(alphas.size() * sizeof(T)), gx(x.size() * sizeof(T)), go(out_len * sizeof(T));
          const T* pa = place(ga, p, alphas);
          const T* px = place(gx, p, x);
          T* out = place(go, p, out0);
          SimdError code;
          if constexpr (sizeof(T) == 4) {
            code = (folding ? k->axpy_rows_fold_f32 : k->axpy_rows_batch_f32)(
                pa, alphas.size(), px, x.size(), out, out_len, stride, x_stride, rows, batch, cols);
          } else {
            code = (folding ? k->axpy_rows_fold_f64 : k->axpy_rows_batch_f64)(
                pa, alphas.size(), px, x.size(), out, out_len, stride, x_stride, rows, batch, cols);
          }
          ASSERT_EQ(code, SimdError::Success);
          for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t j = 0; j < stride && r * stride + j < out_len; ++j) {
              T want = out0[r * stride + j];
              if (j < cols)
                for (std::size_t q = 0; q < batch; ++q)
                  want = std::fma(alphas[q * rows + r], x[q * x_stride + j], want);
              ASSERT_TRUE(same_bits(out[r * stride + j], want))
                  << name(k) << (folding ? " fold" : " batch") << " cols=" << cols << " batch=" << batch
                  << " x_stride=" << x_stride;
            }
          if (batch == 1) {
            // The single form with the same coefficients gives the same bits.
            T* again = place(go, p, out0);
            if constexpr (sizeof(T) == 4) {
              code = k->axpy_rows_f32(pa, rows, px, cols, again, out_len, stride, rows, cols);
            } else {
              code = k->axpy_rows_f64(pa, rows, px, cols, again, out_len, stride, rows, cols);
            }
            ASSERT_EQ(code, SimdError::Success);
            for (std::size_t r = 0; r < rows; ++r)
              for (std::size_t j = 0; j < cols; ++j)
                ASSERT_TRUE(same_bits(again[r * stride + j], std::fma(alphas[r], x[j], out0[r * stride + j])));
          }
        }
      }
    }
  }
}

TYPED_TEST(VectorKernelsTypedTest, RowUpdatesFoldTermsInOrder) { row_updates_every_width<TypeParam>(); }

TEST(VectorKernelsTest, RowUpdateExtentsAndOversizedBatches) {
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  for (const KernelTable* k : families()) {
    std::vector<double> alphas(20, 1.0), x(40, 1.0), out(20, 5.0);
    struct Case { const char* what; std::size_t alphas_len, x_len, out_len, stride, rows, cols; SimdError want; };
    const Case single[] = {
        {"no rows, empty slices", 0, 0, 0, 0, 0, 3, SimdError::Success},
        {"no cols, empty slices", 0, 0, 0, 0, 2, 0, SimdError::Success},
        {"stride = cols", 2, 3, 6, 3, 2, 3, SimdError::Success},
        {"last row ends at the end", 2, 3, 7, 4, 2, 3, SimdError::Success},
        {"stride below cols", 2, 3, 6, 2, 2, 3, SimdError::LengthMismatch},
        {"alphas short", 1, 3, 6, 3, 2, 3, SimdError::LengthMismatch},
        {"x short", 2, 2, 6, 3, 2, 3, SimdError::LengthMismatch},
        {"out short", 2, 3, 5, 3, 2, 3, SimdError::LengthMismatch},
        {"row start overflows", 3, 3, 20, MAX / 2, 3, 3, SimdError::LengthMismatch},
    };
    for (const Case& c : single) {
      EXPECT_EQ(k->axpy_rows_f64(alphas.data(), c.alphas_len, x.data(), c.x_len, out.data(), c.out_len, c.stride,
                                 c.rows, c.cols),
                c.want)
          << name(k) << " " << c.what;
    }
    std::fill(out.begin(), out.end(), 5.0);
    // The batched form refuses what it would not fold whole, before touching out.
    EXPECT_EQ(k->axpy_rows_batch_f64(alphas.data(), 10, x.data(), 15, out.data(), 6, 3, 3, 2, 5, 3),
              SimdError::LengthMismatch);
    EXPECT_EQ(k->axpy_rows_batch_f64(alphas.data(), 7, x.data(), 12, out.data(), 6, 3, 3, 2, 4, 3),
              SimdError::LengthMismatch);  // alphas one short of rows * batch
    EXPECT_EQ(k->axpy_rows_batch_f64(alphas.data(), 8, x.data(), 11, out.data(), 6, 3, 3, 2, 4, 3),
              SimdError::LengthMismatch);  // x one short of batch * cols
    EXPECT_EQ(k->axpy_rows_batch_f64(alphas.data(), 8, x.data(), 17, out.data(), 6, 3, 5, 2, 4, 3),
              SimdError::LengthMismatch);  // x one short of 3 * x_stride + cols
    EXPECT_EQ(k->axpy_rows_batch_f64(alphas.data(), 8, x.data(), 40, out.data(), 6, 3, 2, 2, 4, 3),
              SimdError::LengthMismatch);  // x_stride below cols
    EXPECT_EQ(k->axpy_rows_batch_f64(nullptr, 0, nullptr, 0, nullptr, 0, 0, 0, 3, 0, 3), SimdError::Success);
    // The folding form takes up to AXPY_ROWS_FOLD_KERNEL_TERMS terms a call.
    static_assert(jostra::simd::AXPY_ROWS_FOLD_KERNEL_TERMS == 32, "the oversized batch below is one more");
    const std::vector<double> many(200, 1.0);
    EXPECT_EQ(k->axpy_rows_fold_f64(many.data(), 66, many.data(), 99, out.data(), 6, 3, 3, 2, 33, 3),
              SimdError::LengthMismatch);
    EXPECT_EQ(k->axpy_rows_fold_f64(many.data(), 7, many.data(), 12, out.data(), 6, 3, 3, 2, 4, 3),
              SimdError::LengthMismatch);  // alphas one short of rows * batch
    EXPECT_EQ(out, std::vector<double>(20, 5.0));
  }
}

// ---------------------------------------------------------------- strided matrix-vector products

TEST(VectorKernelsTest, GemvFollowsItsLaneOrderAndSkipsRowGaps) {
  for (const KernelTable* k : families()) {
    const std::size_t L = lanes<double>(k);
    for (std::size_t rows : {1, 4, 5, 9})
      for (std::size_t cols = 0; cols <= 5 * L + 1; ++cols) {
        const std::size_t lda = cols + 3, a_len = (rows - 1) * lda + cols;
        auto a = random_values<double>(a_len, 90 + cols);
        // The row gaps hold NaN: reading one would poison the result.
        for (std::size_t i = 0; i + 1 < rows; ++i)
          for (std::size_t j = cols; j < lda; ++j) a[i * lda + j] = std::nan("");
        const auto x = random_values<double>(cols, 91 + cols), xt = random_values<double>(rows, 92 + cols);
        const auto y0 = random_values<double>(std::max(rows, cols), 93 + cols);
        for (Place p : PLACES) {
          Guarded ga(a_len * 8), gx(cols * 8), gy(rows * 8);
          const double* pa = place(ga, p, a);
          const double* px = place(gx, p, x);
          std::vector<double> yr(y0.begin(), y0.begin() + rows);
          double* py = place(gy, p, yr);
          ASSERT_EQ(k->gemv_strided_f64(pa, a_len, px, cols, py, rows, rows, cols, lda), SimdError::Success);
          const auto want = gemv_replay(a, x, yr, rows, cols, lda, L);
          for (std::size_t i = 0; i < rows; ++i)
            ASSERT_TRUE(same_bits(py[i], want[i])) << name(k) << " rows=" << rows << " cols=" << cols;

          // Transposed: y[j] is the fma chain over the rows, the same bits on every family.
          Guarded gxt(rows * 8), gyt(cols * 8);
          std::vector<double> yc(y0.begin(), y0.begin() + cols);
          double* pyt = place(gyt, p, yc);
          ASSERT_EQ(k->gemv_transpose_strided_f64(pa, a_len, place(gxt, p, xt), rows, pyt, cols, rows, cols, lda),
                    SimdError::Success);
          for (std::size_t j = 0; j < cols; ++j) {
            double chain = yc[j];
            for (std::size_t i = 0; i < rows; ++i) chain = std::fma(xt[i], a[i * lda + j], chain);
            ASSERT_TRUE(same_bits(pyt[j], chain)) << name(k) << " rows=" << rows << " cols=" << cols;
          }
        }
      }
  }
}

TEST(VectorKernelsTest, GemvEdges) {
  constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
  for (const KernelTable* k : families()) {
    std::vector<double> a(8, 1.0), x(8, 1.0), y = {-0.0, 2.0};
    // cols = 0: each y[i] becomes 0.0 + y[i]; the transposed product leaves y alone.
    EXPECT_EQ(k->gemv_strided_f64(a.data(), 0, x.data(), 0, y.data(), 2, 2, 0, 0), SimdError::Success);
    EXPECT_TRUE(same_bits(y[0], 0.0));
    y = {-0.0, 2.0};
    EXPECT_EQ(k->gemv_transpose_strided_f64(a.data(), 0, x.data(), 2, y.data(), 0, 2, 0, 0), SimdError::Success);
    EXPECT_TRUE(same_bits(y[0], -0.0));
    // rows = 0 still wants lda >= cols, and x_len >= cols for the plain product.
    EXPECT_EQ(k->gemv_strided_f64(nullptr, 0, x.data(), 3, nullptr, 0, 0, 3, 3), SimdError::Success);
    EXPECT_EQ(k->gemv_strided_f64(nullptr, 0, x.data(), 3, nullptr, 0, 0, 3, 2), SimdError::LengthMismatch);
    EXPECT_EQ(k->gemv_strided_f64(a.data(), 8, x.data(), 8, y.data(), 2, 3, 2, MAX / 2), SimdError::LengthMismatch);
    EXPECT_EQ(k->gemv_transpose_strided_f64(a.data(), 8, x.data(), 8, y.data(), 2, 3, 2, MAX / 2),
              SimdError::LengthMismatch);
    EXPECT_EQ(k->gemv_transpose_strided_f64(a.data(), 8, x.data(), 1, y.data(), 2, 2, 2, 2),
              SimdError::LengthMismatch);  // x shorter than rows
  }
}

// ---------------------------------------------------------------- plane rotations

// Every element is the scalar formula with separate roundings (this file is
// built without contraction), for every tail, against both guard pages; a
// fused multiply-add anywhere in a kernel would show as a bit difference on
// these random values.
TEST(VectorKernelsTest, RotateRowsIsTheScalarFormulaOnEveryTail) {
  const double c = 0.8090169943749475, s = -0.5877852522924731;
  for (const KernelTable* k : families()) {
    for (std::size_t n = 0; n <= 5 * lanes<double>(k) + 1; ++n) {
      const auto x = random_values<double>(n, 60 + n), y = random_values<double>(n, 70 + n);
      for (Place p : PLACES) {
        Guarded gx(n * sizeof(double)), gy(n * sizeof(double));
        double* px = place(gx, p, x);
        double* py = place(gy, p, y);
        k->rotate_rows_f64(px, py, n, c, s);
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_TRUE(same_bits(px[i], c * x[i] - s * y[i])) << name(k) << " n=" << n << " i=" << i;
          ASSERT_TRUE(same_bits(py[i], y[i] * c + x[i] * s)) << name(k) << " n=" << n << " i=" << i;
        }
      }
    }
  }
}

// The rotation that also reports where each new row first takes its largest
// magnitude writes the bits of the plain rotation, and its two indices are
// those abs_max_index_f64 gives on the rows written, on every tail and
// against both guard pages. Rows with planted ties (of either sign, every
// third place from a first one, over both accumulators of a step, the rest
// and the tail) and zero rows test the tie rule.
TEST(VectorKernelsTest, RotateRowsMaxIndexIsTheRotationAndItsFirstMaxima) {
  const double c = 0.8090169943749475, s = -0.5877852522924731;
  for (const KernelTable* k : families()) {
    for (std::size_t n = 0; n <= 9 * lanes<double>(k) + 1; ++n) {
      for (std::size_t tie = 0; tie <= n; ++tie) {
        auto x = random_values<double>(n, 80 + n), y = random_values<double>(n, 90 + n);
        // ±(7, 7) rotates to the largest |x'| and ±(-7, 7) to the largest
        // |y'|, equal in magnitude wherever planted (negating both entries
        // negates both results exactly).
        for (std::size_t i = tie; i < n; i += 3) {
          const double sign = i % 2 == 0 ? 1.0 : -1.0;
          x[i] = 7.0 * sign;
          y[i] = 7.0 * sign;
          if (i + 1 < n) {
            x[i + 1] = -7.0 * sign;
            y[i + 1] = 7.0 * sign;
          }
        }
        if (tie == n && n % 4 == 1) {  // zero rows: index 0
          std::fill(x.begin(), x.end(), 0.0);
          std::fill(y.begin(), y.end(), -0.0);
        }
        std::vector<double> wx(n), wy(n);
        for (std::size_t i = 0; i < n; ++i) {
          wx[i] = c * x[i] - s * y[i];
          wy[i] = y[i] * c + x[i] * s;
        }
        const std::uint64_t want[2] = {abs_max_index_replay(wx), abs_max_index_replay(wy)};
        for (Place p : PLACES) {
          Guarded gx(n * sizeof(double)), gy(n * sizeof(double));
          double* px = place(gx, p, x);
          double* py = place(gy, p, y);
          std::uint64_t first[2] = {777, 777};
          k->rotate_rows_max_index_f64(px, py, n, c, s, first);
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(same_bits(px[i], wx[i])) << name(k) << " n=" << n << " i=" << i;
            ASSERT_TRUE(same_bits(py[i], wy[i])) << name(k) << " n=" << n << " i=" << i;
          }
          ASSERT_EQ(first[0], want[0]) << name(k) << " n=" << n << " tie=" << tie;
          ASSERT_EQ(first[1], want[1]) << name(k) << " n=" << n << " tie=" << tie;
        }
      }
    }
  }
}

// A chain of rotations down and up a block of rows is the pairwise scalar
// formula applied in order, for every column tail; the rows lie in one
// buffer whose last row ends against the guard page.
TEST(VectorKernelsTest, RotateChainIsThePairwiseFormulaInOrder) {
  for (const KernelTable* k : families()) {
    for (std::size_t width = 0; width <= 5 * lanes<double>(k) + 1; ++width) {
      for (const bool down : {true, false}) {
        const std::size_t rows = 6, count = rows - 1, stride = width + 3;
        const std::size_t len = (rows - 1) * stride + width;
        const auto a = random_values<double>(len, 100 + width);
        const auto cs = random_values<double>(count, 110 + width), ss = random_values<double>(count, 120 + width);
        Guarded ga(len * sizeof(double));
        double* pa = place(ga, Place::AgainstEnd, a);
        std::vector<double> want = a;
        for (std::size_t r = 0; r < count; ++r) {
          const std::size_t xr = down ? r : rows - 1 - r, yr = down ? r + 1 : rows - 2 - r;
          for (std::size_t j = 0; j < width; ++j) {
            const double x = want[xr * stride + j], y = want[yr * stride + j];
            want[xr * stride + j] = cs[r] * x - ss[r] * y;
            want[yr * stride + j] = y * cs[r] + x * ss[r];
          }
        }
        const std::ptrdiff_t step = down ? static_cast<std::ptrdiff_t>(stride) : -static_cast<std::ptrdiff_t>(stride);
        k->rotate_chain_f64(pa + (down ? 0 : (rows - 1) * stride), step, width, cs.data(), ss.data(), count);
        for (std::size_t i = 0; i < len; ++i) {
          ASSERT_TRUE(same_bits(pa[i], want[i])) << name(k) << " width=" << width << " down=" << down << " i=" << i;
        }
      }
    }
  }
}

// A list of rotations of arbitrary row pairs (either order, rows revisited,
// the last row ending against the guard page) is the pairwise scalar
// formula applied in order, for every column tail.
TEST(VectorKernelsTest, RotatePairsIsThePairwiseFormulaInOrder) {
  const std::size_t rows = 5;
  const std::pair<std::size_t, std::size_t> pairs[] = {{0, 4}, {3, 1}, {4, 3}, {1, 2}, {0, 4}, {2, 0}};
  for (const KernelTable* k : families()) {
    for (std::size_t width = 0; width <= 5 * lanes<double>(k) + 1; ++width) {
      const std::size_t stride = width + 3, len = (rows - 1) * stride + width;
      const auto a = random_values<double>(len, 130 + width);
      const auto cs = random_values<double>(6, 140 + width), ss = random_values<double>(6, 150 + width);
      std::vector<jostra::simd::PlaneRotation> list;
      std::vector<double> want = a;
      for (std::size_t r = 0; r < 6; ++r) {
        const auto [xr, yr] = pairs[r];
        list.push_back({xr, yr, cs[r], ss[r]});
        for (std::size_t j = 0; j < width; ++j) {
          const double x = want[xr * stride + j], y = want[yr * stride + j];
          want[xr * stride + j] = cs[r] * x - ss[r] * y;
          want[yr * stride + j] = y * cs[r] + x * ss[r];
        }
      }
      Guarded ga(len * sizeof(double));
      double* pa = place(ga, Place::AgainstEnd, a);
      k->rotate_pairs_f64(pa, stride, width, list.data(), list.size());
      for (std::size_t i = 0; i < len; ++i)
        ASSERT_TRUE(same_bits(pa[i], want[i])) << name(k) << " width=" << width << " i=" << i;
    }
  }
}

// The reflector's column formula with separate roundings, two and three
// rows, every tail, the last row's end against the guard page.
TEST(VectorKernelsTest, ReflectRowsIsTheScalarFormulaOnEveryTail) {
  const double v0 = 1.0, v1 = -0.3713906763541037, v2 = 0.6123724356957945, tau = 1.2909944487358056;
  for (const KernelTable* k : families()) {
    for (std::size_t rows : {2u, 3u}) {
      for (std::size_t n = 0; n <= 5 * lanes<double>(k) + 1; ++n) {
        const std::size_t stride = n + 3, len = (rows - 1) * stride + n;
        const auto a = random_values<double>(len, 100 + n + rows);
        Guarded g(len * sizeof(double));
        double* pa = place(g, Place::AgainstEnd, a);
        k->reflect_rows_f64(pa, stride, rows, n, v0, v1, v2, tau);
        for (std::size_t j = 0; j < n; ++j) {
          const double a0 = a[j], a1 = a[stride + j], a2 = rows == 3 ? a[2 * stride + j] : 0.0;
          double w = (0.0 + v0 * a0) + v1 * a1;
          if (rows == 3) w = w + v2 * a2;
          w = w * tau;
          ASSERT_TRUE(same_bits(pa[j], a0 - v0 * w)) << name(k) << " n=" << n << " j=" << j;
          ASSERT_TRUE(same_bits(pa[stride + j], a1 - v1 * w)) << name(k) << " n=" << n << " j=" << j;
          if (rows == 3) {
            ASSERT_TRUE(same_bits(pa[2 * stride + j], a2 - v2 * w)) << name(k) << " n=" << n;
          }
        }
        for (std::size_t j = n; j < stride; ++j)
          ASSERT_TRUE(same_bits(pa[j], a[j])) << name(k) << " gap column " << j << " was written";
      }
    }
  }
}

// Column sums of squares: each column's chain in row order with a rounded
// product and a rounded sum, for every column tail, rows with a gap that
// must not be read (the guard page lies right after the last row's end).
TEST(VectorKernelsTest, AddColumnSquaresFollowsRowOrderOnEveryColumnTail) {
  for (const KernelTable* k : families()) {
    for (std::size_t cols = 0; cols <= 5 * lanes<double>(k) + 1; ++cols) {
      const std::size_t rows = 5, stride = cols + 2;
      const std::size_t len = rows == 0 ? 0 : (rows - 1) * stride + cols;
      const auto a = random_values<double>(len, 80 + cols), acc0 = random_values<double>(cols, 90 + cols);
      Guarded ga(len * sizeof(double));
      const double* pa = place(ga, Place::AgainstEnd, a);
      std::vector<double> acc = acc0;
      k->add_column_squares_f64(pa, rows, cols, stride, acc.data());
      for (std::size_t c = 0; c < cols; ++c) {
        double want = acc0[c];
        for (std::size_t i = 0; i < rows; ++i) want = want + a[i * stride + c] * a[i * stride + c];
        ASSERT_TRUE(same_bits(acc[c], want)) << name(k) << " cols=" << cols << " c=" << c;
      }
    }
  }
}

// The transpose: every entry of the destination rectangle is its source
// entry (times its column's scale), for full and partial blocks on both
// sides, both operands against the guard pages (so a read or write past a
// rectangle's last row faults), and the destination's row gaps untouched.
TEST(VectorKernelsTest, TransposeCopiesEveryEntryAndNothingElse) {
  for (const KernelTable* k : families()) {
    const std::size_t L = lanes<double>(k);
    for (std::size_t rows : {std::size_t{1}, L - 1, L, 2 * L + 3}) {
      for (std::size_t cols : {std::size_t{1}, L + 1, 3 * L}) {
        for (bool scaled : {false, true}) {
          for (Place p : PLACES) {
            const std::size_t lds = cols + 3, ldd = rows + 2;
            const std::size_t src_len = (rows - 1) * lds + cols, dst_len = (cols - 1) * ldd + rows;
            auto a = random_values<double>(src_len, 300 + static_cast<std::uint32_t>(rows * 31 + cols));
            a[0] = -0.0;
            const auto scale = random_values<double>(cols, 400 + static_cast<std::uint32_t>(cols));
            const std::vector<double> sentinel(dst_len, 7.5);
            Guarded gs(src_len * sizeof(double)), gd(dst_len * sizeof(double)), gc(cols * sizeof(double));
            const double* ps = place(gs, p, a);
            double* pd = place(gd, p, sentinel);
            k->transpose_f64(ps, lds, rows, cols, pd, ldd, scaled ? place(gc, p, scale) : nullptr);
            for (std::size_t c = 0; c < cols; ++c) {
              for (std::size_t r = 0; r < rows; ++r) {
                const double v = a[r * lds + c];
                ASSERT_TRUE(same_bits(pd[c * ldd + r], scaled ? v * scale[c] : v))
                    << name(k) << " rows=" << rows << " cols=" << cols << " r=" << r << " c=" << c;
              }
              for (std::size_t r = rows; r < ldd && c * ldd + r < dst_len; ++r)
                ASSERT_TRUE(same_bits(pd[c * ldd + r], 7.5)) << name(k) << " gap written at c=" << c;
            }
          }
        }
      }
    }
  }
}

// The fused row update: one fma per element and the exact largest magnitude
// written, for every tail against both guard pages.
TEST(VectorKernelsTest, AxpyAmaxIsTheAxpyAndItsExactMaximum) {
  for (const KernelTable* k : families()) {
    for (std::size_t n = 0; n <= 5 * lanes<double>(k) + 1; ++n) {
      const auto x = random_values<double>(n, 100 + n), y = random_values<double>(n, 110 + n);
      const double alpha = -0.7;
      for (Place p : PLACES) {
        Guarded gx(n * sizeof(double)), gy(n * sizeof(double));
        double* py = place(gy, p, y);
        const double got = k->axpy_amax_f64(place(gx, p, x), py, n, alpha);
        double want = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          const double v = std::fma(alpha, x[i], y[i]);
          ASSERT_TRUE(same_bits(py[i], v)) << name(k) << " n=" << n;
          want = std::fabs(v) > want ? std::fabs(v) : want;
        }
        ASSERT_TRUE(same_bits(got, want)) << name(k) << " n=" << n;
      }
    }
  }
}

// One elimination step over a block of rows: each row's exchange of its
// pivot-column entry with entry `swap`, its multiplier entry / d stored in
// place, the fused update of the entries after it and the update's exact
// maximum, replayed in scalar code row by row; the rows' other entries and
// the rows between them (the stride's padding) untouched.
TEST(VectorKernelsTest, EliminateRowsAmaxIsEachRowsMultiplierAndUpdate) {
  for (const KernelTable* k : families()) {
    const std::size_t L = lanes<double>(k);
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, L - 1, 2 * L, 4 * L + 3}) {
      for (std::size_t count : {0u, 1u, 3u}) {
        for (std::size_t swap : {std::size_t{0}, std::size_t{1}, len}) {
          const std::size_t stride = len + 1 + 5;
          const double d = -1.3;
          const auto x = random_values<double>(len, 200 + static_cast<std::uint32_t>(len));
          const auto block = random_values<double>(count * stride, 300 + static_cast<std::uint32_t>(count + swap));
          std::vector<double> got = block, amax(count, -1.0);
          k->eliminate_rows_amax_f64(x.data(), got.data(), stride, count, len, swap, d, amax.data());
          std::vector<double> want = block;
          for (std::size_t r = 0; r < count; ++r) {
            double* row = want.data() + r * stride;
            std::swap(row[0], row[swap]);
            const double l = row[0] / d;
            row[0] = l;
            double m = 0.0;
            for (std::size_t j = 0; j < len; ++j) {
              row[1 + j] = std::fma(0.0 - l, x[j], row[1 + j]);
              m = std::fabs(row[1 + j]) > m ? std::fabs(row[1 + j]) : m;
            }
            ASSERT_TRUE(same_bits(amax[r], m)) << name(k) << " len=" << len << " r=" << r << " swap=" << swap;
          }
          for (std::size_t i = 0; i < want.size(); ++i)
            ASSERT_TRUE(same_bits(got[i], want[i])) << name(k) << " len=" << len << " swap=" << swap << " i=" << i;
        }
      }
    }
  }
}

}  // namespace
