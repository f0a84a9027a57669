// Portable and redo loops of the `Scalar` contract (see fallback.hpp).
//
// Every fused multiply-add here is an explicit std::fma and every other
// product and sum is rounded on its own; the build forbids the compiler from
// contracting them. Elementwise and axpy results depend only on each
// element's own operands, so their loops are plain index loops; only the
// dot product's accumulation scheme shapes its result.
#include "sorn_ops/domain/scalar/fallback.hpp"

#include <cmath>
#include <cstdint>

#include "jostra/simd/checks.hpp"
#include "jostra/simd/tiling/gemm.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "sorn_ops/domain/scalar/lanes.hpp"
#include "sorn_ops/domain/scalar/ordered.hpp"

namespace sorn_ops::domain::scalar::fallback {
namespace {

// Computes elementwise operations, dot products, axpy updates and matrix products in portable
// loops. Elementwise calls switch once on the operation, then run a loop built for it that takes
// eight elements at a time and finishes one by one. The portable dot and axpy loops use fused
// multiply-adds, while their plain forms round product and sum separately, so the two can differ
// in the last bits. The redo forms send each row back through Scalar<T>::axpy_slice. Row updates
// whose extents do not fit return without touching the output, whereas the portable elementwise,
// dot and plain matrix loops report a length error.
template <class V>
V apply(BinaryOp op, V a, V b) {
  switch (op) {
    case BinaryOp::Add: return add_a_first(a, b);
    case BinaryOp::Sub: return a - b;
    case BinaryOp::Mul: return mul_a_first(a, b);
    case BinaryOp::Div: return a / b;
  }
  return a;  // unreachable: every operation is handled above
}

using lanes::load;
using lanes::store;

// True when writing out[i] can change a later a[j] or b[j] (j > i): the
// output starts strictly inside an input. An output equal to an input, or
// disjoint from both, leaves every element's operands as they were.
bool output_feeds_later_reads(std::span<const float> in, std::span<float> out) {
  // Addresses are compared as integers because ordering pointers into different arrays is
  // unspecified. For 16 floats at address 1000, an output at 1004 gives true, while 1000 (same
  // start) and 1064 (just past the end) give false.
  const auto o = reinterpret_cast<std::uintptr_t>(out.data());
  const auto i = reinterpret_cast<std::uintptr_t>(in.data());
  return o > i && o < i + in.size() * sizeof(float);
}

template <BinaryOp Op>
void elementwise_loop(std::span<const float> a, std::span<const float> b, std::span<float> out) {
  // One instantiation per operation keeps the switch out of the loop. Each
  // element is one IEEE operation on its own operands, so computing eight at
  // a time in two four-lane vectors gives the same bits. A block reads all
  // its operands before it stores, which is only sound when no store feeds a
  // later read; otherwise every element goes through the plain loop.
  const std::size_t n = a.size();
  const float* pa = a.data();
  const float* pb = b.data();
  float* po = out.data();
  std::size_t i = 0;
  if (!output_feeds_later_reads(a, out) && !output_feeds_later_reads(b, out)) {
    // With n = 19 the blocks start at 0 and 8, and elements 16 to 18 are left for the loop below.
    for (; i + 8 <= n; i += 8) {
      const F32x4 x0 = load(pa + i), x1 = load(pa + i + 4);
      const F32x4 y0 = load(pb + i), y1 = load(pb + i + 4);
      store(po + i, apply(Op, x0, y0));
      store(po + i + 4, apply(Op, x1, y1));
    }
  }
  // Also handles the whole range when the block loop was skipped. With out = a + 1, each result is
  // stored before the next element reads it, so going strictly one at a time is what keeps the
  // result right.
  for (; i < n; ++i) po[i] = apply(Op, pa[i], pb[i]);
}

// Takes the element count from a and checks nothing, so b and out must hold at least as many
// elements.
void elementwise(BinaryOp op, std::span<const float> a, std::span<const float> b, std::span<float> out) {
  switch (op) {
    case BinaryOp::Add: return elementwise_loop<BinaryOp::Add>(a, b, out);
    case BinaryOp::Sub: return elementwise_loop<BinaryOp::Sub>(a, b, out);
    case BinaryOp::Mul: return elementwise_loop<BinaryOp::Mul>(a, b, out);
    case BinaryOp::Div: return elementwise_loop<BinaryOp::Div>(a, b, out);
  }
}

// Lanes of the dot product's accumulators: one 128-bit vector's worth.
template <class T>
constexpr std::size_t LANES = 16 / sizeof(T);

// Lanes added left to right: S[0] + S[1] (f64), ((S[0] + S[1]) + S[2]) + S[3] (f32).
template <class T>
T add_lanes(const T (&s)[LANES<T>]) {
  // Starts from the first lane and not from zero, because +0.0 + -0.0 is +0.0 and would lose the
  // sign of an all -0.0 sum. The order is fixed since floating-point addition is not associative.
  T sum = s[0];
  for (std::size_t l = 1; l < LANES<T>; ++l) sum = sum + s[l];
  return sum;
}

}  // namespace

// ---------------------------------------------------------------- elementwise

SimdError elementwise_portable(BinaryOp op, std::span<const float> a, std::span<const float> b,
                               std::span<float> out) {
  const std::size_t n = a.size();
  // Both length checks come before the loop, so a returned error means out was not written.
  if (jostra::simd::check_lengths_equal(n, b.size()) != SimdError::Success) return SimdError::LengthMismatch;
  if (const SimdError e = jostra::simd::check_output_length(n, out.size()); e != SimdError::Success) return e;
  elementwise(op, a, b, out);
  return SimdError::Success;
}

// Unlike elementwise_portable this has no length checks and no error to return; the caller must
// have matched the lengths already.
void elementwise_plain(BinaryOp op, std::span<const float> a, std::span<const float> b, std::span<float> out) {
  elementwise(op, a, b, out);
}

// Combines a row of a with one value of b. The value is passed by copy, so stores to out cannot
// change it midway through the row.
template <BinaryOp Op>
void scalar_line(const float* a, float s, float* out, std::size_t n) {
  const F32x4 bs = lanes::splat(s);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const F32x4 x0 = load(a + i), x1 = load(a + i + 4);
    store(out + i, apply(Op, x0, bs));
    store(out + i + 4, apply(Op, x1, bs));
  }
  for (; i < n; ++i) out[i] = apply(Op, a[i], s);
}

