// The bodies of the vector kernels, written once against a lanes interface
// (LanesF32 / LanesF64 of lanes_avx512f.hpp or lanes_avx2_fma.hpp) and
// instantiated by each family's translation unit with its own lanes.
//
// Only the lane count differs between the families, and with it the order in
// which the reductions add: each kernel below fixes that order exactly (the
// tests replay it in scalar code). Every kernel that can fail checks its
// extents first and has touched no memory when it answers an error code.
// Tails are done under a mask of the lowest lanes; a masked lane never reads
// or writes memory. Everything is at internal linkage (see the lanes
// headers for why).
#pragma once

#include <cstddef>
#include <cstdint>

#include "jostra/simd/kernel_checks.hpp"
#include "jostra/simd/kernel_types.hpp"

namespace jostra::simd::dispatch {
namespace {

namespace checks = jostra::simd::kernel_checks;

// ---------------------------------------------------------------- helpers

// The horizontal reduction: the upper half of the lanes added to the lower
// half lane by lane, repeated until one lane remains (for eight lanes
// ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7))), on vectors in each
// family's lanes. Written here as loops over the spilled lanes, it compiled
// to a counted loop that stored and reloaded every partial sum: about 70 %
// of the matrix-vector kernel's samples on rows of 32 to 64 values, against
// 12 % for its multiply-adds. The same additions on vectors: hessenberg
// takes 0.65 to 0.75 of its time at orders 32 to 128 and 0.83 at 256, svd
// and bidiagonalize 0.85 to 0.9 at 64 (interleaved in one process).
template <class V>
JOSTRA_LANE typename V::T halving_sum(typename V::Reg v) {
  return V::halving_sum(v);
}

// ---------------------------------------------------------------- elementwise f32

// Outputs from this many elements on bypass the caches: at 8 MiB per operand
// the output would only evict the inputs' lines.
constexpr std::size_t STREAMING_THRESHOLD = std::size_t{1} << 21;

template <class V, BinaryOp Op>
JOSTRA_LANE typename V::Reg apply(typename V::Reg a, typename V::Reg b) {
  if constexpr (Op == BinaryOp::Add) return V::add_ordered(a, b);
  if constexpr (Op == BinaryOp::Sub) return V::sub_ordered(a, b);
  if constexpr (Op == BinaryOp::Mul) return V::mul_ordered(a, b);
  if constexpr (Op == BinaryOp::Div) return V::div_ordered(a, b);
}

// The elements [begin, begin + t) with t < L, under a mask.
template <class V, BinaryOp Op>
JOSTRA_LANE void binary_masked(const float* a, const float* b, float* out, std::size_t begin, std::size_t t) {
  if (t == 0) return;
  const typename V::Mask m = V::tail_mask(t);
  V::store_masked(out + begin, m, apply<V, Op>(V::load_masked(a + begin, m), V::load_masked(b + begin, m)));
}

template <class V, BinaryOp Op>
void binary_plain(const float* a, const float* b, float* out, std::size_t n) {
  constexpr std::size_t L = V::L;
  const std::size_t full = n - n % L;
  std::size_t i = 0;
  for (; i + 2 * L <= full; i += 2 * L) {
    const typename V::Reg r0 = apply<V, Op>(V::load(a + i), V::load(b + i));
    const typename V::Reg r1 = apply<V, Op>(V::load(a + i + L), V::load(b + i + L));
    V::store(out + i, r0);
    V::store(out + i + L, r1);
  }
  if (i < full) {
    V::store(out + i, apply<V, Op>(V::load(a + i), V::load(b + i)));
    i += L;
  }
  binary_masked<V, Op>(a, b, out, i, n - i);
}

// Large outputs: a head up to the vector alignment of out, an aligned body of
// non-temporal stores, one fence, then the tail. The head and the tail are
// fewer than L elements each and go under a mask like the plain tail: every
// element is still one IEEE operation on a[i] and b[i].
template <class V, BinaryOp Op>
void binary_streaming(const float* a, const float* b, float* out, std::size_t n) {
  constexpr std::size_t L = V::L;
  const std::size_t misalign = (0u - reinterpret_cast<std::uintptr_t>(out)) & (V::ALIGN - 1);
  const std::size_t head = misalign / sizeof(float);
  binary_masked<V, Op>(a, b, out, 0, head);
  const std::size_t end = head + (n - head) / L * L;
  for (std::size_t i = head; i < end; i += L) V::stream(out + i, apply<V, Op>(V::load(a + i), V::load(b + i)));
  // Orders the streaming stores before every later store of this thread, so
  // whatever publishes the output cannot overtake the streamed data.
  _mm_sfence();
  binary_masked<V, Op>(a, b, out, end, n - end);
}

template <class V, BinaryOp Op>
void binary_run(const float* a, const float* b, float* out, std::size_t n) {
  if (n < STREAMING_THRESHOLD) return binary_plain<V, Op>(a, b, out, n);
  binary_streaming<V, Op>(a, b, out, n);
}

template <class V>
SimdError elementwise_binary_kernel(BinaryOp op, const float* a, std::size_t a_len, const float* b, std::size_t b_len,
                                    float* out, std::size_t out_len) {
  // Unequal inputs are reported before a short output.
  if (const SimdError e = checks::lengths_equal(a_len, b_len); e != SimdError::Success) return e;
  if (const SimdError e = checks::output_length(a_len, out_len); e != SimdError::Success) return e;
  switch (op) {
    case BinaryOp::Add: binary_run<V, BinaryOp::Add>(a, b, out, a_len); break;
    case BinaryOp::Sub: binary_run<V, BinaryOp::Sub>(a, b, out, a_len); break;
    case BinaryOp::Mul: binary_run<V, BinaryOp::Mul>(a, b, out, a_len); break;
    case BinaryOp::Div: binary_run<V, BinaryOp::Div>(a, b, out, a_len); break;
  }
  return SimdError::Success;
}

// One line of a broadcast column: out[j] = a[j] op s for j < n, s one
// element of b in every lane. The lanes keep a as the first source, so a's
// NaN wins over s's exactly as in the contiguous kernel.
template <class V, BinaryOp Op>
void binary_scalar_line(const float* a, float s, float* out, std::size_t n) {
  constexpr std::size_t L = V::L;
  const typename V::Reg bs = V::broadcast(s);
  const std::size_t full = n - n % L;
  std::size_t i = 0;
  for (; i + 2 * L <= full; i += 2 * L) {
    const typename V::Reg r0 = apply<V, Op>(V::load(a + i), bs);
    const typename V::Reg r1 = apply<V, Op>(V::load(a + i + L), bs);
    V::store(out + i, r0);
    V::store(out + i + L, r1);
  }
  if (i < full) {
    V::store(out + i, apply<V, Op>(V::load(a + i), bs));
    i += L;
  }
  if (i == n) return;
  const typename V::Mask m = V::tail_mask(n - i);
  V::store_masked(out + i, m, apply<V, Op>(V::load_masked(a + i, m), bs));
}

// Lines one after another, each through the contiguous line kernel (plain
// stores: a line is short, and the caller splits large maps into ranges of
// lines across threads, each writing its own cache lines).
template <class V, BinaryOp Op>
void binary_rows(const float* a, const float* b, float* out, std::size_t rows, std::size_t cols,
                 std::size_t a_stride, std::size_t b_stride, std::size_t b_step, std::size_t out_stride) {
  for (std::size_t r = 0; r < rows; ++r, a += a_stride, b += b_stride, out += out_stride) {
    if (b_step == 1) {
      binary_plain<V, Op>(a, b, out, cols);
    } else {
      binary_scalar_line<V, Op>(a, *b, out, cols);
    }
  }
}

template <class V>
SimdError elementwise_rows_kernel(BinaryOp op, const float* a, std::size_t a_len, const float* b, std::size_t b_len,
                                  float* out, std::size_t out_len, std::size_t rows, std::size_t cols,
                                  std::size_t a_stride, std::size_t b_stride, std::size_t b_step,
                                  std::size_t out_stride) {
  const unsigned char verdict = checks::elementwise_rows_extents(a_len, b_len, out_len, rows, cols, a_stride,
                                                                 b_stride, b_step, out_stride);
  if (verdict == 1) return SimdError::Success;
  if (verdict == 2) return SimdError::LengthMismatch;
  switch (op) {
    case BinaryOp::Add:
      binary_rows<V, BinaryOp::Add>(a, b, out, rows, cols, a_stride, b_stride, b_step, out_stride);
      break;
    case BinaryOp::Sub:
      binary_rows<V, BinaryOp::Sub>(a, b, out, rows, cols, a_stride, b_stride, b_step, out_stride);
      break;
    case BinaryOp::Mul:
      binary_rows<V, BinaryOp::Mul>(a, b, out, rows, cols, a_stride, b_stride, b_step, out_stride);
      break;
    case BinaryOp::Div:
      binary_rows<V, BinaryOp::Div>(a, b, out, rows, cols, a_stride, b_stride, b_step, out_stride);
      break;
  }
  return SimdError::Success;
}

// ---------------------------------------------------------------- dot and sum

// The four vectors of lanes i .. i+4L-1 of a run that starts M lanes past
// a vector boundary (0 < M < L), from aligned loads: each vector is lanes
// M .. L-1 of one aligned vector and 0 .. M-1 of the next, the same values
// in the same lanes as an unaligned load. `carry` holds the aligned vector
// at i - M and is left holding the one at i + 4L - M. An unaligned 64-byte
// load always crosses a cache line and costs two: a sum of squares over a
// run held in L2 ran at half the rate with them (18.3 us a MiB against
// 9.3 us from a boundary, AVX-512).
// Written out: as a loop GCC 12 kept the four vectors on the stack.
template <class V, std::size_t M>
JOSTRA_LANE void shifted_block(const typename V::T* p, std::size_t i, typename V::Reg& carry, typename V::Reg& x0,
                               typename V::Reg& x1, typename V::Reg& x2, typename V::Reg& x3) {
  constexpr std::size_t L = V::L;
  const typename V::T* q = p + i - M;
  const typename V::Reg p1 = V::load_aligned(q + L), p2 = V::load_aligned(q + 2 * L);
  const typename V::Reg p3 = V::load_aligned(q + 3 * L), p4 = V::load_aligned(q + 4 * L);
  x0 = V::template shifted<M>(carry, p1);
  x1 = V::template shifted<M>(p1, p2);
  x2 = V::template shifted<M>(p2, p3);
  x3 = V::template shifted<M>(p3, p4);
  carry = p4;
}

// Four accumulators over blocks of 4L (plain products first, then fused
// updates), combined as ((acc0 + acc1) + acc2) + acc3; the remaining full
// vectors fused into the combination (plain products when no block came
// first); its halving sum (+0.0 below L elements); plus the halving sum of
// the masked tail's fma(a, b, +0.0). With M > 0 the blocks after the first
// whose aligned loads stay inside the run take their vectors from aligned
// loads (one stream when a is b: a sum of squares); every other vector is
// loaded as it is, so the arithmetic is the same whatever M is.
template <class V, class Result, std::size_t M>
Result dot_run(const typename V::T* a, const typename V::T* b, std::size_t n) {
  using T = typename V::T;
  using Reg = typename V::Reg;
  constexpr std::size_t L = V::L;
  const std::size_t blocks = n / (4 * L);
  Reg v = V::zero();
  bool started = false;
  std::size_t i = 0;
  if (blocks >= 1) {
    Reg acc0 = V::mul(V::load(a), V::load(b));
    Reg acc1 = V::mul(V::load(a + L), V::load(b + L));
    Reg acc2 = V::mul(V::load(a + 2 * L), V::load(b + 2 * L));
    Reg acc3 = V::mul(V::load(a + 3 * L), V::load(b + 3 * L));
    i = 4 * L;
    if constexpr (M != 0) {
      // The last aligned load of the block at i ends at lane i + 5L - M - 1.
      Reg carry_a = V::load_aligned(a + i - M), carry_b = V::load_aligned(b + i - M);
      Reg a0, a1, a2, a3, b0, b1, b2, b3;
      for (; i < blocks * 4 * L && i + 5 * L <= n + M; i += 4 * L) {
        shifted_block<V, M>(a, i, carry_a, a0, a1, a2, a3);
        if (a == b) {
          acc0 = V::fmadd(a0, a0, acc0);
          acc1 = V::fmadd(a1, a1, acc1);
          acc2 = V::fmadd(a2, a2, acc2);
          acc3 = V::fmadd(a3, a3, acc3);
          continue;
        }
        shifted_block<V, M>(b, i, carry_b, b0, b1, b2, b3);
        acc0 = V::fmadd(a0, b0, acc0);
        acc1 = V::fmadd(a1, b1, acc1);
        acc2 = V::fmadd(a2, b2, acc2);
        acc3 = V::fmadd(a3, b3, acc3);
      }
    }
    for (; i < blocks * 4 * L; i += 4 * L) {
      acc0 = V::fmadd(V::load(a + i), V::load(b + i), acc0);
      acc1 = V::fmadd(V::load(a + i + L), V::load(b + i + L), acc1);
      acc2 = V::fmadd(V::load(a + i + 2 * L), V::load(b + i + 2 * L), acc2);
      acc3 = V::fmadd(V::load(a + i + 3 * L), V::load(b + i + 3 * L), acc3);
    }
    v = V::add(V::add(V::add(acc0, acc1), acc2), acc3);
    started = true;
  }
  for (; i + L <= n; i += L) {
    v = started ? V::fmadd(V::load(a + i), V::load(b + i), v) : V::mul(V::load(a + i), V::load(b + i));
    started = true;
  }
  T s = started ? halving_sum<V>(v) : T(0);
  if (const std::size_t t = n - i; t > 0) {
    const typename V::Mask m = V::tail_mask(t);
    s = s + halving_sum<V>(V::fmadd(V::load_masked(a + i, m), V::load_masked(b + i, m), V::zero()));
  }
  return Result{0, SimdError::Success, s};
}

// The lanes of the runs' common offset from a vector boundary, 0 when they
// start on one or their offsets differ.
template <class V>
std::size_t common_lane_offset(const typename V::T* a, const typename V::T* b) {
  constexpr std::size_t bytes = V::L * sizeof(typename V::T);
  const auto pa = reinterpret_cast<std::uintptr_t>(a), pb = reinterpret_cast<std::uintptr_t>(b);
  if (pa % sizeof(typename V::T) != 0 || (pa - pb) % bytes != 0) return 0;
  return pa % bytes / sizeof(typename V::T);
}

template <class V, class Result, std::size_t M = 1>
Result dot_run_at(std::size_t m, const typename V::T* a, const typename V::T* b, std::size_t n) {
  if constexpr (M < V::L) {
    if (m == M) return dot_run<V, Result, M>(a, b, n);
    return dot_run_at<V, Result, M + 1>(m, a, b, n);
  }
  return dot_run<V, Result, 0>(a, b, n);
}

template <class V, class Result>
Result dot_kernel(const typename V::T* a, std::size_t a_len, const typename V::T* b, std::size_t b_len) {
  if (const SimdError e = checks::lengths_equal(a_len, b_len); e != SimdError::Success) {
    return Result{1, e, typename V::T(0)};
  }
  // Lanes with aligned loads and a lane shift (f64) take runs of a few
  // blocks that share an offset, the sum of squares' a == b among them.
  if constexpr (requires(typename V::Reg r) { V::template shifted<1>(r, r); }) {
    if (a_len >= 8 * V::L) {
      if (const std::size_t m = common_lane_offset<V>(a, b); m != 0) return dot_run_at<V, Result>(m, a, b, a_len);
    }
  }
  return dot_run<V, Result, 0>(a, b, a_len);
}

// dot_run's sums for R rows a, a + lda, ... against one x: every row's
// arithmetic is dot_run's step for step, and each vector of x is loaded once
// for all R rows.
template <class V, std::size_t R>
JOSTRA_LANE void dot_rows_group(const typename V::T* a, std::size_t lda, const typename V::T* x, std::size_t n,
                                typename V::T* out) {
  using T = typename V::T;
  using Reg = typename V::Reg;
  constexpr std::size_t L = V::L;
  const std::size_t blocks = n / (4 * L);
  Reg v[R];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) v[r] = V::zero();
  bool started = false;
  std::size_t i = 0;
  if (blocks >= 1) {
    Reg acc[R][4];
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      const T* row = a + r * lda;
      acc[r][0] = V::mul(V::load(row), V::load(x));
      acc[r][1] = V::mul(V::load(row + L), V::load(x + L));
      acc[r][2] = V::mul(V::load(row + 2 * L), V::load(x + 2 * L));
      acc[r][3] = V::mul(V::load(row + 3 * L), V::load(x + 3 * L));
    }
    for (i = 4 * L; i < blocks * 4 * L; i += 4 * L) {
      const Reg x0 = V::load(x + i), x1 = V::load(x + i + L);
      const Reg x2 = V::load(x + i + 2 * L), x3 = V::load(x + i + 3 * L);
#pragma GCC unroll 4
      for (std::size_t r = 0; r < R; ++r) {
        const T* row = a + r * lda + i;
        acc[r][0] = V::fmadd(V::load(row), x0, acc[r][0]);
        acc[r][1] = V::fmadd(V::load(row + L), x1, acc[r][1]);
        acc[r][2] = V::fmadd(V::load(row + 2 * L), x2, acc[r][2]);
        acc[r][3] = V::fmadd(V::load(row + 3 * L), x3, acc[r][3]);
      }
    }
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) v[r] = V::add(V::add(V::add(acc[r][0], acc[r][1]), acc[r][2]), acc[r][3]);
    started = true;
  }
  for (; i + L <= n; i += L) {
    const Reg xv = V::load(x + i);
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r) {
      const Reg av = V::load(a + r * lda + i);
      v[r] = started ? V::fmadd(av, xv, v[r]) : V::mul(av, xv);
    }
    started = true;
  }
  T s[R];
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) s[r] = started ? halving_sum<V>(v[r]) : T(0);
  if (const std::size_t t = n - i; t > 0) {
    const typename V::Mask m = V::tail_mask(t);
    const Reg xm = V::load_masked(x + i, m);
#pragma GCC unroll 4
    for (std::size_t r = 0; r < R; ++r)
      s[r] = s[r] + halving_sum<V>(V::fmadd(V::load_masked(a + r * lda + i, m), xm, V::zero()));
  }
