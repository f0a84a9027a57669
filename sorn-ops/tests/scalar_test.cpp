// The `Scalar` contract: portable loops bit for bit against straightforward
// references written here in the fixed order, the contract's results
// (bit for bit wherever kernels must agree), its precondition reports, the
// row updates' extent handling and the places where fused multiply-adds (or
// their absence) change the answer.
#include "sorn_ops/domain/scalar/impls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "jostra/simd/checks.hpp"
#include "jostra/simd/dispatch.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/domain/scalar/fallback.hpp"
#include "isa_paths.hpp"
#include "sorn_test_kit/float_types.hpp"

namespace {

namespace scalar = sorn_ops::domain::scalar;
namespace fallback = sorn_ops::domain::scalar::fallback;
using jostra::simd::Isa;
using jostra::simd::SimdError;
using sorn_ops::test::for_each_isa_path;
template <class T>
using S = scalar::Scalar<T>;

const std::size_t SIZES[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 21, 31, 32, 33, 47, 64, 100, 1000, 4097};

template <class T>
using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

template <class T>
bool same_bits(T x, T y) { return std::bit_cast<Bits<T>>(x) == std::bit_cast<Bits<T>>(y); }

template <class T>
bool same_bits(const std::vector<T>& x, const std::vector<T>& y) {
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!same_bits(x[i], y[i])) return false;
  return true;
}

// Values spread over several binades so that rounding differences show.
template <class T>
std::vector<T> values(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> dist(-1, 1);
  std::vector<T> v(n);
  for (T& x : v) x = dist(gen) * std::ldexp(T(1), static_cast<int>(gen() % 13) - 6);
  return v;
}

std::string fatal_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const sorn_base::FatalError& e) {
    return e.message();
  }
  return "(no fatal error)";
}

bool portable_active() { return jostra::simd::active_isa() == jostra::simd::Isa::Portable; }

// ---------------------------------------------------------------- references

// The dot product of a path, element by element: the first 4L-element block
// seeds lane (i mod 4L) with a plain product, later blocks fold with fma;
// then groups of L (plain products when no block came first), the lanes
// folded as the path folds them (left to right in the portable loop,
// halving in the kernels), and a zero-padded tail of fma(a, b, +0.0) folded
// the same way and added last. L is the path's lane count.
template <class T>
T reference_dot(const std::vector<T>& a, const std::vector<T>& b, bool fused = true, Isa isa = Isa::Portable) {
  const std::size_t L = sorn_ops::test::lanes_of<T>(isa), B = 4 * L, n = a.size();
  const std::size_t blocked = n / B * B, grouped = blocked + (n % B) / L * L;
  auto mac = [&](T x, T y, T acc) { return fused ? std::fma(x, y, acc) : acc + x * y; };
  std::vector<T> v(B, T(0)), s(L, T(0));
  for (std::size_t i = 0; i < blocked; ++i) v[i % B] = i < B ? a[i] * b[i] : mac(a[i], b[i], v[i % B]);
  if (blocked > 0)
    for (std::size_t l = 0; l < L; ++l) s[l] = ((v[l] + v[L + l]) + v[2 * L + l]) + v[3 * L + l];
  for (std::size_t i = blocked; i < grouped; ++i)
    s[i % L] = (blocked == 0 && i < L) ? a[i] * b[i] : mac(a[i], b[i], s[i % L]);
  const T total = grouped > 0 ? sorn_ops::test::fold_lanes(s, isa) : T(0);
  if (grouped == n) return total;
  std::vector<T> t(L, T(0));
  for (std::size_t i = grouped; i < n; ++i) t[i - grouped] = fused ? std::fma(a[i], b[i], T(0)) : a[i] * b[i];
  return total + sorn_ops::test::fold_lanes(t, isa);
}

template <class T>
std::vector<T> reference_axpy_rows_batch(const std::vector<T>& alphas, const std::vector<T>& x, std::vector<T> out,
                                         std::size_t stride, std::size_t rows, std::size_t batch, std::size_t cols,
                                         std::size_t x_stride = 0) {
  if (x_stride == 0) x_stride = cols;
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < cols; ++j)
      for (std::size_t q = 0; q < batch; ++q)
        out[r * stride + j] = std::fma(x[q * x_stride + j], alphas[q * rows + r], out[r * stride + j]);
  return out;
}

// ---------------------------------------------------------------- dot

template <class T>
void dot_matches_reference() {
  for (std::size_t n : SIZES) {
    const auto a = values<T>(n, 11), b = values<T>(n, 12);
    const T want = reference_dot(a, b);
    const auto portable = fallback::dot_portable<T>(a, b);
    ASSERT_TRUE(portable.has_value());
    EXPECT_TRUE(same_bits(*portable, want)) << "n=" << n;
    // Every path reproduces its own order exactly.
    for_each_isa_path([&](Isa isa) {
      EXPECT_TRUE(same_bits(S<T>::dot_slice(a, b), reference_dot(a, b, true, isa))) << "n=" << n;
    });
    // The redo loop: one running sum of separately rounded products.
    T plain = T(0);
    for (std::size_t i = 0; i < n; ++i) plain = plain + a[i] * b[i];
    EXPECT_TRUE(same_bits(fallback::dot_plain<T>(a, b), plain)) << "n=" << n;
  }
}
SORN_FLOAT_TYPED_SUITE(ScalarDotTypedTest);
TYPED_TEST(ScalarDotTypedTest, EveryPathMatchesItsOrder) { dot_matches_reference<TypeParam>(); }