// Walks the rows by advancing each pointer by its own stride, counted in elements. A b_stride of 0
// therefore reuses the same b row for every output row.
template <BinaryOp Op>
void rows_loop(const float* a, const float* b, float* out, const ElementwiseRows& e) {
  for (std::size_t r = 0; r < e.rows; ++r, a += e.a_stride, b += e.b_stride, out += e.out_stride) {
    // A step of 1 means b supplies a full row. For other steps a single b value serves the whole
    // row: with b_stride = 1 and three rows, the rows use b[0], b[1] and b[2].
    if (e.b_step == 1) {
      elementwise_loop<Op>({a, e.cols}, {b, e.cols}, {out, e.cols});
    } else {
      scalar_line<Op>(a, *b, out, e.cols);
    }
  }
}

// Raw pointers carry no lengths, so the extents must be checked before this call, as
// ScalarImpl::binary_rows does.
void elementwise_rows(BinaryOp op, const float* a, const float* b, float* out, const ElementwiseRows& lines) {
  switch (op) {
    case BinaryOp::Add: return rows_loop<BinaryOp::Add>(a, b, out, lines);
    case BinaryOp::Sub: return rows_loop<BinaryOp::Sub>(a, b, out, lines);
    case BinaryOp::Mul: return rows_loop<BinaryOp::Mul>(a, b, out, lines);
    case BinaryOp::Div: return rows_loop<BinaryOp::Div>(a, b, out, lines);
  }
}

// ---------------------------------------------------------------- dot