#pragma GCC unroll 4
  for (std::size_t r = 0; r < R; ++r) out[r] = s[r];
}

// out[r] = the dot product of row r (a + r*lda, n values) with x for r <
// rows, each the value dot_kernel gives for that row (whose aligned loads
// change no arithmetic). Four rows a group on 64-byte vectors (32
// registers); the 32-byte family has 16 registers, where four rows' sixteen
// sums would spill: two there.
template <class V>
void dot_rows_kernel(const typename V::T* a, std::size_t lda, std::size_t rows, const typename V::T* x,
                     std::size_t n, typename V::T* out) {
  constexpr std::size_t R = V::L * sizeof(typename V::T) >= 64 ? 4 : 2;
  std::size_t r = 0;
  for (; r + R <= rows; r += R) dot_rows_group<V, R>(a + r * lda, lda, x, n, out + r);
  for (; r < rows; ++r) dot_rows_group<V, 1>(a + r * lda, lda, x, n, out + r);
}

// Shared by the plain and the absolute sum: Map is applied to every loaded
// vector (identity or sign clearing). Four accumulators over blocks of 4L
// (the first block enters as 0.0 + x), combined as (acc0 + acc1) +
// (acc2 + acc3); the remaining full vectors added to the combination (or to
// zero); its halving sum; plus the halving sum of the masked tail.
template <class V, class Map>
JOSTRA_LANE typename V::T blocked_sum(const typename V::T* x, std::size_t n, Map map) {
  using T = typename V::T;
  using Reg = typename V::Reg;
  constexpr std::size_t L = V::L;
  if (n == 0) return T(0);
  Reg v = V::zero();
  std::size_t i = 0;
  if (n >= 4 * L) {
    Reg acc0 = V::add(V::zero(), map(V::load(x)));
    Reg acc1 = V::add(V::zero(), map(V::load(x + L)));
    Reg acc2 = V::add(V::zero(), map(V::load(x + 2 * L)));
    Reg acc3 = V::add(V::zero(), map(V::load(x + 3 * L)));
    for (i = 4 * L; i + 4 * L <= n; i += 4 * L) {
      acc0 = V::add(acc0, map(V::load(x + i)));
      acc1 = V::add(acc1, map(V::load(x + i + L)));
      acc2 = V::add(acc2, map(V::load(x + i + 2 * L)));
      acc3 = V::add(acc3, map(V::load(x + i + 3 * L)));
    }
    v = V::add(V::add(acc0, acc1), V::add(acc2, acc3));
  }
  for (; i + L <= n; i += L) v = V::add(v, map(V::load(x + i)));
  T s = halving_sum<V>(v);
  if (const std::size_t t = n - i; t > 0) s = s + halving_sum<V>(map(V::load_masked(x + i, V::tail_mask(t))));
  return s;
}