TEST(ScalarDotTest, FusedFoldingIsObservable) {
  // The comparison above would catch a loop that did not fuse: on these
  // sizes the unfused scheme gives different bits.
  bool any_difference = false;
  for (std::size_t n : {33u, 100u, 1000u, 4097u}) {
    const auto a = values<float>(n, 11), b = values<float>(n, 12);
    any_difference = any_difference || !same_bits(reference_dot(a, b, true), reference_dot(a, b, false));
  }
  EXPECT_TRUE(any_difference);

  // Crafted: the second block's fma keeps the 2^-24 that a separate
  // multiply and add would round away.
  const float e = 1.0f + std::ldexp(1.0f, -12);
  std::vector<float> a(32, 0.0f), b(32, 0.0f);
  a[0] = -(1.0f + std::ldexp(1.0f, -11));
  b[0] = 1.0f;
  a[16] = e;
  b[16] = e;
  EXPECT_EQ(*fallback::dot_portable<float>(a, b), std::ldexp(1.0f, -24));
  EXPECT_EQ(fallback::dot_plain<float>(a, b), 0.0f);
}

TEST(ScalarDotTest, SignOfZeroFollowsPlainProductsAndZeroStartedTails) {
  // -0.0 products: plain products keep the sign through the lane sums; the
  // tail's fma onto +0.0 (and an empty sum) give +0.0.
  struct Case { std::size_t n; bool negative_zero; };
  const Case f32_cases[] = {{0, false}, {1, false}, {3, false}, {4, true}, {12, true}, {16, true}, {17, false},
                            {32, true}};
  for (const Case& c : f32_cases) {
    const std::vector<float> a(c.n, -1.0f), b(c.n, 0.0f);
    const float got = *fallback::dot_portable<float>(a, b);
    EXPECT_EQ(got, 0.0f);
    EXPECT_EQ(std::signbit(got), c.negative_zero) << "f32 n=" << c.n;
    EXPECT_TRUE(same_bits(got, reference_dot(a, b))) << "f32 n=" << c.n;
  }
  const Case f64_cases[] = {{1, false}, {2, true}, {8, true}, {9, false}};
  for (const Case& c : f64_cases) {
    const std::vector<double> a(c.n, -1.0), b(c.n, 0.0);
    EXPECT_EQ(std::signbit(*fallback::dot_portable<double>(a, b)), c.negative_zero) << "f64 n=" << c.n;
  }
  EXPECT_FALSE(std::signbit(fallback::dot_plain<float>(std::vector<float>{}, std::vector<float>{})));
}

// ---------------------------------------------------------------- elementwise

TEST(ScalarElementwiseTest, ExactResultsForEveryOperation) {
  using Member = void (*)(std::span<const float>, std::span<const float>, std::span<float>);
  struct Case { const char* name; Member member; jostra::simd::BinaryOp op; float (*apply)(float, float); };
  const Case cases[] = {
      {"add", &S<float>::add_slice, jostra::simd::BinaryOp::Add, [](float x, float y) { return x + y; }},
      {"sub", &S<float>::sub_slice, jostra::simd::BinaryOp::Sub, [](float x, float y) { return x - y; }},
      {"mul", &S<float>::mul_slice, jostra::simd::BinaryOp::Mul, [](float x, float y) { return x * y; }},
      {"div", &S<float>::div_slice, jostra::simd::BinaryOp::Div, [](float x, float y) { return x / y; }},
  };
  for (const Case& c : cases)
    for (std::size_t n : SIZES) {
      auto a = values<float>(n, 1), b = values<float>(n, 2);
      if (n > 3) {
        b[1] = 0.0f;  // IEEE rules, no error: inf or NaN
        a[2] = std::numeric_limits<float>::quiet_NaN();
      }
      std::vector<float> want(n);
      for (std::size_t i = 0; i < n; ++i) want[i] = c.apply(a[i], b[i]);
      std::vector<float> portable(n, 7.0f), plain(n, 7.0f);
      for_each_isa_path([&](Isa) {
        std::vector<float> out(n, 7.0f);
        c.member(a, b, out);
        EXPECT_TRUE(same_bits(out, want)) << c.name << " n=" << n;
      });
      EXPECT_EQ(fallback::elementwise_portable(c.op, a, b, portable), SimdError::Success);
      EXPECT_TRUE(same_bits(portable, want)) << c.name << " n=" << n;
      fallback::elementwise_plain(c.op, a, b, plain);
      EXPECT_TRUE(same_bits(plain, want)) << c.name << " n=" << n;
    }
}

TEST(ScalarElementwiseTest, NanOfTheLeftOperandWinsOnEveryPath) {
  // With NaN on both sides the result is a's NaN (sign and payload), as in
  // NumPy, also for the commutative operations whose operands a compiler
  // may otherwise swap; sizes cover full vectors, masked tails and the
  // streaming stores.
  using Member = void (*)(std::span<const float>, std::span<const float>, std::span<float>);
  const Member members[] = {&S<float>::add_slice, &S<float>::sub_slice, &S<float>::mul_slice, &S<float>::div_slice};
  const float pos = std::bit_cast<float>(0x7fc00001u), neg = std::bit_cast<float>(0xffc00002u);
  for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{37}, std::size_t{1} << 21}) {
    const std::vector<float> a(n, pos), b(n, neg);
    for_each_isa_path([&](Isa) {
      for (Member m : members) {
        std::vector<float> out(n), swapped(n);
        m(a, b, out);
        m(b, a, swapped);
        for (std::size_t i : {std::size_t{0}, n / 2, n - 1}) {
          EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), 0x7fc00001u) << "n=" << n << " i=" << i;
          EXPECT_EQ(std::bit_cast<std::uint32_t>(swapped[i]), 0xffc00002u) << "n=" << n << " i=" << i;
        }
      }
    });
  }
}

