// The `Scalar` implementations for f32 and f64: checks, kernel selection,
// portable loops and redo paths.
//
// Selection is one relaxed load of the processor feature cache per call: the
// active kernel table, then the row of the operation for the element type.
// A null table or row means no kernel and runs the portable loop. What
// follows the selection (portable loop, or kernel and redo on its error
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

using simd::KernelTable;

// The kernel row of an operation for one element type: Rows<T>::dot etc. are
// pointers to the table's f32 or f64 member.
template <class T>
struct Rows;
template <>
struct Rows<float> {
  static constexpr auto dot = &KernelTable::dot_f32;
  static constexpr auto axpy = &KernelTable::axpy_f32;
  static constexpr auto axpy_rows = &KernelTable::axpy_rows_f32;
  static constexpr auto axpy_rows_batch = &KernelTable::axpy_rows_batch_f32;
  static constexpr auto tiled_gemm = &KernelTable::tiled_gemm_f32;
};
template <>
struct Rows<double> {
  static constexpr auto dot = &KernelTable::dot_f64;
  static constexpr auto axpy = &KernelTable::axpy_f64;
  static constexpr auto axpy_rows = &KernelTable::axpy_rows_f64;
  static constexpr auto axpy_rows_batch = &KernelTable::axpy_rows_batch_f64;
  static constexpr auto tiled_gemm = &KernelTable::tiled_gemm_f64;
};

// The active family's entry for `row`, or null when portable code runs.
template <class Row>
auto kernel_row(Row row) {
  const KernelTable* table = simd::active_kernels();
  return table != nullptr ? table->*row : nullptr;
}

// Groups of zero terms would never advance through a batch.
static_assert(simd::AXPY_ROWS_BATCH_KERNEL_TERMS >= 1);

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
  // Below one register of the narrowest family the kernel would only run its
  // masked tail; the portable loop gives the same bits for less dispatch.
  const auto kernel = n < 8 ? nullptr : kernel_row(&KernelTable::elementwise_binary_f32);
  fallback::run_elementwise(op, a, b, out, kernel != nullptr,
                            [&] { return kernel(op, a.data(), n, b.data(), n, out.data(), n); });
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

template <ScalarElement T>
bool ScalarImpl<T>::binary_rows(BinaryOp op, std::span<const T> a, std::span<const T> b, std::span<T> out,
                                const ElementwiseRows& e)
  requires std::same_as<T, float>
{
  const auto verdict = simd::check_elementwise_rows_extents(a.size(), b.size(), out.size(), e.rows, e.cols,
                                                            e.a_stride, e.b_stride, e.b_step, e.out_stride);
  if (verdict.empty) return true;
  if (verdict.invalid) return false;
  // The kernel runs the same check, so it cannot refuse extents that passed.
  const auto kernel = kernel_row(&KernelTable::elementwise_rows_f32);
  if (kernel != nullptr && kernel(op, a.data(), a.size(), b.data(), b.size(), out.data(), out.size(), e.rows,
                                  e.cols, e.a_stride, e.b_stride, e.b_step, e.out_stride) == SimdError::Success) {
    return true;
  }
  fallback::elementwise_rows(op, a.data(), b.data(), out.data(), e);
  return true;
}

// ---------------------------------------------------------------- dot and axpy

template <ScalarElement T>
T ScalarImpl<T>::dot_slice(std::span<const T> a, std::span<const T> b) {
  if (a.size() != b.size()) lengths_differ("dot_slice: a.len() != b.len()", a.size(), b.size());
  const auto kernel = kernel_row(Rows<T>::dot);
  return fallback::run_dot<T>(a, b, kernel != nullptr, [&]() -> std::expected<T, SimdError> {
    const auto result = kernel(a.data(), a.size(), b.data(), b.size());
    if (result.failed != 0) return std::unexpected(result.code);
    return result.value;
  });
}

template <ScalarElement T>
void ScalarImpl<T>::axpy_slice(std::span<const T> x, std::span<T> out, T alpha) {
  if (x.size() != out.size()) lengths_differ("axpy_slice: x.len() != out.len()", x.size(), out.size());
  const std::size_t n = x.size();
  const auto kernel = kernel_row(Rows<T>::axpy);
  fallback::run_axpy<T>(x, out, alpha, kernel != nullptr,
                        [&] { return kernel(x.data(), n, out.data(), n, alpha); });
}

// ---------------------------------------------------------------- row updates

template <ScalarElement T>
void ScalarImpl<T>::axpy_rows(std::span<const T> alphas, std::span<const T> x, std::span<T> out,
                              std::size_t stride, std::size_t rows, std::size_t cols) {
  if (!fallback::axpy_rows_extents_fit(alphas.size(), x.size(), out.size(), stride, rows, cols)) return;
  const auto kernel = kernel_row(Rows<T>::axpy_rows);
  fallback::run_axpy_rows<T>(alphas, x, out, stride, rows, cols, kernel != nullptr, [&] {
    return kernel(alphas.data(), alphas.size(), x.data(), x.size(), out.data(), out.size(), stride, rows, cols);
  });
}

template <ScalarElement T>
void ScalarImpl<T>::axpy_rows_batch(std::span<const T> alphas, std::span<const T> x, std::span<T> out,
                                    std::size_t stride, std::size_t x_stride, std::size_t rows, std::size_t batch,
                                    std::size_t cols) {
  const simd::AxpyRowsBatchExtents verdict =
      simd::check_axpy_rows_batch_extents(alphas.size(), x.size(), out.size(), stride, x_stride, rows, batch, cols);
  if (verdict.empty || verdict.invalid) return;
  // The kernels fold at most AXPY_ROWS_BATCH_KERNEL_TERMS terms per call; a
  // larger batch is handed over in consecutive groups so that no term is
  // dropped, and the result is the one fma chain per element the portable
  // loop computes.
  const auto kernel = kernel_row(Rows<T>::axpy_rows_batch);
  fallback::run_axpy_rows_batch<T>(
      alphas, x, out, stride, x_stride, rows, batch, cols, simd::AXPY_ROWS_BATCH_KERNEL_TERMS, kernel != nullptr,
      [&](std::span<const T> group_alphas, std::span<const T> group_x, std::size_t terms) {
        return kernel(group_alphas.data(), group_alphas.size(), group_x.data(), group_x.size(), out.data(),
                      out.size(), stride, x_stride, rows, terms, cols);
      });
}

// ---------------------------------------------------------------- tiled_gemm

template <ScalarElement T>
jostra::simd::SimdError ScalarImpl<T>::tiled_gemm(std::span<const T> a, std::span<const T> b, std::span<T> c,
                                                  std::size_t m, std::size_t n, std::size_t k) {
  const auto kernel = kernel_row(Rows<T>::tiled_gemm);
  return fallback::run_tiled_gemm<T>(a, b, c, m, n, k, kernel != nullptr, [&] {
    return kernel(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), m, n, k);
  });
}

template struct ScalarImpl<float>;
template struct ScalarImpl<double>;

}  // namespace sorn_ops::domain::scalar