template <ScalarElement T>
std::expected<T, SimdError> dot_portable(std::span<const T> a, std::span<const T> b) {
  if (jostra::simd::check_lengths_equal(a.size(), b.size()) != SimdError::Success) {
    return std::unexpected(SimdError::LengthMismatch);
  }
  // For f32, L is 4 and BLOCK is 16, so n = 39 splits into 2 blocks, 1 group of four and a tail of
  // 3. For f64 they are 2 and 8.
  constexpr std::size_t L = LANES<T>;
  constexpr std::size_t BLOCK = 4 * L;
  const std::size_t n = a.size();
  const std::size_t blocks = n / BLOCK;
  const std::size_t groups = (n % BLOCK) / L;
  const std::size_t tail = n % L;

  T s[L] = {};
  // Records whether s holds products yet. The first products must be stored as they are: fusing
  // them onto the initial +0.0 would turn a -0.0 product into +0.0.
  bool have_s = false;
  std::size_t i = 0;
  if (blocks >= 1) {
    // Four independent accumulators; the first block seeds them with
    // separately rounded products, later blocks fold in with fma.
    T v[4][L];
    for (std::size_t j = 0; j < 4; ++j)
      for (std::size_t l = 0; l < L; ++l) v[j][l] = a[j * L + l] * b[j * L + l];
    // Starts at the second block because the first one seeded v. Whether or not it runs, i ends at
    // blocks * BLOCK, where the groups continue.
    for (i = BLOCK; i < blocks * BLOCK; i += BLOCK)
      for (std::size_t j = 0; j < 4; ++j)
        for (std::size_t l = 0; l < L; ++l) v[j][l] = std::fma(a[i + j * L + l], b[i + j * L + l], v[j][l]);
    // Folds the four accumulators lane by lane, from first to last. Changing this grouping can
    // change the rounded result.
    for (std::size_t l = 0; l < L; ++l) s[l] = ((v[0][l] + v[1][l]) + v[2][l]) + v[3][l];
    have_s = true;
  }
  // Whole groups left after the blocks go into the same lanes. When n is below BLOCK there is
  // nothing to fuse onto, so the first group seeds s.
  for (std::size_t g = 0; g < groups; ++g, i += L) {
    for (std::size_t l = 0; l < L; ++l) s[l] = have_s ? std::fma(a[i + l], b[i + l], s[l]) : a[i + l] * b[i + l];
    have_s = true;
  }
  // Empty input ends here with +0.0. An input shorter than one group also starts from zero and
  // gets its value from the tail.
  T sum = have_s ? add_lanes<T>(s) : T(0);
  if (tail > 0) {
    // The tail vector is zero-padded; its products are fused onto +0.0.
    T t[L] = {};
    // For f32 and n = 39, p is 36: lanes 0 to 2 take elements 36 to 38, and lane 3 stays zero but
    // is still added.
    const std::size_t p = n - tail;
    for (std::size_t l = 0; l < tail; ++l) t[l] = std::fma(a[p + l], b[p + l], T(0));
    sum = sum + add_lanes<T>(t);
  }
  return sum;
}

// One accumulator in index order, with product and sum rounded separately. The length comes from
// a, so b must be at least as long.
template <ScalarElement T>
T dot_plain(std::span<const T> a, std::span<const T> b) {
  T s = T(0);
  for (std::size_t i = 0; i < a.size(); ++i) s = s + a[i] * b[i];
  return s;
}

// ---------------------------------------------------------------- axpy

template <ScalarElement T>
void axpy_portable(std::span<const T> x, std::span<T> out, T alpha) {
  // Product and sum are rounded once, together. The length comes from x, so out must be at least
  // as long.
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = std::fma(x[i], alpha, out[i]);
}

// Same update as axpy_portable, but the product is rounded before it is added.
template <ScalarElement T>
void axpy_plain(std::span<const T> x, std::span<T> out, T alpha) {
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = x[i] * alpha + out[i];
}

// ---------------------------------------------------------------- row updates