// Row-by-row maps (broadcast rows, broadcast columns, strided lines) on every
// path: each element is the one IEEE operation on its own operands, bit for
// bit, a's NaN wins when both are NaN, and nothing outside the lines is
// touched.
TEST(ScalarElementwiseRowsTest, EveryPathMatchesTheElementWalk) {
  struct Shape {
    std::size_t rows, cols, a_stride, b_stride, b_step, out_stride;
  };
  const Shape shapes[] = {
      {3, 37, 37, 0, 1, 37},    // b a broadcast row
      {5, 64, 70, 0, 1, 64},    // strided a, full vectors only
      {4, 7, 7, 1, 0, 9},       // b a broadcast column, padded output lines
      {2, 100, 100, 100, 1, 100},  // plain lines
      {1, 1, 0, 0, 0, 1},
      {6, 33, 33, 0, 0, 40},    // b one scalar for everything
  };
  using jostra::simd::BinaryOp;
  const BinaryOp ops[] = {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul, BinaryOp::Div};
  const float pos = std::bit_cast<float>(0x7fc00001u), neg = std::bit_cast<float>(0xffc00002u);
  for (const Shape& sh : shapes) {
    const std::size_t a_len = (sh.rows - 1) * sh.a_stride + sh.cols;
    const std::size_t b_len = (sh.rows - 1) * sh.b_stride + (sh.b_step ? sh.cols : 1);
    const std::size_t out_len = (sh.rows - 1) * sh.out_stride + sh.cols + 3;
    std::vector<float> a = values<float>(a_len, 11), b = values<float>(b_len, 12);
    // NaNs on both sides, on one side and zeros, so that every rule shows.
    for (std::size_t i = 0; i < a_len; i += 5) a[i] = pos;
    for (std::size_t i = 0; i < b_len; i += 3) b[i] = neg;
    if (b_len > 1) b[1] = 0.0f;
    const scalar::ElementwiseRows lines{sh.rows, sh.cols, sh.a_stride, sh.b_stride, sh.b_step, sh.out_stride};
    for (BinaryOp op : ops) {
      std::vector<float> want(out_len, 7.0f);
      for (std::size_t r = 0; r < sh.rows; ++r) {
        for (std::size_t j = 0; j < sh.cols; ++j) {
          std::vector<float> one(1);
          const float x = a[r * sh.a_stride + j], y = b[r * sh.b_stride + j * sh.b_step];
          fallback::elementwise_plain(op, std::span<const float>(&x, 1), std::span<const float>(&y, 1), one);
          want[r * sh.out_stride + j] = one[0];
        }
      }
      for_each_isa_path([&](Isa) {
        std::vector<float> out(out_len, 7.0f);
        ASSERT_TRUE(S<float>::binary_rows(op, a, b, out, lines));
        EXPECT_TRUE(same_bits(out, want)) << "rows=" << sh.rows << " cols=" << sh.cols << " op=" << int(op);
      });
    }
  }
  // a's NaN is kept on both sides of the operation.
  const std::vector<float> a(40, pos), b(40, neg);
  for_each_isa_path([&](Isa) {
    for (BinaryOp op : ops) {
      std::vector<float> out(40), swapped(40);
      ASSERT_TRUE(S<float>::binary_rows(op, a, std::span<const float>(b).first(20), out, {2, 20, 20, 0, 1, 20}));
      ASSERT_TRUE(S<float>::binary_rows(op, b, std::span<const float>(a).first(2), swapped, {2, 20, 20, 1, 0, 20}));
      for (std::size_t i = 0; i < 40; ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), 0x7fc00001u) << i;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(swapped[i]), 0xffc00002u) << i;
      }
    }
  });
}

TEST(ScalarElementwiseRowsTest, ExtentsThatDoNotFitWriteNothing) {
  struct Bad {
    const char* name;
    std::size_t a_len, b_len, out_len;
    scalar::ElementwiseRows lines;
  };
  const Bad cases[] = {
      {"a short", 19, 10, 20, {2, 10, 10, 0, 1, 10}},
      {"b short", 20, 9, 20, {2, 10, 10, 0, 1, 10}},
      {"b column short", 20, 1, 20, {2, 10, 10, 1, 0, 10}},
      {"out short", 20, 10, 19, {2, 10, 10, 0, 1, 10}},
      {"out lines overlap", 20, 10, 20, {2, 10, 10, 0, 1, 9}},
      {"b step 2", 20, 20, 20, {1, 10, 10, 0, 2, 10}},
      {"overflowing stride", 20, 10, 20, {3, 10, SIZE_MAX / 2, 0, 1, 10}},
  };
  for (const Bad& c : cases) {
    const std::vector<float> a(c.a_len, 1.0f), b(c.b_len, 2.0f);
    for_each_isa_path([&](Isa) {
      std::vector<float> out(c.out_len, 7.0f);
      EXPECT_FALSE(S<float>::binary_rows(jostra::simd::BinaryOp::Add, a, b, out, c.lines)) << c.name;
      EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 7.0f; })) << c.name;
    });
  }
  // No lines or no columns: nothing to do, which is success.
  std::vector<float> none;
  EXPECT_TRUE(S<float>::binary_rows(jostra::simd::BinaryOp::Add, none, none, none, {0, 5, 5, 0, 1, 5}));
  EXPECT_TRUE(S<float>::binary_rows(jostra::simd::BinaryOp::Add, none, none, none, {5, 0, 5, 0, 1, 5}));
}

// The portable loop computes eight elements before it stores them. When the
// output starts inside an input, a store feeds a later read, and the result
// must still be the element-by-element walk's: out[i] from the operands as
// they stand when element i is reached.
TEST(ScalarElementwiseTest, OverlappingOutputMatchesTheElementWalk) {
  const std::size_t n = 37;
  for (std::ptrdiff_t shift : {-9, -1, 0, 1, 3, 8, 9}) {
    for (bool through_a : {true, false}) {
      const std::size_t base = 16;  // room for a negative shift
      auto buffer = values<float>(n + 2 * base, 5);
      auto other = values<float>(n, 6);
      std::vector<float> want = buffer;
      const std::size_t in = base, out = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(base) + shift);
      for (std::size_t i = 0; i < n; ++i) {
        const float x = through_a ? want[in + i] : other[i];
        const float y = through_a ? other[i] : want[in + i];
        want[out + i] = x - y;
      }
      std::span<const float> shared(buffer.data() + in, n);
      std::span<float> dest(buffer.data() + out, n);
      if (through_a) {
        EXPECT_EQ(fallback::elementwise_portable(jostra::simd::BinaryOp::Sub, shared, other, dest), SimdError::Success);
      } else {
        EXPECT_EQ(fallback::elementwise_portable(jostra::simd::BinaryOp::Sub, other, shared, dest), SimdError::Success);
      }
      EXPECT_TRUE(same_bits(buffer, want)) << "shift " << shift << (through_a ? " through a" : " through b");
    }
  }
}