template <class V>
struct Identity {
  JOSTRA_LANE typename V::Reg operator()(typename V::Reg v) const { return v; }
};
template <class V>
struct ClearSign {
  JOSTRA_LANE typename V::Reg operator()(typename V::Reg v) const { return V::abs(v); }
};

template <class V>
float sum_kernel(const float* x, std::size_t n) {
  return blocked_sum<V>(x, n, Identity<V>{});
}

// ---------------------------------------------------------------- absolute-value reductions (f64)

template <class V>
double abs_sum_kernel(const double* x, std::size_t n) {
  return blocked_sum<V>(x, n, ClearSign<V>{});
}

// The largest |x[i]|, taken on the sign-cleared bit patterns as unsigned
// integers. For non-NaN values that order is the numeric one, and every NaN
// pattern lies above +inf, so a NaN anywhere makes the result a NaN (the
// one with the largest payload). Integer maxima are exact and order-free:
// both families and the portable loop give the same bits for every slice.
template <class V>
double abs_max_kernel(const double* x, std::size_t n) {
  using Bits = typename V::Bits;
  constexpr std::size_t L = V::L;
  Bits m0 = V::bits_zero(), m1 = V::bits_zero(), m2 = V::bits_zero(), m3 = V::bits_zero();
  std::size_t i = 0;
  for (; i + 4 * L <= n; i += 4 * L) {
    m0 = V::max_bits(m0, V::abs_bits(V::load(x + i)));
    m1 = V::max_bits(m1, V::abs_bits(V::load(x + i + L)));
    m2 = V::max_bits(m2, V::abs_bits(V::load(x + i + 2 * L)));
    m3 = V::max_bits(m3, V::abs_bits(V::load(x + i + 3 * L)));
  }
  for (; i + L <= n; i += L) m0 = V::max_bits(m0, V::abs_bits(V::load(x + i)));
  if (const std::size_t t = n - i; t > 0) {
    m1 = V::max_bits(m1, V::abs_bits(V::load_masked(x + i, V::tail_mask(t))));
  }
  std::uint64_t lanes[L];
  V::spill_bits(lanes, V::max_bits(V::max_bits(m0, m1), V::max_bits(m2, m3)));
  std::uint64_t largest = 0;
#pragma GCC unroll 16
  for (std::size_t l = 0; l < L; ++l) largest = lanes[l] > largest ? lanes[l] : largest;
  return __builtin_bit_cast(double, largest);
}