bool axpy_rows_extents_fit(std::size_t alphas_len, std::size_t x_len, std::size_t out_len, std::size_t stride,
                           std::size_t rows, std::size_t cols) noexcept {
  // False covers both nothing to do and extents that do not fit; callers return in either case.
  // Rejecting zero rows here also keeps rows - 1 below from wrapping.
  if (rows == 0 || cols == 0) return false;
  std::size_t last_row_start = 0, needed = 0;
  // The last row needs only cols elements, not a full stride: 3 rows, stride 5 and cols 4 need 2 *
  // 5 + 4 = 14. Overflow is refused because a wrapped, small total would pass the length test.
  if (__builtin_mul_overflow(rows - 1, stride, &last_row_start) ||
      __builtin_add_overflow(last_row_start, cols, &needed)) {
    return false;
  }
  // A stride of at least cols keeps rows from overlapping. Longer slices than needed are accepted.
  return stride >= cols && alphas_len >= rows && x_len >= cols && out_len >= needed;
}

template <ScalarElement T>
void axpy_rows_portable(std::span<const T> alphas, std::span<const T> x, std::span<T> out, std::size_t stride,
                        std::size_t rows, std::size_t cols) {
  if (!axpy_rows_extents_fit(alphas.size(), x.size(), out.size(), stride, rows, cols)) return;
  for (std::size_t r = 0; r < rows; ++r) {
    T* row = out.data() + r * stride;
    const T alpha = alphas[r];
    for (std::size_t j = 0; j < cols; ++j) row[j] = std::fma(x[j], alpha, row[j]);
  }
}

template <ScalarElement T>
void axpy_rows_redo(std::span<const T> alphas, std::span<const T> x, std::span<T> out, std::size_t stride,
                    std::size_t rows, std::size_t cols) {
  if (!axpy_rows_extents_fit(alphas.size(), x.size(), out.size(), stride, rows, cols)) return;
  for (std::size_t r = 0; r < rows; ++r) {
    // Both slices are cut to exactly cols elements, because x may be longer than a row and
    // axpy_slice requires equal lengths.
    Scalar<T>::axpy_slice(x.first(cols), out.subspan(r * stride, cols), alphas[r]);
  }
}

template <ScalarElement T>
void axpy_rows_batch_portable(std::span<const T> alphas, std::span<const T> x, std::span<T> out,
                              std::size_t stride, std::size_t x_stride, std::size_t rows, std::size_t batch,
                              std::size_t cols) {
  const jostra::simd::AxpyRowsBatchExtents verdict = jostra::simd::check_axpy_rows_batch_extents(
      alphas.size(), x.size(), out.size(), stride, x_stride, rows, batch, cols);
  // Empty and invalid extents both leave out untouched, and neither is reported to the caller.
  if (verdict.empty || verdict.invalid) return;
  for (std::size_t r = 0; r < rows; ++r) {
    T* row = out.data() + r * stride;
    for (std::size_t j = 0; j < cols; ++j) {
      // Each element is read once, receives every term in order, and is
      // stored once.
      T acc = row[j];
      // Coefficients are stored term by term: with rows = 3, term 1 of row 2 uses alphas[5]. Each
      // term's x row starts x_stride elements after the previous one.
      for (std::size_t q = 0; q < batch; ++q) acc = std::fma(x[q * x_stride + j], alphas[q * rows + r], acc);
      row[j] = acc;
    }
  }
}

template <ScalarElement T>
void axpy_rows_batch_redo(std::span<const T> alphas, std::span<const T> x, std::span<T> out, std::size_t stride,
                          std::size_t x_stride, std::size_t rows, std::size_t batch, std::size_t cols,
                          std::size_t q_begin) {
  const jostra::simd::AxpyRowsBatchExtents verdict = jostra::simd::check_axpy_rows_batch_extents(
      alphas.size(), x.size(), out.size(), stride, x_stride, rows, batch, cols);
  if (verdict.empty || verdict.invalid) return;
  // Terms before q_begin are skipped, so they must already be in out, or they would be missing
  // from the result. With the terms in the outer loop, each element still receives them in
  // ascending order. A q_begin of batch or more writes nothing.
  for (std::size_t q = q_begin; q < batch; ++q)
    for (std::size_t r = 0; r < rows; ++r) {
      // The index q * rows + r counts from the start of the whole batch, not from q_begin.
      Scalar<T>::axpy_slice(x.subspan(q * x_stride, cols), out.subspan(r * stride, cols), alphas[q * rows + r]);
    }
}