TEST(ScalarPreconditionTest, LengthMismatchesAreFatalAndWriteNothing) {
  std::vector<float> a3(3, 1.0f), b2(2, 1.0f), b3(3, 1.0f), out3(3, 5.0f), out4(4, 5.0f), out2(2, 5.0f);
  std::vector<double> x3(3, 1.0), d2(2, 1.0), dout4(4, 5.0);
  struct Case { std::function<void()> call; std::string want; };
  const Case cases[] = {
      {[&] { S<float>::add_slice(a3, b2, out3); }, "add_slice: a.len() != b.len() (left: 3, right: 2)"},
      {[&] { S<float>::sub_slice(a3, b2, out3); }, "sub_slice: a.len() != b.len() (left: 3, right: 2)"},
      {[&] { S<float>::mul_slice(b2, a3, out3); }, "mul_slice: a.len() != b.len() (left: 2, right: 3)"},
      {[&] { S<float>::div_slice(a3, b2, out3); }, "div_slice: a.len() != b.len() (left: 3, right: 2)"},
      {[&] { S<float>::add_slice(a3, b3, out4); }, "add_slice: output length mismatch (left: 3, right: 4)"},
      {[&] { S<float>::sub_slice(a3, b3, out2); }, "sub_slice: output length mismatch (left: 3, right: 2)"},
      {[&] { S<float>::mul_slice(a3, b3, out4); }, "mul_slice: output length mismatch (left: 3, right: 4)"},
      {[&] { S<float>::div_slice(a3, b3, out4); }, "div_slice: output length mismatch (left: 3, right: 4)"},
      {[&] { (void)S<float>::dot_slice(a3, b2); }, "dot_slice: a.len() != b.len() (left: 3, right: 2)"},
      {[&] { (void)S<double>::dot_slice(d2, x3); }, "dot_slice: a.len() != b.len() (left: 2, right: 3)"},
      {[&] { S<float>::axpy_slice(a3, out4, 2.0f); }, "axpy_slice: x.len() != out.len() (left: 3, right: 4)"},
      {[&] { S<double>::axpy_slice(x3, dout4, 2.0); }, "axpy_slice: x.len() != out.len() (left: 3, right: 4)"},
  };
  for (const Case& c : cases) EXPECT_EQ(fatal_text(c.call), c.want);
  for (float v : out3) EXPECT_EQ(v, 5.0f);
  for (float v : out4) EXPECT_EQ(v, 5.0f);
  for (float v : out2) EXPECT_EQ(v, 5.0f);
  for (double v : dout4) EXPECT_EQ(v, 5.0);
}

// ---------------------------------------------------------------- axpy

template <class T>
void axpy_matches_reference() {
  for (std::size_t n : SIZES) {
    const auto x = values<T>(n, 3), out0 = values<T>(n, 4);
    const T alpha = T(0.7);
    std::vector<T> fused = out0, separate = out0;
    for (std::size_t i = 0; i < n; ++i) {
      fused[i] = std::fma(x[i], alpha, out0[i]);
      separate[i] = x[i] * alpha + out0[i];
    }
    auto portable = out0, plain = out0;
    for_each_isa_path([&](Isa) {
      auto out = out0;
      S<T>::axpy_slice(x, out, alpha);
      EXPECT_TRUE(same_bits(out, fused)) << "n=" << n;
    });
    fallback::axpy_portable<T>(x, portable, alpha);
    fallback::axpy_plain<T>(x, plain, alpha);
    EXPECT_TRUE(same_bits(portable, fused)) << "n=" << n;
    EXPECT_TRUE(same_bits(plain, separate)) << "n=" << n;
  }
}
SORN_FLOAT_TYPED_SUITE(ScalarAxpyTypedTest);
TYPED_TEST(ScalarAxpyTypedTest, MatchesFusedReference) { axpy_matches_reference<TypeParam>(); }

TEST(ScalarAxpyTest, FusedAndSeparateRoundingDiffer) {
  // (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24: the 2^-24 survives only when fused.
  const float e = 1.0f + std::ldexp(1.0f, -12);
  std::vector<float> x{e}, out{-(1.0f + std::ldexp(1.0f, -11))}, plain = out;
  S<float>::axpy_slice(x, out, e);
  fallback::axpy_plain<float>(x, plain, e);
  EXPECT_EQ(out[0], std::ldexp(1.0f, -24));
  EXPECT_EQ(plain[0], 0.0f);
}

TEST(ScalarAxpyTest, ZeroAlphaStillRewritesEveryElement) {
  // A NaN in x reaches out, and fma(1, 0, -0.0) = +0.0 turns a -0.0 into +0.0.
  std::vector<double> x{1.0, std::numeric_limits<double>::quiet_NaN(), 1.0}, out{2.0, 3.0, -0.0};
  S<double>::axpy_slice(x, out, 0.0);
  EXPECT_EQ(out[0], 2.0);
  EXPECT_TRUE(std::isnan(out[1]));
  EXPECT_FALSE(std::signbit(out[2]));
}

// ---------------------------------------------------------------- row updates