// The first position at the largest pattern of four lane accumulators
// (mj, atj): the largest pattern of each lane and where it first saw it.
// Only the lanes that hold the overall largest are looked at, nearly always
// one: a lane-by-lane comparison of all of them costs more than the scan
// itself on rows of a few hundred. Accumulators that took nothing hold
// pattern 0 at position 0, which wins only when everything is zero, and
// then position 0 is the answer.
template <class V>
JOSTRA_LANE std::uint64_t first_at_largest(typename V::Bits m0, typename V::Bits at0, typename V::Bits m1,
                                           typename V::Bits at1, typename V::Bits m2, typename V::Bits at2,
                                           typename V::Bits m3, typename V::Bits at3) {
  constexpr std::size_t L = V::L;
  const typename V::Bits top = V::spread_max_bits(V::max_bits(V::max_bits(m0, m1), V::max_bits(m2, m3)));
  std::uint64_t first = ~std::uint64_t{0};
  const auto earliest = [&](typename V::Bits m, typename V::Bits at) {
    unsigned hit = V::equal_bits(m, top);
    if (hit == 0) return;
    std::uint64_t where[L];
    V::spill_bits(where, at);
    for (; hit != 0; hit &= hit - 1) {
      const std::uint64_t w = where[__builtin_ctz(hit)];
      first = w < first ? w : first;
    }
  };
  earliest(m0, at0);
  earliest(m1, at1);
  earliest(m2, at2);
  earliest(m3, at3);
  return first;
}

// The index of the first |x[i]| that abs_max_kernel returns (0 for n = 0):
// the maximum first, then the first lane whose bit pattern equals it, so
// the answer is the same index on every family.
template <class V>
std::size_t abs_max_index_kernel(const double* x, std::size_t n) {
  constexpr std::size_t L = V::L;
  if (n == 0) return 0;
  if (n <= 4 * L) {
    // A short run stays in registers for both steps (unrolled: as counted
    // loops the four vectors went to the stack and back). Lanes past the
    // end read as +0.0; they can equal the maximum only when every element
    // is zero, and then element 0 comes first.
    typename V::Bits v[4];
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t at = j * L;
      v[j] = at < n ? V::abs_bits(V::load_masked(x + at, V::tail_mask(n - at < L ? n - at : L))) : V::bits_zero();
    }
    const typename V::Bits top = V::spread_max_bits(V::max_bits(V::max_bits(v[0], v[1]), V::max_bits(v[2], v[3])));
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j)
      if (const unsigned hit = V::equal_bits(v[j], top); hit != 0)
        return j * L + static_cast<std::size_t>(__builtin_ctz(hit));
    return 0;
  }
  // One pass: every lane keeps its largest pattern and where it first saw
  // it (a strictly larger one replaces it), in four accumulators so that
  // four compare-and-blend chains overlap; the first index among the lanes
  // that hold the overall largest is the answer.
  // The accumulators are named one by one: as arrays they stay on the
  // stack and every step waits on a store. The positions of the second to
  // fourth vectors are made from the first's as they are needed, not kept:
  // with sixteen registers (AVX2) four kept position vectors pushed three
  // accumulators to the stack. With the AVX2 lanes' sign-bit blends, 1024
  // values now take 0.75 of the time they took on AVX2, and 0.87 on
  // AVX-512F (best of interleaved runs on one core).
  using Bits = typename V::Bits;
  const Bits step = V::broadcast_bits(L);
  Bits m0 = V::bits_zero(), m1 = m0, m2 = m0, m3 = m0;
  Bits at0 = V::bits_zero(), at1 = at0, at2 = at0, at3 = at0;
  Bits here0 = V::lane_numbers();
  std::size_t i = 0;
  for (; i + 4 * L <= n; i += 4 * L) {
    const Bits here1 = V::add_bits(here0, step), here2 = V::add_bits(here1, step);
    const Bits here3 = V::add_bits(here2, step);
    V::keep_above(m0, at0, V::abs_bits(V::load(x + i)), here0);
    V::keep_above(m1, at1, V::abs_bits(V::load(x + i + L)), here1);
    V::keep_above(m2, at2, V::abs_bits(V::load(x + i + 2 * L)), here2);
    V::keep_above(m3, at3, V::abs_bits(V::load(x + i + 3 * L)), here3);
    here0 = V::add_bits(here3, step);
  }
  // The rest under masks, into the first accumulator, whose positions
  // continue from i: lanes past the end read as +0.0 and never replace a
  // pattern (not strictly above it).
  for (; i < n; i += L) {
    const std::size_t t = n - i < L ? n - i : L;
    V::keep_above(m0, at0, V::abs_bits(V::load_masked(x + i, V::tail_mask(t))), here0);
    here0 = V::add_bits(here0, step);
  }
  return static_cast<std::size_t>(first_at_largest<V>(m0, at0, m1, at1, m2, at2, m3, at3));
}

// The rows i < n where !(m[i] < value[i]) or col[i] is p or q, ascending,
// written to out; returns their count. Whole vectors first, the tail
// element by element. Appending a vector's rows at once in place of a
// branch per row measured 5 % faster for the whole Jacobi solve at order
// 256 and 3.5 % at 1024 (AVX-512F, interleaved in one process).
template <class V>
std::size_t displaced_rows_kernel(const double* m, const double* value, const std::uint64_t* col, std::size_t n,
                                  std::uint64_t p, std::uint64_t q, std::uint64_t* out) {
  constexpr std::size_t L = V::L;
  constexpr unsigned ALL = (1u << L) - 1u;
  const typename V::Bits pp = V::broadcast_bits(p), qq = V::broadcast_bits(q), step = V::broadcast_bits(L);
  typename V::Bits rows = V::lane_numbers();
  std::size_t count = 0, i = 0;
  // The failing rows' numbers are appended a vector at a time (at most L
  // slots written from out + count <= out + i, so within the n rows' room).
  for (; i + L <= n; i += L) {
    const typename V::Bits c = V::load_bits(col + i);
    const unsigned hit =
        (~V::less(V::load(m + i), V::load(value + i)) & ALL) | V::equal_bits(c, pp) | V::equal_bits(c, qq);
    count += V::append_lanes(out + count, hit, rows);
    rows = V::add_bits(rows, step);
  }
  for (; i < n; ++i)
    if (!(m[i] < value[i]) || col[i] == p || col[i] == q) out[count++] = i;
  return count;
}

// ---------------------------------------------------------------- AXPY family

// y[j] = fma(alpha, x[j], y[j]) for j < n: groups of four vectors, single
// vectors, a masked tail. Each element is one fused step, so the blocking
// does not show in the result.
template <class V>
JOSTRA_LANE void axpy_run(const typename V::T* x, typename V::T* y, std::size_t n, typename V::Reg alpha) {
  constexpr std::size_t L = V::L;
  std::size_t i = 0;
  for (; i + 4 * L <= n; i += 4 * L) {
    const typename V::Reg y0 = V::fmadd(alpha, V::load(x + i), V::load(y + i));
    const typename V::Reg y1 = V::fmadd(alpha, V::load(x + i + L), V::load(y + i + L));
    const typename V::Reg y2 = V::fmadd(alpha, V::load(x + i + 2 * L), V::load(y + i + 2 * L));
    const typename V::Reg y3 = V::fmadd(alpha, V::load(x + i + 3 * L), V::load(y + i + 3 * L));
    V::store(y + i, y0);
    V::store(y + i + L, y1);
    V::store(y + i + 2 * L, y2);
    V::store(y + i + 3 * L, y3);
  }
  for (; i + L <= n; i += L) V::store(y + i, V::fmadd(alpha, V::load(x + i), V::load(y + i)));
  if (const std::size_t t = n - i; t > 0) {
    const typename V::Mask m = V::tail_mask(t);
    V::store_masked(y + i, m, V::fmadd(alpha, V::load_masked(x + i, m), V::load_masked(y + i, m)));
  }
}

template <class V>
SimdError axpy_kernel(const typename V::T* x, std::size_t x_len, typename V::T* y, std::size_t y_len,
                      typename V::T alpha) {
  if (x_len != y_len) return SimdError::LengthMismatch;
  axpy_run<V>(x, y, x_len, V::broadcast(alpha));
  return SimdError::Success;
}