// ---------------------------------------------------------------- tiled_gemm

template <ScalarElement T>
SimdError tiled_gemm_portable(std::span<const T> a, std::span<const T> b, std::span<T> c, std::size_t m,
                              std::size_t n, std::size_t k) {
  return jostra::simd::tiling::tiled_gemm_portable(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), m,
                                                   n, k);
}

template <ScalarElement T>
SimdError tiled_gemm_plain(std::span<const T> a, std::span<const T> b, std::span<T> c, std::size_t m,
                           std::size_t n, std::size_t k) {
  // Every failed check is reported as LengthMismatch, whatever code the check gave, and before c
  // is written.
  if (jostra::simd::check_tiled_gemm_dimensions(a.size(), b.size(), c.size(), m, n, k) != SimdError::Success) {
    return SimdError::LengthMismatch;
  }
  // With k = 0 there are no terms to add, so the condition on k ends the loop at once and c is
  // neither read nor written.
  for (std::size_t i = 0; i < m && k > 0; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      // Starting from the current value makes this an update that adds the product to c. With m =
      // 2, n = 2 and k = 3, c[2] gains a[3] * b[0], a[4] * b[2] and a[5] * b[4], in that order.
      T acc = c[i * n + j];
      for (std::size_t p = 0; p < k; ++p) acc = std::fma(a[i * k + p], b[p * n + j], acc);
      c[i * n + j] = acc;
    }
  return SimdError::Success;
}

// ---------------------------------------------------------------- instantiations

#define SORN_OPS_FALLBACK_INSTANTIATE(T)                                                                         \
  template std::expected<T, SimdError> dot_portable<T>(std::span<const T>, std::span<const T>);                 \
  template T dot_plain<T>(std::span<const T>, std::span<const T>);                                              \
  template void axpy_portable<T>(std::span<const T>, std::span<T>, T);                                          \
  template void axpy_plain<T>(std::span<const T>, std::span<T>, T);                                             \
  template void axpy_rows_portable<T>(std::span<const T>, std::span<const T>, std::span<T>, std::size_t,        \
                                      std::size_t, std::size_t);                                                \
  template void axpy_rows_redo<T>(std::span<const T>, std::span<const T>, std::span<T>, std::size_t,            \
                                  std::size_t, std::size_t);                                                    \
  template void axpy_rows_batch_portable<T>(std::span<const T>, std::span<const T>, std::span<T>, std::size_t,  \
                                            std::size_t, std::size_t, std::size_t, std::size_t);                \
  template void axpy_rows_batch_redo<T>(std::span<const T>, std::span<const T>, std::span<T>, std::size_t,      \
                                        std::size_t, std::size_t, std::size_t, std::size_t, std::size_t);       \
  template SimdError tiled_gemm_portable<T>(std::span<const T>, std::span<const T>, std::span<T>, std::size_t,  \
                                            std::size_t, std::size_t);                                          \
  template SimdError tiled_gemm_plain<T>(std::span<const T>, std::span<const T>, std::span<T>, std::size_t,     \
                                         std::size_t, std::size_t);
// These two lines emit the templates for the supported element types; a new template defined here
// must be added to the macro before other translation units can link to it.
SORN_OPS_FALLBACK_INSTANTIATE(float)
SORN_OPS_FALLBACK_INSTANTIATE(double)
#undef SORN_OPS_FALLBACK_INSTANTIATE

}  // namespace sorn_ops::domain::scalar::fallback