struct RowCase {
  const char* what;
  std::size_t alphas_len, x_len, out_len, stride, rows, cols;
  bool applies;
};
const RowCase ROW_CASES[] = {
    {"packed rows", 3, 5, 15, 5, 3, 5, true},
    {"gaps between rows", 4, 3, 3 * 7 + 3 + 2, 7, 4, 3, true},
    {"longer slices", 9, 9, 40, 6, 2, 4, true},
    {"single row, stride == cols", 1, 4, 4, 4, 1, 4, true},
    {"single row, stride below cols", 1, 4, 4, 0, 1, 4, false},
    {"large", 33, 65, 33 * 70, 70, 33, 65, true},
    {"stride below cols", 3, 5, 100, 4, 3, 5, false},
    {"fewer coefficients than rows", 2, 5, 15, 5, 3, 5, false},
    {"x too short", 3, 4, 15, 5, 3, 5, false},
    {"out one short", 3, 5, 14, 5, 3, 5, false},
    {"rows 0", 3, 5, 15, 5, 0, 5, false},
    {"cols 0", 3, 5, 15, 5, 3, 0, false},
    {"(rows-1)*stride overflows", 3, 5, 15, std::numeric_limits<std::size_t>::max() / 2 + 1, 3, 5, false},
};

// out0 with every row a case covers updated by one fused multiply-add per
// element, or out0 unchanged when the case's extents do not apply.
template <class T>
std::vector<T> fused_rows_reference(const RowCase& c, const std::vector<T>& alphas, const std::vector<T>& x,
                                    std::vector<T> out) {
  if (c.applies)
    for (std::size_t r = 0; r < c.rows; ++r)
      for (std::size_t j = 0; j < c.cols; ++j) out[r * c.stride + j] = std::fma(x[j], alphas[r], out[r * c.stride + j]);
  return out;
}

template <class T>
void axpy_rows_follows_extents() {
  for (const RowCase& c : ROW_CASES) {
    const auto alphas = values<T>(c.alphas_len, 5), x = values<T>(c.x_len, 6), out0 = values<T>(c.out_len, 7);
    const std::vector<T> want = fused_rows_reference(c, alphas, x, out0);
    auto portable = out0;
    for_each_isa_path([&](Isa) {
      auto out = out0;
      S<T>::axpy_rows(alphas, x, out, c.stride, c.rows, c.cols);
      EXPECT_TRUE(same_bits(out, want)) << c.what;
    });
    fallback::axpy_rows_portable<T>(alphas, x, portable, c.stride, c.rows, c.cols);
    EXPECT_TRUE(same_bits(portable, want)) << c.what;
    EXPECT_EQ(fallback::axpy_rows_extents_fit(c.alphas_len, c.x_len, c.out_len, c.stride, c.rows, c.cols),
              c.applies)
        << c.what;
  }
}
SORN_FLOAT_TYPED_SUITE(ScalarAxpyRowsTypedTest);
TYPED_TEST(ScalarAxpyRowsTypedTest, FollowsExtents) { axpy_rows_follows_extents<TypeParam>(); }

template <class T>
void axpy_rows_batch_folds_every_term() {
  // Batches above the four terms a kernel call takes must not lose terms.
  for (std::size_t batch : {1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u})
    for (const RowCase& c : ROW_CASES) {
      const std::size_t alphas_len = c.alphas_len * batch, x_len = c.x_len * batch;
      const auto alphas = values<T>(alphas_len, 8), x = values<T>(x_len, 9), out0 = values<T>(c.out_len, 10);
      const auto want =
          c.applies ? reference_axpy_rows_batch(alphas, x, out0, c.stride, c.rows, batch, c.cols) : out0;
      auto portable = out0;
      for_each_isa_path([&](Isa) {
        auto out = out0;
        S<T>::axpy_rows_batch(alphas, x, out, c.stride, c.cols, c.rows, batch, c.cols);
        EXPECT_TRUE(same_bits(out, want)) << c.what << " batch " << batch;
      });
      fallback::axpy_rows_batch_portable<T>(alphas, x, portable, c.stride, c.cols, c.rows, batch, c.cols);
      EXPECT_TRUE(same_bits(portable, want)) << c.what << " batch " << batch;
    }
}
SORN_FLOAT_TYPED_SUITE(ScalarAxpyRowsBatchTypedTest);
TYPED_TEST(ScalarAxpyRowsBatchTypedTest, FoldsEveryTerm) { axpy_rows_batch_folds_every_term<TypeParam>(); }

TEST(ScalarAxpyRowsBatchTest, TermsFoldInOrderIntoOneChain) {
  // Folding the terms in order with one fma chain differs from adding the
  // terms' contributions separately: the test data tells the two apart.
  const std::size_t rows = 4, cols = 33, batch = 3;
  const auto alphas = values<float>(rows * batch, 1), x = values<float>(cols * batch, 2), out0 = values<float>(rows * cols, 3);
  auto out = out0;
  S<float>::axpy_rows_batch(alphas, x, out, cols, cols, rows, batch, cols);
  auto term_by_term = out0;
  for (std::size_t q = 0; q < batch; ++q)
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t j = 0; j < cols; ++j)
        term_by_term[r * cols + j] = term_by_term[r * cols + j] + x[q * cols + j] * alphas[q * rows + r];
  EXPECT_TRUE(same_bits(out, reference_axpy_rows_batch(alphas, x, out0, cols, rows, batch, cols)));
  EXPECT_FALSE(same_bits(out, term_by_term));
}

// A stand-in for a batched row kernel as the SIMD layer defines it: checks
// the extents, then folds only the first min(batch, 4) terms. Optionally
// reports an error (writing nothing) on its n-th call.
struct FourTermKernel {
  std::span<double> out;
  std::size_t stride, rows, cols;
  int fail_on_call = -1;
  int calls = 0;
  SimdError operator()(std::span<const double> alphas, std::span<const double> x, std::size_t batch) {
    if (calls++ == fail_on_call) return SimdError::LengthMismatch;
    const auto verdict =
        jostra::simd::check_axpy_rows_batch_extents(alphas.size(), x.size(), out.size(), stride, cols, rows, batch,
                                                    cols);
    if (verdict.invalid) return SimdError::LengthMismatch;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t j = 0; j < cols; ++j) {
        double acc = out[r * stride + j];
        for (std::size_t q = 0; q < std::min<std::size_t>(batch, 4); ++q)
          acc = std::fma(x[q * cols + j], alphas[q * rows + r], acc);
        out[r * stride + j] = acc;
      }
    return SimdError::Success;
  }
};

