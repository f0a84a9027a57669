// The `Scalar` implementations for f32 and f64: checks, kernel selection,
// portable loops and redo paths.
//
// Selection is one relaxed load of the processor feature cache per call.
// Kernel calls sit in generic lambdas that are only instantiated for the
// kernel families this build contains (jostra::simd::KERNELS_BUILT), so a
// family without compiled kernels costs nothing and references nothing.
// Kernels report their errors before writing, so a redo starts from the
// output exactly as the caller passed it.
#include "sorn_ops/domain/scalar/impls.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "jostra/simd/checks.hpp"
#include "jostra/simd/dispatch.hpp"
#include "jostra/simd/tiling/gemm.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/domain/scalar/fallback.hpp"

namespace sorn_ops::domain::scalar {
namespace {

namespace simd = jostra::simd;
using simd::BinaryOp;
using simd::SimdError;

struct Avx512fFamily {};
struct Avx2FmaFamily {};

// Runs `call(family)` for the family the selection rule picks, or answers
// nothing when the portable path is to run.
template <class R, class F>
std::optional<R> with_kernel(F&& call, simd::Isa isa = simd::active_isa()) {
  if constexpr (simd::KERNELS_BUILT.avx512f) {
    if (isa == simd::Isa::Avx512f) return call(Avx512fFamily{});
  }
  if constexpr (simd::KERNELS_BUILT.avx2_fma) {
    if (isa == simd::Isa::Avx2Fma) return call(Avx2FmaFamily{});
  }
  return std::nullopt;
}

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
  const std::optional<SimdError> kernel = with_kernel<SimdError>([&](auto family) {
    if constexpr (IS_AVX512F<decltype(family)>) {
      return simd::dispatch_elementwise_binary_avx512f(op, a.data(), n, b.data(), n, out.data(), n);
    } else {
      return simd::dispatch_elementwise_binary_avx2_fma(op, a.data(), n, b.data(), n, out.data(), n);
    }
  });
  const SimdError code = kernel ? *kernel : fallback::elementwise_portable(op, a, b, out);
  if (code != SimdError::Success && n != 0) fallback::elementwise_plain(op, a, b, out);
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
  const std::optional<std::expected<T, SimdError>> kernel =
      with_kernel<std::expected<T, SimdError>>([&](auto family) {
        if constexpr (IS_AVX512F<decltype(family)>) {
          return simd::dispatch_dot_avx512f(a.data(), a.size(), b.data(), b.size());
        } else {
          return simd::dispatch_dot_avx2_fma(a.data(), a.size(), b.data(), b.size());
        }
      });
  const std::expected<T, SimdError> result = kernel ? *kernel : fallback::dot_portable<T>(a, b);
  return result ? *result : fallback::dot_plain<T>(a, b);
}

template <ScalarElement T>
void ScalarImpl<T>::axpy_slice(std::span<const T> x, std::span<T> out, T alpha) {
  if (x.size() != out.size()) lengths_differ("axpy_slice: x.len() != out.len()", x.size(), out.size());
  const std::size_t n = x.size();
  const std::optional<SimdError> kernel = with_kernel<SimdError>([&](auto family) {
    if constexpr (IS_AVX512F<decltype(family)>) {
      return simd::dispatch_axpy_avx512f(x.data(), n, out.data(), n, alpha);
    } else {
      return simd::dispatch_axpy_avx2_fma(x.data(), n, out.data(), n, alpha);
    }
  });
  if (!kernel) return fallback::axpy_portable<T>(x, out, alpha);
  if (*kernel != SimdError::Success && n != 0) fallback::axpy_plain<T>(x, out, alpha);
}

// ---------------------------------------------------------------- row updates

template <ScalarElement T>
void ScalarImpl<T>::axpy_rows(std::span<const T> alphas, std::span<const T> x, std::span<T> out,
                              std::size_t stride, std::size_t rows, std::size_t cols) {
  if (!fallback::axpy_rows_extents_fit(alphas.size(), x.size(), out.size(), stride, rows, cols)) return;
  const std::optional<SimdError> kernel = with_kernel<SimdError>([&](auto family) {
    if constexpr (IS_AVX512F<decltype(family)>) {
      return simd::dispatch_axpy_rows_avx512f(alphas.data(), alphas.size(), x.data(), x.size(), out.data(),
                                              out.size(), stride, rows, cols);
    } else {
      return simd::dispatch_axpy_rows_avx2_fma(alphas.data(), alphas.size(), x.data(), x.size(), out.data(),
                                               out.size(), stride, rows, cols);
    }
  });
  if (!kernel) return fallback::axpy_rows_portable<T>(alphas, x, out, stride, rows, cols);
  if (*kernel == SimdError::Success) return;
  for (std::size_t r = 0; r < rows; ++r) axpy_slice(x.first(cols), out.subspan(r * stride, cols), alphas[r]);
}

template <ScalarElement T>
void ScalarImpl<T>::axpy_rows_batch(std::span<const T> alphas, std::span<const T> x, std::span<T> out,
                                    std::size_t stride, std::size_t rows, std::size_t batch, std::size_t cols) {
  const simd::AxpyRowsBatchExtents verdict =
      simd::check_axpy_rows_batch_extents(alphas.size(), x.size(), out.size(), stride, rows, batch, cols);
  if (verdict.empty || verdict.invalid) return;
  const simd::Isa isa = simd::active_isa();
  if (isa == simd::Isa::Portable) {
    return fallback::axpy_rows_batch_portable<T>(alphas, x, out, stride, rows, batch, cols);
  }
  // The kernels fold at most AXPY_ROWS_BATCH_KERNEL_TERMS terms per call; a
  // larger batch goes in consecutive groups so that no term is dropped.
  const std::optional<std::size_t> unfolded = fallback::fold_batch_in_groups<T>(
      alphas, x, rows, batch, cols, simd::AXPY_ROWS_BATCH_KERNEL_TERMS,
      [&](std::span<const T> group_alphas, std::span<const T> group_x, std::size_t terms) {
        const std::optional<SimdError> code = with_kernel<SimdError>([&](auto family) {
          if constexpr (IS_AVX512F<decltype(family)>) {
            return simd::dispatch_axpy_rows_batch_avx512f(group_alphas.data(), group_alphas.size(), group_x.data(),
                                                          group_x.size(), out.data(), out.size(), stride, rows,
                                                          terms, cols);
          } else {
            return simd::dispatch_axpy_rows_batch_avx2_fma(group_alphas.data(), group_alphas.size(),
                                                           group_x.data(), group_x.size(), out.data(), out.size(),
                                                           stride, rows, terms, cols);
          }
        }, isa);
        return code.value_or(SimdError::LengthMismatch);
      });
  // Kernels report errors before writing: redo only the terms not yet added.
  if (unfolded) fallback::axpy_rows_batch_redo<T>(alphas, x, out, stride, rows, batch, cols, *unfolded);
}

// ---------------------------------------------------------------- tiled_gemm

template <ScalarElement T>
jostra::simd::SimdError ScalarImpl<T>::tiled_gemm(std::span<const T> a, std::span<const T> b, std::span<T> c,
                                                  std::size_t m, std::size_t n, std::size_t k) {
  const std::optional<SimdError> kernel = with_kernel<SimdError>([&](auto family) {
    if constexpr (IS_AVX512F<decltype(family)>) {
      return simd::dispatch_tiled_gemm_avx512f(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), m, n, k);
    } else {
      return simd::dispatch_tiled_gemm_avx2_fma(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), m, n, k);
    }
  });
  const SimdError code =
      kernel ? *kernel
             : simd::tiling::tiled_gemm_portable(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), m, n, k);
  if (code == SimdError::Success) return code;
  return fallback::tiled_gemm_plain<T>(a, b, c, m, n, k);
}

template struct ScalarImpl<float>;
template struct ScalarImpl<double>;

}  // namespace sorn_ops::domain::scalar