template <class V>
SimdError axpy_rows_kernel(const typename V::T* alphas, std::size_t alphas_len, const typename V::T* x,
                           std::size_t x_len, typename V::T* out, std::size_t out_len, std::size_t stride,
                           std::size_t rows, std::size_t cols) {
  if (rows == 0 || cols == 0) return SimdError::Success;
  std::size_t last_row_start = 0, needed = 0;
  if (__builtin_mul_overflow(rows - 1, stride, &last_row_start) ||
      __builtin_add_overflow(last_row_start, cols, &needed)) {
    return SimdError::LengthMismatch;
  }
  if (stride < cols || alphas_len < rows || x_len < cols || out_len < needed) return SimdError::LengthMismatch;
  for (std::size_t r = 0; r < rows; ++r) axpy_run<V>(x, out + r * stride, cols, V::broadcast(alphas[r]));
  return SimdError::Success;
}

// The most terms one call of the batched row update folds (the callers
// group larger batches by the same constant), and of the folding one.
constexpr std::size_t BATCH_TERMS = AXPY_ROWS_BATCH_KERNEL_TERMS;
constexpr std::size_t FOLD_TERMS = AXPY_ROWS_FOLD_KERNEL_TERMS;
// Terms folded in one pass over a row: their broadcast constants stay in
// registers next to the accumulator on both families (AVX2 has 16). A pass
// of eight streams eight rows of x at once; one row of C times a 4096 x
// 4096 f32 B on 8 threads, interleaved in one process, measured 0.86 of the
// time of passes of four (1 x 4096 x 512: 0.82, 1 x 1024 x 1024: 0.93).
// Nor does holding a thread's 512 columns of out in 32 registers across a
// call's 32 terms, one row of x after the other, do better: in a
// stand-alone copy of both loops (1 x 4096 x 4096 f32, 8 threads, the same
// prefetch, medians of interleaved rounds) 452-522 against 442-487 us.
// The batched kernel's four terms are one pass.
constexpr std::size_t PASS_TERMS = 8;
static_assert(BATCH_TERMS <= PASS_TERMS);

// Columns [j, j + lanes) of one row under the mask of `lanes` lanes: the
// head and tail of axpy_row_terms.
template <class V, std::size_t Q>
JOSTRA_LANE void axpy_row_terms_masked(const typename V::Reg* alpha, const typename V::T* x, std::size_t x_stride,
                                       typename V::T* row, std::size_t j, std::size_t lanes) {
  const typename V::Mask m = V::tail_mask(lanes);
  typename V::Reg acc = V::load_masked(row + j, m);
#pragma GCC unroll 8
  for (std::size_t q = 0; q < Q; ++q) acc = V::fmadd(alpha[q], V::load_masked(x + q * x_stride + j, m), acc);
  V::store_masked(row + j, m, acc);
}

// One row of out gets Q terms, out[j] = fma(alpha_q, x_q[j], out[j]) for q
// ascending, in one pass. Q is a constant so that the broadcast alphas stay
// in registers and the term loop unrolls: with a run-time count the alphas
// live on the stack and the pass streams x about a quarter slower. The
// columns before x's first cache-line boundary go first, under a mask, so
// that the whole vectors of x (of every row of x, where its stride is whole
// lines) are loaded from one line each, not across two. 1 x 4096 x 4096
// f32 from an array 16 bytes into a line (as NumPy allocates large ones),
// 8 threads, in a stand-alone copy of this loop, medians of interleaved
// rounds: 467-488 -> 453-472 us (with the threads' columns starting on
// lines of x, as the matrix product's streaming routes split them).
template <class V, std::size_t Q>
void axpy_row_terms(const typename V::T* alphas, std::size_t alpha_stride, const typename V::T* x,
                    std::size_t x_stride, typename V::T* row, std::size_t cols) {
  using Reg = typename V::Reg;
  constexpr std::size_t L = V::L;
  constexpr std::size_t LINE = 64 / sizeof(typename V::T);
  const std::size_t offset = reinterpret_cast<std::uintptr_t>(x) % 64;
  const std::size_t to_line = offset % sizeof(typename V::T) == 0 ? (LINE - offset / sizeof(typename V::T)) % LINE : 0;
  const std::size_t head = to_line < cols ? to_line : cols;
  const std::size_t full = head + (cols - head) / L * L;
  Reg alpha[Q];
#pragma GCC unroll 8
  for (std::size_t q = 0; q < Q; ++q) alpha[q] = V::broadcast(alphas[q * alpha_stride]);
  // A line is L lanes on AVX-512 and 2L on AVX2: the head is at most one
  // line, so it takes one or two masked vectors.
  for (std::size_t j = 0; j < head; j += L)
    axpy_row_terms_masked<V, Q>(alpha, x, x_stride, row, j, head - j < L ? head - j : L);
  for (std::size_t j = head; j < full; j += L) {
    Reg acc = V::load(row + j);
#pragma GCC unroll 8
    for (std::size_t q = 0; q < Q; ++q) acc = V::fmadd(alpha[q], V::load(x + q * x_stride + j), acc);
    V::store(row + j, acc);
  }
  if (full < cols) axpy_row_terms_masked<V, Q>(alpha, x, x_stride, row, full, cols - full);
}

// MAX_TERMS: BATCH_TERMS for the batched kernel, FOLD_TERMS for the folding one.
template <class V, std::size_t MAX_TERMS>
SimdError axpy_rows_batch_kernel(const typename V::T* alphas, std::size_t alphas_len, const typename V::T* x,
                                 std::size_t x_len, typename V::T* out, std::size_t out_len, std::size_t stride,
                                 std::size_t x_stride, std::size_t rows, std::size_t batch, std::size_t cols) {
  const unsigned char verdict =
      checks::axpy_rows_batch_extents(alphas_len, x_len, out_len, stride, x_stride, rows, batch, cols);
  if (verdict == 1) return SimdError::Success;  // nothing to do
  if (verdict != 0) return SimdError::LengthMismatch;
  // A larger batch is refused rather than cut short: the caller then folds
  // every term itself, so no term is ever dropped.
  if (batch > MAX_TERMS) return SimdError::LengthMismatch;
  for (std::size_t r = 0; r < rows; ++r) {
    typename V::T* row = out + r * stride;
    std::size_t q = 0;
    for (; q + PASS_TERMS <= batch; q += PASS_TERMS)
      axpy_row_terms<V, PASS_TERMS>(alphas + q * rows + r, rows, x + q * x_stride, x_stride, row, cols);
    const typename V::T* const a_rest = alphas + q * rows + r;
    const typename V::T* const x_rest = x + q * x_stride;
    static_assert(PASS_TERMS == 8, "one case below for each remainder");
    switch (batch - q) {
      case 1: axpy_row_terms<V, 1>(a_rest, rows, x_rest, x_stride, row, cols); break;
      case 2: axpy_row_terms<V, 2>(a_rest, rows, x_rest, x_stride, row, cols); break;
      case 3: axpy_row_terms<V, 3>(a_rest, rows, x_rest, x_stride, row, cols); break;
      case 4: axpy_row_terms<V, 4>(a_rest, rows, x_rest, x_stride, row, cols); break;
      case 5: axpy_row_terms<V, 5>(a_rest, rows, x_rest, x_stride, row, cols); break;
      case 6: axpy_row_terms<V, 6>(a_rest, rows, x_rest, x_stride, row, cols); break;
      case 7: axpy_row_terms<V, 7>(a_rest, rows, x_rest, x_stride, row, cols); break;
      default: break;
    }
  }
  return SimdError::Success;
}

// ---------------------------------------------------------------- strided matrix-vector products (f64)