TEST(ScalarAxpyRowsBatchTest, KernelGroupsAndRedoFoldEveryTerm) {
  // Kernels take four terms at a time: larger batches go in groups, and a
  // kernel error part-way redoes exactly the terms not yet added.
  struct Case { std::size_t batch; int fail_on_call; };
  const Case cases[] = {{1, -1}, {4, -1}, {5, -1}, {8, -1}, {9, -1}, {13, -1},
                        {1, 0},  {4, 0},  {6, 1},  {9, 1},  {9, 2}, {13, 3}};
  const std::size_t rows = 3, cols = 7, stride = 9;
  for (const Case& c : cases) {
    const auto alphas = values<double>(rows * c.batch, 1), x = values<double>(cols * c.batch, 2);
    const auto out0 = values<double>((rows - 1) * stride + cols, 3);
    auto out = out0;
    FourTermKernel kernel{out, stride, rows, cols, c.fail_on_call};
    const auto unfolded = fallback::fold_batch_in_groups<double>(alphas, x, rows, c.batch, cols, 4, kernel);
    EXPECT_EQ(unfolded.has_value(), c.fail_on_call >= 0) << c.batch;
    if (unfolded) {
      EXPECT_EQ(*unfolded, static_cast<std::size_t>(c.fail_on_call) * 4);
      fallback::axpy_rows_batch_redo<double>(alphas, x, out, stride, cols, rows, c.batch, cols, *unfolded);
    }
    EXPECT_TRUE(same_bits(out, reference_axpy_rows_batch(alphas, x, out0, stride, rows, c.batch, cols)))
        << "batch " << c.batch << " failing call " << c.fail_on_call;
  }
}

TEST(ScalarAxpyRowsBatchTest, RedoRefusesInvalidExtents) {
  std::vector<double> alphas(2, 1.0), x(6, 1.0), out(10, 5.0);
  fallback::axpy_rows_batch_redo<double>(alphas, x, out, 2, 3, 2, 2, 3, 0);  // stride below cols
  for (double v : out) EXPECT_EQ(v, 5.0);
}

TEST(ScalarAxpyRowsBatchTest, EmptyBatchReturnsAtOnce) {
  std::vector<double> alphas, x, out{1.0, 2.0};
  S<double>::axpy_rows_batch(alphas, x, out, 1, 1, 2, 0, 1);
  EXPECT_EQ(out, (std::vector<double>{1.0, 2.0}));
}

// ---------------------------------------------------------------- kernel outcomes
//
// What the members do after the selection rule: the portable loop without a
// kernel, the kernel's own result on success, and the redo loop on an error
// code. Stand-in kernels take the place of the SIMD kernels: they either
// answer an error code without writing (as real kernels do) or write marker
// values that only a kernel could have produced.

const SimdError KERNEL_ERRORS[] = {SimdError::LengthMismatch, SimdError::OutputTooShort};

TEST(ScalarKernelOutcomeTest, ElementwiseKeepsKernelResultsOrRedoes) {
  const jostra::simd::BinaryOp ops[] = {jostra::simd::BinaryOp::Add, jostra::simd::BinaryOp::Sub,
                                        jostra::simd::BinaryOp::Mul, jostra::simd::BinaryOp::Div};
  const std::size_t n = 21;
  const auto a = values<float>(n, 1), b = values<float>(n, 2);
  for (jostra::simd::BinaryOp op : ops) {
    std::vector<float> exact(n);
    fallback::elementwise_plain(op, a, b, exact);
    int calls = 0;
    for (SimdError code : KERNEL_ERRORS) {
      std::vector<float> out(n, 7.0f);
      fallback::run_elementwise(op, a, b, out, true, [&] { ++calls; return code; });
      EXPECT_TRUE(same_bits(out, exact)) << "op " << int(op) << " code " << int(code);
    }
    std::vector<float> out(n, 7.0f);
    fallback::run_elementwise(op, a, b, out, true, [&] {
      ++calls;
      std::fill(out.begin(), out.end(), 42.0f);
      return SimdError::Success;
    });
    EXPECT_EQ(out, std::vector<float>(n, 42.0f)) << "a successful kernel's output is final";
    std::vector<float> portable(n, 7.0f);
    fallback::run_elementwise(op, a, b, portable, false, [&] { ++calls; return SimdError::Success; });
    EXPECT_TRUE(same_bits(portable, exact));
    EXPECT_EQ(calls, 3) << "without a kernel family the kernel is never called";
  }
}

// The 32-element f32 case on which the portable dot (fused folding) gives
// 2^-24 and the plain redo loop 0.
struct CraftedDot {
  std::vector<float> a = std::vector<float>(32, 0.0f), b = std::vector<float>(32, 0.0f);
  CraftedDot() {
    const float e = 1.0f + std::ldexp(1.0f, -12);
    a[0] = -(1.0f + std::ldexp(1.0f, -11));
    b[0] = 1.0f;
    a[16] = e;
    b[16] = e;
  }
};

TEST(ScalarKernelOutcomeTest, DotTakesKernelValueOrRedoesWithThePlainLoop) {
  const CraftedDot d;
  using Answer = std::expected<float, SimdError>;
  int calls = 0;
  EXPECT_EQ(fallback::run_dot<float>(d.a, d.b, false, [&] { ++calls; return Answer(1.0f); }),
            std::ldexp(1.0f, -24));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(fallback::run_dot<float>(d.a, d.b, true, [&] { ++calls; return Answer(123.0f); }), 123.0f);
  for (SimdError code : KERNEL_ERRORS) {
    const float got = fallback::run_dot<float>(d.a, d.b, true, [&] { ++calls; return Answer(std::unexpected(code)); });
    EXPECT_EQ(got, 0.0f) << "the redo is one running sum of separately rounded products";
    EXPECT_FALSE(std::signbit(got));
  }
  EXPECT_EQ(calls, 3);
  // An empty redo is +0.0.
  const std::vector<double> none;
  EXPECT_FALSE(std::signbit(fallback::run_dot<double>(none, none, true, [] {
    return std::expected<double, SimdError>(std::unexpected(SimdError::LengthMismatch));
  })));
}

