// The `Scalar` implementations for f32 and f64: checks, kernel selection,
// portable loops and redo paths.
//
// Selection is one relaxed load of the processor feature cache per call.
// Kernel calls sit in generic lambdas that are only instantiated for the
// kernel families this build contains (jostra::simd::KERNELS_BUILT), so a
// family without compiled kernels costs nothing and references nothing.
// What follows the selection (portable loop, or kernel and redo on its error
// code) is fallback::run_*, shared with the tests that drive it with
// stand-in kernels.
#include "sorn_ops/domain/scalar/impls.hpp"

#include <expected>
#include <string>

#include "jostra/simd/checks.hpp"
#include "jostra/simd/dispatch.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/domain/scalar/fallback.hpp"

namespace sorn_ops::domain::scalar {
namespace {

namespace simd = jostra::simd;
using simd::BinaryOp;
using simd::SimdError;

struct Avx512fFamily {};
struct Avx2FmaFamily {};

// Calls `call(family)` for the kernel family `isa` names. Only families this
// build contains are instantiated; `isa` comes from active_isa(), which never
// names another, so the final answer (an error code, which sends the caller
// to its redo loop) is a safety net and not a path.
template <class R, class F>
R call_kernel(simd::Isa isa, F&& call, R if_none) {
  if constexpr (simd::KERNELS_BUILT.avx512f) {
    if (isa == simd::Isa::Avx512f) return call(Avx512fFamily{});
  }
  if constexpr (simd::KERNELS_BUILT.avx2_fma) {
    if (isa == simd::Isa::Avx2Fma) return call(Avx2FmaFamily{});
  }
  return if_none;
}

// Groups of zero terms would never advance through a batch.
static_assert(simd::AXPY_ROWS_BATCH_KERNEL_TERMS >= 1);

template <class Family>
constexpr bool IS_AVX512F = std::is_same_v<Family, Avx512fFamily>;

// An equality precondition on slice lengths: the report carries the text and
// both lengths, the one named first in the text on the left.
[[noreturn]] void lengths_differ(const char* text, std::size_t left, std::size_t right) {
  sorn_base::fatal(std::string(text) + " (left: " + std::to_string(left) + ", right: " + std::to_string(right) +
                   ")");
}

struct ElementwiseTexts {
  const char* lengths;
  const char* output;
};

constexpr ElementwiseTexts texts_of(BinaryOp op) {
  switch (op) {
    case BinaryOp::Add: return {"add_slice: a.len() != b.len()", "add_slice: output length mismatch"};
    case BinaryOp::Sub: return {"sub_slice: a.len() != b.len()", "sub_slice: output length mismatch"};
    case BinaryOp::Mul: return {"mul_slice: a.len() != b.len()", "mul_slice: output length mismatch"};
    case BinaryOp::Div: return {"div_slice: a.len() != b.len()", "div_slice: output length mismatch"};
  }
  return {"", ""};
}

void elementwise(BinaryOp op, std::span<const float> a, std::span<const float> b, std::span<float> out) {
  const ElementwiseTexts texts = texts_of(op);
  if (a.size() != b.size()) lengths_differ(texts.lengths, a.size(), b.size());
  if (a.size() != out.size()) lengths_differ(texts.output, a.size(), out.size());
  const std::size_t n = a.size();
  const simd::Isa isa = simd::active_isa();
  fallback::run_elementwise(op, a, b, out, isa != simd::Isa::Portable, [&] {
    return call_kernel<SimdError>(isa, [&](auto family) {
      if constexpr (IS_AVX512F<decltype(family)>) {
        return simd::dispatch_elementwise_binary_avx512f(op, a.data(), n, b.data(), n, out.data(), n);
      } else {
        return simd::dispatch_elementwise_binary_avx2_fma(op, a.data(), n, b.data(), n, out.data(), n);
      }
    }, SimdError::LengthMismatch);
  });
}

}  // namespace

// ---------------------------------------------------------------- elementwise (f32)

template <ScalarElement T>
void ScalarImpl<T>::add_slice(std::span<const T> a, std::span<const T> b, std::span<T> out)
  requires std::same_as<T, float>
{
  elementwise(BinaryOp::Add, a, b, out);
}
template <ScalarElement T>
void ScalarImpl<T>::sub_slice(std::span<const T> a, std::span<const T> b, std::span<T> out)
  requires std::same_as<T, float>
{
  elementwise(BinaryOp::Sub, a, b, out);
}
template <ScalarElement T>
void ScalarImpl<T>::mul_slice(std::span<const T> a, std::span<const T> b, std::span<T> out)
  requires std::same_as<T, float>
{
  elementwise(BinaryOp::Mul, a, b, out);
}
template <ScalarElement T>
void ScalarImpl<T>::div_slice(std::span<const T> a, std::span<const T> b, std::span<T> out)
  requires std::same_as<T, float>
{
  elementwise(BinaryOp::Div, a, b, out);
}

// ---------------------------------------------------------------- dot and axpy

template <ScalarElement T>
T ScalarImpl<T>::dot_slice(std::span<const T> a, std::span<const T> b) {
  if (a.size() != b.size()) lengths_differ("dot_slice: a.len() != b.len()", a.size(), b.size());
  const simd::Isa isa = simd::active_isa();
  return fallback::run_dot<T>(a, b, isa != simd::Isa::Portable, [&] {
    return call_kernel<std::expected<T, SimdError>>(isa, [&](auto family) {
      if constexpr (IS_AVX512F<decltype(family)>) {
        return simd::dispatch_dot_avx512f(a.data(), a.size(), b.data(), b.size());
      } else {
        return simd::dispatch_dot_avx2_fma(a.data(), a.size(), b.data(), b.size());
      }
    }, std::unexpected(SimdError::LengthMismatch));
  });
}

template <ScalarElement T>
void ScalarImpl<T>::axpy_slice(std::span<const T> x, std::span<T> out, T alpha) {
  if (x.size() != out.size()) lengths_differ("axpy_slice: x.len() != out.len()", x.size(), out.size());
  const std::size_t n = x.size();
  const simd::Isa isa = simd::active_isa();
  fallback::run_axpy<T>(x, out, alpha, isa != simd::Isa::Portable, [&] {
    return call_kernel<SimdError>(isa, [&](auto family) {
      if constexpr (IS_AVX512F<decltype(family)>) {
        return simd::dispatch_axpy_avx512f(x.data(), n, out.data(), n, alpha);
      } else {
        return simd::dispatch_axpy_avx2_fma(x.data(), n, out.data(), n, alpha);
      }
    }, SimdError::LengthMismatch);
  });
}

// ---------------------------------------------------------------- row updates

template <ScalarElement T>
void ScalarImpl<T>::axpy_rows(std::span<const T> alphas, std::span<const T> x, std::span<T> out,
                              std::size_t stride, std::size_t rows, std::size_t cols) {
  if (!fallback::axpy_rows_extents_fit(alphas.size(), x.size(), out.size(), stride, rows, cols)) return;
  const simd::Isa isa = simd::active_isa();
  fallback::run_axpy_rows<T>(alphas, x, out, stride, rows, cols, isa != simd::Isa::Portable, [&] {
    return call_kernel<SimdError>(isa, [&](auto family) {
      if constexpr (IS_AVX512F<decltype(family)>) {
        return simd::dispatch_axpy_rows_avx512f(alphas.data(), alphas.size(), x.data(), x.size(), out.data(),
                                                out.size(), stride, rows, cols);
      } else {
        return simd::dispatch_axpy_rows_avx2_fma(alphas.data(), alphas.size(), x.data(), x.size(), out.data(),
                                                 out.size(), stride, rows, cols);
      }
    }, SimdError::LengthMismatch);
  });
}

template <ScalarElement T>
void ScalarImpl<T>::axpy_rows_batch(std::span<const T> alphas, std::span<const T> x, std::span<T> out,
                                    std::size_t stride, std::size_t rows, std::size_t batch, std::size_t cols) {
  const simd::AxpyRowsBatchExtents verdict =
      simd::check_axpy_rows_batch_extents(alphas.size(), x.size(), out.size(), stride, rows, batch, cols);
  if (verdict.empty || verdict.invalid) return;
  // The kernels fold at most AXPY_ROWS_BATCH_KERNEL_TERMS terms per call; a
  // larger batch is handed over in consecutive groups so that no term is
  // dropped, and the result is the one fma chain per element the portable
  // loop computes.
  const simd::Isa isa = simd::active_isa();
  fallback::run_axpy_rows_batch<T>(
      alphas, x, out, stride, rows, batch, cols, simd::AXPY_ROWS_BATCH_KERNEL_TERMS, isa != simd::Isa::Portable,
      [&](std::span<const T> group_alphas, std::span<const T> group_x, std::size_t terms) {
        return call_kernel<SimdError>(isa, [&](auto family) {
          if constexpr (IS_AVX512F<decltype(family)>) {
            return simd::dispatch_axpy_rows_batch_avx512f(group_alphas.data(), group_alphas.size(), group_x.data(),
                                                          group_x.size(), out.data(), out.size(), stride, rows,
                                                          terms, cols);
          } else {
            return simd::dispatch_axpy_rows_batch_avx2_fma(group_alphas.data(), group_alphas.size(),
                                                           group_x.data(), group_x.size(), out.data(), out.size(),
                                                           stride, rows, terms, cols);
          }
        }, SimdError::LengthMismatch);
      });
}

// ---------------------------------------------------------------- tiled_gemm

template <ScalarElement T>
jostra::simd::SimdError ScalarImpl<T>::tiled_gemm(std::span<const T> a, std::span<const T> b, std::span<T> c,
                                                  std::size_t m, std::size_t n, std::size_t k) {
  const simd::Isa isa = simd::active_isa();
  return fallback::run_tiled_gemm<T>(a, b, c, m, n, k, isa != simd::Isa::Portable, [&] {
    return call_kernel<SimdError>(isa, [&](auto family) {
      if constexpr (IS_AVX512F<decltype(family)>) {
        return simd::dispatch_tiled_gemm_avx512f(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), m, n,
                                                 k);
      } else {
        return simd::dispatch_tiled_gemm_avx2_fma(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), m,
                                                  n, k);
      }
    }, SimdError::LengthMismatch);
  });
}

template struct ScalarImpl<float>;
template struct ScalarImpl<double>;

}  // namespace sorn_ops::domain::scalar