// y[i] += halving_sum(acc_i) with acc_i the lane-wise fused chain over the
// row's full column vectors and its masked tail. Four rows at a time share
// each vector of x; every row gets the same sequence either way.
template <class V>
SimdError gemv_kernel(const double* a, std::size_t a_len, const double* x, std::size_t x_len, double* y,
                      std::size_t y_len, std::size_t rows, std::size_t cols, std::size_t lda) {
  using Reg = typename V::Reg;
  constexpr std::size_t L = V::L;
  if (const SimdError e = checks::gemv_dimensions(a_len, x_len, y_len, rows, cols, lda); e != SimdError::Success) {
    return e;
  }
  if (rows == 0) return SimdError::Success;
  const std::size_t full = cols - cols % L;
  const std::size_t t = cols % L;
  const typename V::Mask m = V::tail_mask(t);
  const Reg x_tail = t > 0 ? V::load_masked(x + full, m) : V::zero();
  std::size_t i = 0;
  for (; i + 4 <= rows; i += 4) {
    const double* r0 = a + i * lda;
    const double* r1 = r0 + lda;
    const double* r2 = r1 + lda;
    const double* r3 = r2 + lda;
    Reg acc0 = V::zero(), acc1 = V::zero(), acc2 = V::zero(), acc3 = V::zero();
    for (std::size_t j = 0; j < full; j += L) {
      const Reg xv = V::load(x + j);
      acc0 = V::fmadd(V::load(r0 + j), xv, acc0);
      acc1 = V::fmadd(V::load(r1 + j), xv, acc1);
      acc2 = V::fmadd(V::load(r2 + j), xv, acc2);
      acc3 = V::fmadd(V::load(r3 + j), xv, acc3);
    }
    if (t > 0) {
      acc0 = V::fmadd(V::load_masked(r0 + full, m), x_tail, acc0);
      acc1 = V::fmadd(V::load_masked(r1 + full, m), x_tail, acc1);
      acc2 = V::fmadd(V::load_masked(r2 + full, m), x_tail, acc2);
      acc3 = V::fmadd(V::load_masked(r3 + full, m), x_tail, acc3);
    }
    y[i] = halving_sum<V>(acc0) + y[i];
    y[i + 1] = halving_sum<V>(acc1) + y[i + 1];
    y[i + 2] = halving_sum<V>(acc2) + y[i + 2];
    y[i + 3] = halving_sum<V>(acc3) + y[i + 3];
  }
  for (; i < rows; ++i) {
    const double* row = a + i * lda;
    Reg acc = V::zero();
    for (std::size_t j = 0; j < full; j += L) acc = V::fmadd(V::load(row + j), V::load(x + j), acc);
    if (t > 0) acc = V::fmadd(V::load_masked(row + full, m), x_tail, acc);
    y[i] = halving_sum<V>(acc) + y[i];
  }
  return SimdError::Success;
}

// y[j] = fma(x[i], a[i*lda + j], y[j]) for i ascending: y itself is the
// accumulator, held in registers for a pass of columns across all rows.
// Passes of four vectors, then of one, then one masked pass; none changes an
// element's chain, so every family gives the same bits.
template <class V>
SimdError gemv_transpose_kernel(const double* a, std::size_t a_len, const double* x, std::size_t x_len, double* y,
                                std::size_t y_len, std::size_t rows, std::size_t cols, std::size_t lda) {
  using Reg = typename V::Reg;
  constexpr std::size_t L = V::L;
  if (const SimdError e = checks::gemv_t_dimensions(a_len, x_len, y_len, rows, cols, lda); e != SimdError::Success) {
    return e;
  }
  const std::size_t full = cols - cols % L;
  std::size_t j = 0;
  for (; j + 4 * L <= full; j += 4 * L) {
    Reg y0 = V::load(y + j), y1 = V::load(y + j + L), y2 = V::load(y + j + 2 * L), y3 = V::load(y + j + 3 * L);
    for (std::size_t i = 0; i < rows; ++i) {
      const double* row = a + i * lda + j;
      const Reg xi = V::broadcast(x[i]);
      y0 = V::fmadd(xi, V::load(row), y0);
      y1 = V::fmadd(xi, V::load(row + L), y1);
      y2 = V::fmadd(xi, V::load(row + 2 * L), y2);
      y3 = V::fmadd(xi, V::load(row + 3 * L), y3);
    }
    V::store(y + j, y0);
    V::store(y + j + L, y1);
    V::store(y + j + 2 * L, y2);
    V::store(y + j + 3 * L, y3);
  }
  for (; j < full; j += L) {
    Reg acc = V::load(y + j);
    for (std::size_t i = 0; i < rows; ++i) acc = V::fmadd(V::broadcast(x[i]), V::load(a + i * lda + j), acc);
    V::store(y + j, acc);
  }
  if (const std::size_t t = cols - full; t > 0) {
    const typename V::Mask m = V::tail_mask(t);
    Reg acc = V::load_masked(y + full, m);
    for (std::size_t i = 0; i < rows; ++i) {
      acc = V::fmadd(V::broadcast(x[i]), V::load_masked(a + i * lda + full, m), acc);
    }
    V::store_masked(y + full, m, acc);
  }
  return SimdError::Success;
}

// ---------------------------------------------------------------- plane rotations (f64)

// (x[k], y[k]) <- (c·x[k] - s·y[k], y[k]·c + x[k]·s) for k < n, each a
// separate multiply, multiply and subtract (add): the portable loop's
// rounding exactly, lane by lane, so every family gives the same bits.
// Pairs of vectors, single vectors, then a masked tail.
template <class V>
void rotate_rows_kernel(double* x, double* y, std::size_t n, double c, double s) {
  using Reg = typename V::Reg;
  constexpr std::size_t L = V::L;
  const Reg cc = V::broadcast(c), ss = V::broadcast(s);
  std::size_t k = 0;
  for (; k + 2 * L <= n; k += 2 * L) {
    const Reg x0 = V::load(x + k), y0 = V::load(y + k);
    const Reg x1 = V::load(x + k + L), y1 = V::load(y + k + L);
    V::store(x + k, V::sub(V::mul(cc, x0), V::mul(ss, y0)));
    V::store(y + k, V::add(V::mul(y0, cc), V::mul(x0, ss)));
    V::store(x + k + L, V::sub(V::mul(cc, x1), V::mul(ss, y1)));
    V::store(y + k + L, V::add(V::mul(y1, cc), V::mul(x1, ss)));
  }
  for (; k + L <= n; k += L) {
    const Reg x0 = V::load(x + k), y0 = V::load(y + k);
    V::store(x + k, V::sub(V::mul(cc, x0), V::mul(ss, y0)));
    V::store(y + k, V::add(V::mul(y0, cc), V::mul(x0, ss)));
  }
  if (const std::size_t t = n - k; t > 0) {
    const typename V::Mask m = V::tail_mask(t);
    const Reg x0 = V::load_masked(x + k, m), y0 = V::load_masked(y + k, m);
    V::store_masked(x + k, m, V::sub(V::mul(cc, x0), V::mul(ss, y0)));
    V::store_masked(y + k, m, V::add(V::mul(y0, cc), V::mul(x0, ss)));
  }
}

// rotate_rows_kernel, which also hands back where each new row first takes
// its largest magnitude: first[0] for x, first[1] for y, as
// abs_max_index_kernel would find on the rows written (0 for n = 0). The
// rows are in registers as they are written, so the search costs no second
// pass; two vectors a step, each with its own accumulators.
template <class V>
void rotate_rows_max_index_kernel(double* x, double* y, std::size_t n, double c, double s, std::uint64_t* first) {
  using Reg = typename V::Reg;
  using Bits = typename V::Bits;
  constexpr std::size_t L = V::L;
  const Reg cc = V::broadcast(c), ss = V::broadcast(s);
  const Bits step = V::broadcast_bits(L), step2 = V::broadcast_bits(2 * L);
  Bits mx0 = V::bits_zero(), mx1 = mx0, my0 = mx0, my1 = mx0;
  Bits ax0 = V::bits_zero(), ax1 = ax0, ay0 = ax0, ay1 = ax0;
  Bits here0 = V::lane_numbers(), here1 = V::add_bits(here0, step);
  std::size_t k = 0;
  for (; k + 2 * L <= n; k += 2 * L) {
    const Reg x0 = V::load(x + k), y0 = V::load(y + k);
    const Reg x1 = V::load(x + k + L), y1 = V::load(y + k + L);
    const Reg xn0 = V::sub(V::mul(cc, x0), V::mul(ss, y0)), yn0 = V::add(V::mul(y0, cc), V::mul(x0, ss));
    const Reg xn1 = V::sub(V::mul(cc, x1), V::mul(ss, y1)), yn1 = V::add(V::mul(y1, cc), V::mul(x1, ss));
    V::store(x + k, xn0);
    V::store(y + k, yn0);
    V::store(x + k + L, xn1);
    V::store(y + k + L, yn1);
    V::keep_above(mx0, ax0, V::abs_bits(xn0), here0);
    V::keep_above(my0, ay0, V::abs_bits(yn0), here0);
    V::keep_above(mx1, ax1, V::abs_bits(xn1), here1);
    V::keep_above(my1, ay1, V::abs_bits(yn1), here1);
    here0 = V::add_bits(here0, step2);
    here1 = V::add_bits(here1, step2);
  }
  // The rest under masks into the first accumulators, positions continuing
  // from k: lanes past the end rotate zeros into zeros, which never replace
  // a pattern (not strictly above it), and are not stored.
  for (; k < n; k += L) {
    const typename V::Mask m = V::tail_mask(n - k < L ? n - k : L);
    const Reg x0 = V::load_masked(x + k, m), y0 = V::load_masked(y + k, m);
    const Reg xn0 = V::sub(V::mul(cc, x0), V::mul(ss, y0)), yn0 = V::add(V::mul(y0, cc), V::mul(x0, ss));
    V::store_masked(x + k, m, xn0);
    V::store_masked(y + k, m, yn0);
    V::keep_above(mx0, ax0, V::abs_bits(xn0), here0);
    V::keep_above(my0, ay0, V::abs_bits(yn0), here0);
    here0 = V::add_bits(here0, step);
  }
  const Bits none = V::bits_zero();
  first[0] = first_at_largest<V>(mx0, ax0, mx1, ax1, none, none, none, none);
  first[1] = first_at_largest<V>(my0, ay0, my1, ay1, none, none, none, none);
}