TEST(ScalarKernelOutcomeTest, AxpyKeepsKernelResultsOrRedoesUnfused) {
  // (1 + 2^-12)^2 - (1 + 2^-11) is 2^-24 when fused and 0 when the product is
  // rounded first: the portable loop fuses, the redo loop does not.
  const float e = 1.0f + std::ldexp(1.0f, -12);
  const std::vector<float> x{e, 2.0f};
  const std::vector<float> out0{-(1.0f + std::ldexp(1.0f, -11)), 1.0f};
  int calls = 0;
  auto portable = out0;
  fallback::run_axpy<float>(x, portable, e, false, [&] { ++calls; return SimdError::Success; });
  EXPECT_EQ(portable[0], std::ldexp(1.0f, -24));
  EXPECT_EQ(calls, 0);
  for (SimdError code : KERNEL_ERRORS) {
    auto out = out0;
    fallback::run_axpy<float>(x, out, e, true, [&] { ++calls; return code; });
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[1], 2.0f * e + 1.0f);
  }
  auto kept = out0;
  fallback::run_axpy<float>(x, kept, e, true, [&] {
    ++calls;
    kept.assign({42.0f, 43.0f});
    return SimdError::Success;
  });
  EXPECT_EQ(kept, (std::vector<float>{42.0f, 43.0f}));
  EXPECT_EQ(calls, 3);
}

template <class T>
void axpy_rows_redo_matches_the_fused_rows() {
  for (const RowCase& c : ROW_CASES) {
    const auto alphas = values<T>(c.alphas_len, 5), x = values<T>(c.x_len, 6), out0 = values<T>(c.out_len, 7);
    const std::vector<T> want = fused_rows_reference(c, alphas, x, out0);
    auto redo = out0;
    fallback::axpy_rows_redo<T>(alphas, x, redo, c.stride, c.rows, c.cols);
    EXPECT_TRUE(same_bits(redo, want)) << c.what;
    if (!c.applies) continue;
    for (SimdError code : KERNEL_ERRORS) {
      auto out = out0;
      fallback::run_axpy_rows<T>(alphas, x, out, c.stride, c.rows, c.cols, true, [&] { return code; });
      EXPECT_TRUE(same_bits(out, want)) << c.what;
    }
    auto kept = out0;
    fallback::run_axpy_rows<T>(alphas, x, kept, c.stride, c.rows, c.cols, true, [&] {
      kept[0] = T(42);
      return SimdError::Success;
    });
    EXPECT_EQ(kept[0], T(42)) << c.what;
    EXPECT_TRUE(std::equal(kept.begin() + 1, kept.end(), out0.begin() + 1)) << c.what;
  }
}
SORN_FLOAT_TYPED_SUITE(ScalarKernelOutcomeTypedTest);
TYPED_TEST(ScalarKernelOutcomeTypedTest, AxpyRowsRedoesRowByRow) { axpy_rows_redo_matches_the_fused_rows<TypeParam>(); }

// A batched row kernel as the SIMD layer defines it: checks its extents, then
// folds only the first min(batch, 4) terms of each element, so a caller that
// handed it a larger batch in one call would lose terms. It may answer an
// error (writing nothing) on its n-th call.
template <class T>
struct BatchKernelStandIn {
  std::span<T> out;
  std::size_t stride, x_stride, rows, cols;
  int fail_on_call = -1;
  int calls = 0;
  std::size_t largest_batch = 0;
  SimdError operator()(std::span<const T> alphas, std::span<const T> x, std::size_t batch) {
    largest_batch = std::max(largest_batch, batch);
    if (calls++ == fail_on_call) return SimdError::LengthMismatch;
    const auto verdict =
        jostra::simd::check_axpy_rows_batch_extents(alphas.size(), x.size(), out.size(), stride, x_stride, rows,
                                                    batch, cols);
    if (verdict.invalid) return SimdError::LengthMismatch;
    if (verdict.empty) return SimdError::Success;
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t j = 0; j < cols; ++j) {
        T acc = out[r * stride + j];
        for (std::size_t q = 0; q < std::min<std::size_t>(batch, 4); ++q)
          acc = std::fma(x[q * x_stride + j], alphas[q * rows + r], acc);
        out[r * stride + j] = acc;
      }
    return SimdError::Success;
  }
};

template <class T>
void batched_rows_through_kernels_fold_every_term() {
  // Kernel, groups and redo together give the portable loop's bits for any
  // batch, whichever call fails; the kernel never sees more than it takes.
  struct Case { std::size_t batch; int fail_on_call; };
  const Case cases[] = {{1, -1}, {3, -1}, {4, -1}, {5, -1}, {8, -1}, {9, -1}, {13, -1},
                        {1, 0},  {4, 0},  {5, 0},  {6, 1},  {9, 1},  {9, 2},  {13, 3}};
  // x's rows are further apart than a row is wide (a column slice of a
  // wider matrix): each group starts group * x_stride further on.
  const std::size_t rows = 3, cols = 7, stride = 9, x_stride = 10;
  const std::size_t group = jostra::simd::AXPY_ROWS_BATCH_KERNEL_TERMS;
  for (const Case& c : cases) {
    const auto alphas = values<T>(rows * c.batch, 1), x = values<T>((c.batch - 1) * x_stride + cols, 2);
    const auto out0 = values<T>((rows - 1) * stride + cols + 2, 3);
    auto out = out0, portable = out0;
    BatchKernelStandIn<T> kernel{out, stride, x_stride, rows, cols, c.fail_on_call};
    fallback::run_axpy_rows_batch<T>(alphas, x, out, stride, x_stride, rows, c.batch, cols, group, true, kernel);
    fallback::run_axpy_rows_batch<T>(alphas, x, portable, stride, x_stride, rows, c.batch, cols, group, false,
                                     kernel);
    const auto want = reference_axpy_rows_batch(alphas, x, out0, stride, rows, c.batch, cols, x_stride);
    EXPECT_TRUE(same_bits(out, want)) << "batch " << c.batch << " failing call " << c.fail_on_call;
    EXPECT_TRUE(same_bits(portable, want)) << "batch " << c.batch;
    EXPECT_LE(kernel.largest_batch, group) << "batch " << c.batch;
    const int groups = static_cast<int>((c.batch + group - 1) / group);
    EXPECT_EQ(kernel.calls, c.fail_on_call >= 0 ? c.fail_on_call + 1 : groups) << "batch " << c.batch;
  }
}
TYPED_TEST(ScalarKernelOutcomeTypedTest, BatchedRowsFoldEveryTerm) {
  batched_rows_through_kernels_fold_every_term<TypeParam>();
}