template <class V>
void rotate_pairs_kernel(double* base, std::size_t stride, std::size_t width, const PlaneRotation* r,
                         std::size_t count) {
  for (std::size_t k = 0; k < count; ++k)
    rotate_rows_kernel<V>(base + r[k].p * stride, base + r[k].q * stride, width, r[k].c, r[k].s);
}

// A chain of plane rotations: rotation k (k < count) turns rows k and k+1
// of the rows first, first + stride, ... into (c_k x - s_k y, y c_k + x s_k),
// rotations in order, each product and the difference (sum) rounded on its
// own. Row k+1's new value is the next rotation's x, so it is carried in
// registers instead of stored and reloaded: one load and one store per row
// and column block. Four blocks of columns go down the chain together so
// their dependent steps overlap.
template <class V>
void rotate_chain_kernel(double* first, std::ptrdiff_t stride, std::size_t width, const double* c, const double* s,
                         std::size_t count) {
  using Reg = typename V::Reg;
  constexpr std::size_t L = V::L;
  if (count == 0) return;
  std::size_t j = 0;
  for (; j + 4 * L <= width; j += 4 * L) {
    double* row = first + j;
    Reg x0 = V::load(row), x1 = V::load(row + L), x2 = V::load(row + 2 * L), x3 = V::load(row + 3 * L);
    for (std::size_t k = 0; k < count; ++k) {
      double* next = row + stride;
      const Reg cc = V::broadcast(c[k]), ss = V::broadcast(s[k]);
      const Reg y0 = V::load(next), y1 = V::load(next + L), y2 = V::load(next + 2 * L), y3 = V::load(next + 3 * L);
      V::store(row, V::sub(V::mul(cc, x0), V::mul(ss, y0)));
      V::store(row + L, V::sub(V::mul(cc, x1), V::mul(ss, y1)));
      V::store(row + 2 * L, V::sub(V::mul(cc, x2), V::mul(ss, y2)));
      V::store(row + 3 * L, V::sub(V::mul(cc, x3), V::mul(ss, y3)));
      x0 = V::add(V::mul(y0, cc), V::mul(x0, ss));
      x1 = V::add(V::mul(y1, cc), V::mul(x1, ss));
      x2 = V::add(V::mul(y2, cc), V::mul(x2, ss));
      x3 = V::add(V::mul(y3, cc), V::mul(x3, ss));
      row = next;
    }
    V::store(row, x0);
    V::store(row + L, x1);
    V::store(row + 2 * L, x2);
    V::store(row + 3 * L, x3);
  }
  for (; j < width; j += L) {
    const std::size_t t = width - j < L ? width - j : L;
    const typename V::Mask m = V::tail_mask(t);
    double* row = first + j;
    Reg x = V::load_masked(row, m);
    for (std::size_t k = 0; k < count; ++k) {
      double* next = row + stride;
      const Reg cc = V::broadcast(c[k]), ss = V::broadcast(s[k]);
      const Reg y = V::load_masked(next, m);
      V::store_masked(row, m, V::sub(V::mul(cc, x), V::mul(ss, y)));
      x = V::add(V::mul(y, cc), V::mul(x, ss));
      row = next;
    }
    V::store_masked(row, m, x);
  }
}

// Rows r0, r1 (and r2 when rows = 3) of n columns take the reflector
// I - tau v vᵀ column by column: w = ((0 + v0·a0) + v1·a1) + v2·a2 (the last
// term only for three rows), w = w·tau, ai = ai - vi·w, each product and sum
// rounded on its own: the portable loop's rounding lane by lane, so every
// family gives the same bits. Full vectors, then a masked tail.
template <class V>
void reflect_rows_kernel(double* m, std::size_t stride, std::size_t rows, std::size_t n, double v0, double v1,
                         double v2, double tau) {
  using Reg = typename V::Reg;
  constexpr std::size_t L = V::L;
  const Reg c0 = V::broadcast(v0), c1 = V::broadcast(v1), c2 = V::broadcast(v2), t = V::broadcast(tau);
  const Reg zero = V::zero();
  double* r0 = m;
  double* r1 = m + stride;
  double* r2 = r1 + stride;
  std::size_t j = 0;
  if (rows == 3) {
    for (; j + L <= n; j += L) {
      const Reg a0 = V::load(r0 + j), a1 = V::load(r1 + j), a2 = V::load(r2 + j);
      Reg w = V::add(V::add(V::add(zero, V::mul(c0, a0)), V::mul(c1, a1)), V::mul(c2, a2));
      w = V::mul(w, t);
      V::store(r0 + j, V::sub(a0, V::mul(c0, w)));
      V::store(r1 + j, V::sub(a1, V::mul(c1, w)));
      V::store(r2 + j, V::sub(a2, V::mul(c2, w)));
    }
    if (const std::size_t tail = n - j; tail > 0) {
      const typename V::Mask mk = V::tail_mask(tail);
      const Reg a0 = V::load_masked(r0 + j, mk), a1 = V::load_masked(r1 + j, mk), a2 = V::load_masked(r2 + j, mk);
      Reg w = V::add(V::add(V::add(zero, V::mul(c0, a0)), V::mul(c1, a1)), V::mul(c2, a2));
      w = V::mul(w, t);
      V::store_masked(r0 + j, mk, V::sub(a0, V::mul(c0, w)));
      V::store_masked(r1 + j, mk, V::sub(a1, V::mul(c1, w)));
      V::store_masked(r2 + j, mk, V::sub(a2, V::mul(c2, w)));
    }
    return;
  }
  for (; j + L <= n; j += L) {
    const Reg a0 = V::load(r0 + j), a1 = V::load(r1 + j);
    Reg w = V::add(V::add(zero, V::mul(c0, a0)), V::mul(c1, a1));
    w = V::mul(w, t);
    V::store(r0 + j, V::sub(a0, V::mul(c0, w)));
    V::store(r1 + j, V::sub(a1, V::mul(c1, w)));
  }
  if (const std::size_t tail = n - j; tail > 0) {
    const typename V::Mask mk = V::tail_mask(tail);
    const Reg a0 = V::load_masked(r0 + j, mk), a1 = V::load_masked(r1 + j, mk);
    Reg w = V::add(V::add(zero, V::mul(c0, a0)), V::mul(c1, a1));
    w = V::mul(w, t);
    V::store_masked(r0 + j, mk, V::sub(a0, V::mul(c0, w)));
    V::store_masked(r1 + j, mk, V::sub(a1, V::mul(c1, w)));
  }
}

// acc[c] = acc[c] + a[i*stride + c]·a[i*stride + c] for i = 0 .. rows-1 in
// order, for every c < cols: a product and a sum rounded on their own, the
// portable loop's rounding, so every family gives the same bits. Four
// vectors of columns stay in registers down all the rows.
template <class V>
void add_column_squares_kernel(const double* a, std::size_t rows, std::size_t cols, std::size_t stride,
                               double* acc) {
  using Reg = typename V::Reg;
  constexpr std::size_t L = V::L;
  std::size_t c = 0;
  for (; c + 4 * L <= cols; c += 4 * L) {
    Reg s0 = V::load(acc + c), s1 = V::load(acc + c + L), s2 = V::load(acc + c + 2 * L), s3 = V::load(acc + c + 3 * L);
    for (std::size_t i = 0; i < rows; ++i) {
      const double* r = a + i * stride + c;
      const Reg x0 = V::load(r), x1 = V::load(r + L), x2 = V::load(r + 2 * L), x3 = V::load(r + 3 * L);
      s0 = V::add(s0, V::mul(x0, x0));
      s1 = V::add(s1, V::mul(x1, x1));
      s2 = V::add(s2, V::mul(x2, x2));
      s3 = V::add(s3, V::mul(x3, x3));
    }
    V::store(acc + c, s0);
    V::store(acc + c + L, s1);
    V::store(acc + c + 2 * L, s2);
    V::store(acc + c + 3 * L, s3);
  }
  for (; c < cols; c += L) {
    const std::size_t t = cols - c < L ? cols - c : L;
    const typename V::Mask m = V::tail_mask(t);
    Reg s0 = V::load_masked(acc + c, m);
    for (std::size_t i = 0; i < rows; ++i) {
      const Reg x0 = V::load_masked(a + i * stride + c, m);
      s0 = V::add(s0, V::mul(x0, x0));
    }
    V::store_masked(acc + c, m, s0);
  }
}

// dst[c * ldd + r] = src[r * lds + c] for r < rows, c < cols, or with SCALED
// src[r * lds + c] * scale[c], one rounded product: the portable copy's
// values. Blocks of L x L go through registers, a column block at a time
// down all the rows, so that each of its L destination rows is written in
// one run; partial blocks load and store under masks and read or write
// nothing outside the rectangles. Against the baseline 2 x 2 pairs (one
// core, AVX-512, both orders of the loops tried): 1.6-1.9x faster where
// both row strides are 2 or 8 KiB (256 x 32 panels, whole 256 x 256 and
// 1024 x 1024 copies), within 10 % either way at odd strides; the row
// blocks outside took 1.5x the time at power-of-two strides.
template <class V, bool SCALED>
void transpose_kernel(const double* src, std::size_t lds, std::size_t rows, std::size_t cols, double* dst,
                      std::size_t ldd, const double* scale) {
  using Reg = typename V::Reg;
  using Mask = typename V::Mask;
  constexpr std::size_t L = V::L;
  for (std::size_t c0 = 0; c0 < cols; c0 += L) {
    const std::size_t cw = cols - c0 < L ? cols - c0 : L;
    const Mask cm = V::tail_mask(cw);
    Reg d = V::zero();
    if constexpr (SCALED) d = cw == L ? V::load(scale + c0) : V::load_masked(scale + c0, cm);
    for (std::size_t r0 = 0; r0 < rows; r0 += L) {
      const std::size_t rw = rows - r0 < L ? rows - r0 : L;
      Reg t[L];
      const double* s = src + r0 * lds + c0;
      if (rw == L && cw == L) {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < L; ++i) t[i] = V::load(s + i * lds);
      } else {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < L; ++i) t[i] = i < rw ? V::load_masked(s + i * lds, cm) : V::zero();
      }
      if constexpr (SCALED) {
#pragma GCC unroll 8
        for (std::size_t i = 0; i < L; ++i) t[i] = V::mul(t[i], d);
      }
      V::transpose_square(t);
      double* o = dst + c0 * ldd + r0;
      if (rw == L && cw == L) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < L; ++j) V::store(o + j * ldd, t[j]);
      } else if (rw == L) {
#pragma GCC unroll 8
        for (std::size_t j = 0; j < L; ++j)
          if (j < cw) V::store(o + j * ldd, t[j]);
      } else {
        const Mask rm = V::tail_mask(rw);
#pragma GCC unroll 8
        for (std::size_t j = 0; j < L; ++j)
          if (j < cw) V::store_masked(o + j * ldd, rm, t[j]);
      }
    }
  }
}

// y[j] = fma(alpha, x[j], y[j]) for j < n, the AXPY's one fused step per
// element, returning the largest |y[j]| written (+0.0 for n = 0), taken on
// sign-cleared bit patterns as abs_max does: exact and order-free, so the
// row update and the maximum are the same bits on every family.
template <class V>
double axpy_amax_kernel(const double* x, double* y, std::size_t n, double alpha) {
  using Reg = typename V::Reg;
  using Bits = typename V::Bits;
  constexpr std::size_t L = V::L;
  const Reg a = V::broadcast(alpha);
  Bits m0 = V::bits_zero(), m1 = V::bits_zero();
  std::size_t i = 0;
  // The entries up to y's first vector boundary under a mask, so that the
  // loop's loads and stores of y (read, modified and written back: the
  // stream that pays most for a line crossing) start on one. Each entry's
  // update and the maximum do not depend on the lanes they run in.
  if (const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(y) % (L * sizeof(double));
      at != 0 && at % sizeof(double) == 0 && n >= 2 * L) {
    const std::size_t head = L - at / sizeof(double);
    const typename V::Mask m = V::tail_mask(head);
    const Reg y0 = V::fmadd(a, V::load_masked(x, m), V::load_masked(y, m));
    V::store_masked(y, m, y0);
    m1 = V::abs_bits(y0);
    i = head;
  }
  for (; i + 2 * L <= n; i += 2 * L) {
    const Reg y0 = V::fmadd(a, V::load(x + i), V::load(y + i));
    const Reg y1 = V::fmadd(a, V::load(x + i + L), V::load(y + i + L));
    V::store(y + i, y0);
    V::store(y + i + L, y1);
    m0 = V::max_bits(m0, V::abs_bits(y0));
    m1 = V::max_bits(m1, V::abs_bits(y1));
  }
  for (; i + L <= n; i += L) {
    const Reg y0 = V::fmadd(a, V::load(x + i), V::load(y + i));
    V::store(y + i, y0);
    m0 = V::max_bits(m0, V::abs_bits(y0));
  }
  if (const std::size_t t = n - i; t > 0) {
    const typename V::Mask m = V::tail_mask(t);
    // Masked-off lanes load as +0.0 and add nothing to the maximum.
    const Reg y0 = V::fmadd(a, V::load_masked(x + i, m), V::load_masked(y + i, m));
    V::store_masked(y + i, m, y0);
    m1 = V::max_bits(m1, V::abs_bits(y0));
  }
  std::uint64_t lanes[L];
  V::spill_bits(lanes, V::max_bits(m0, m1));
  std::uint64_t largest = 0;
#pragma GCC unroll 16
  for (std::size_t l = 0; l < L; ++l) largest = lanes[l] > largest ? lanes[l] : largest;
  return __builtin_bit_cast(double, largest);
}

// The rows of one elimination step (see eliminate_rows_amax_f64 in the
// kernel table): the multiplier of each row in plain scalar arithmetic, its
// update by the AXPY above. One call for a block of rows instead of one per
// row: at order 256 a step's rows average 85 entries, and the call through
// the table per row was a visible share of the step.
template <class V>
void eliminate_rows_kernel(const double* x, double* first, std::size_t stride, std::size_t count, std::size_t len,
                           std::size_t swap, double d, double* amax) {
  for (std::size_t r = 0; r < count; ++r) {
    double* row = first + r * stride;
    if (swap != 0) {
      const double t = row[0];
      row[0] = row[swap];
      row[swap] = t;
    }
    const double l = row[0] / d;
    row[0] = l;
    amax[r] = axpy_amax_kernel<V>(x, row + 1, len, 0.0 - l);
  }
}

}  // namespace
}  // namespace jostra::simd::dispatch