TEST(ScalarKernelOutcomeTest, BatchedRowsWithBadExtentsNeverReachTheKernel) {
  std::vector<double> alphas(4, 1.0), x(6, 1.0), out(10, 5.0);
  int calls = 0;
  auto kernel = [&](std::span<const double>, std::span<const double>, std::size_t) {
    ++calls;
    return SimdError::Success;
  };
  fallback::run_axpy_rows_batch<double>(alphas, x, out, 2, 3, 2, 2, 3, 4, true, kernel);  // stride below cols
  fallback::run_axpy_rows_batch<double>(alphas, x, out, 3, 2, 2, 2, 3, 4, true, kernel);  // x_stride below cols
  fallback::run_axpy_rows_batch<double>(alphas, x, out, 3, 3, 2, 0, 3, 4, true, kernel);  // empty batch
  EXPECT_EQ(calls, 0);
  for (double v : out) EXPECT_EQ(v, 5.0);
}

TEST(ScalarKernelOutcomeTest, TiledGemmKeepsKernelResultsOrRedoesTheChain) {
  const std::size_t m = 17, n = 18, k = 40;
  const auto a = values<double>(m * k, 1), b = values<double>(k * n, 2), c0 = values<double>(m * n, 3);
  std::vector<double> want = c0;
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t p = 0; p < k; ++p) want[i * n + j] = std::fma(a[i * k + p], b[p * n + j], want[i * n + j]);
  int calls = 0;
  for (SimdError code : KERNEL_ERRORS) {
    auto c = c0;
    EXPECT_EQ(fallback::run_tiled_gemm<double>(a, b, c, m, n, k, true, [&] { ++calls; return code; }),
              SimdError::Success);
    EXPECT_TRUE(same_bits(c, want));
  }
  auto kept = c0;
  fallback::run_tiled_gemm<double>(a, b, kept, m, n, k, true, [&] {
    ++calls;
    kept[5] = 42.0;
    return SimdError::Success;
  });
  EXPECT_EQ(kept[5], 42.0);
  auto portable = c0;
  fallback::run_tiled_gemm<double>(a, b, portable, m, n, k, false, [&] { ++calls; return SimdError::Success; });
  EXPECT_TRUE(same_bits(portable, want));
  EXPECT_EQ(calls, 3);
  // Short slices: every path leaves C as it was.
  auto short_c = c0;
  EXPECT_EQ(fallback::run_tiled_gemm<double>(std::span<const double>(a).first(a.size() - 1), b, short_c, m, n, k, true,
                                             [] { return SimdError::LengthMismatch; }),
            SimdError::LengthMismatch);
  EXPECT_TRUE(same_bits(short_c, c0));
}

// ---------------------------------------------------------------- tiled_gemm

template <class T>
void tiled_gemm_adds_the_product() {
  struct Case { std::size_t m, n, k, a_short, b_short, c_short; };
  const Case cases[] = {{16, 16, 32, 0, 0, 0}, {7, 5, 3, 0, 0, 0}, {17, 18, 40, 0, 0, 0}, {1, 9, 70, 0, 0, 0},
                        {5, 6, 4, 1, 0, 0},    {5, 6, 4, 0, 1, 0}, {5, 6, 4, 0, 0, 1},    {5, 6, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    const auto a = values<T>(c.m * c.k, 1), b = values<T>(c.k * c.n, 2), c0 = values<T>(c.m * c.n, 3);
    const bool fits = c.a_short + c.b_short + c.c_short == 0;
    std::vector<T> want = c0;
    if (fits)
      for (std::size_t i = 0; i < c.m; ++i)
        for (std::size_t j = 0; j < c.n; ++j)
          for (std::size_t p = 0; p < c.k; ++p) want[i * c.n + j] = std::fma(a[i * c.k + p], b[p * c.n + j], want[i * c.n + j]);
    auto out = c0;
    const SimdError code = S<T>::tiled_gemm(std::span<const T>(a).first(a.size() - c.a_short),
                                            std::span<const T>(b).first(b.size() - c.b_short),
                                            std::span<T>(out).first(out.size() - c.c_short), c.m, c.n, c.k);
    EXPECT_EQ(code, fits ? SimdError::Success : SimdError::LengthMismatch);
    if (portable_active() || !fits) {
      EXPECT_TRUE(same_bits(out, want)) << c.m << "x" << c.n << "x" << c.k;
    }
    auto plain = c0;
    EXPECT_EQ(fallback::tiled_gemm_plain<T>(std::span<const T>(a).first(a.size() - c.a_short),
                                            std::span<const T>(b).first(b.size() - c.b_short),
                                            std::span<T>(plain).first(plain.size() - c.c_short), c.m, c.n, c.k),
              fits ? SimdError::Success : SimdError::LengthMismatch);
    EXPECT_TRUE(same_bits(plain, want)) << c.m << "x" << c.n << "x" << c.k;
  }
}
SORN_FLOAT_TYPED_SUITE(ScalarTiledGemmTypedTest);
TYPED_TEST(ScalarTiledGemmTypedTest, AddsTheProduct) { tiled_gemm_adds_the_product<TypeParam>(); }

}  // namespace
