// The two implementations of the `Scalar` contract: one template,
// instantiated for f32 and f64 (definitions in scalar/impls.cpp).
//
// Each member checks its operands, picks a kernel family by the selection
// rule of jostra's dispatch surface or runs its portable loop, and hands a
// kernel's error code to a redo loop. The elementwise members exist for f32
// only: nothing computes elementwise f64 arithmetic through the contract.
#pragma once

#include <concepts>
#include <cstddef>
#include <span>

#include "jostra/simd/error.hpp"
#include "jostra/simd/kernel_table.hpp"
#include "sorn_ops/domain/scalar/contract.hpp"

namespace sorn_ops::domain::scalar {

template <ScalarElement T>
struct ScalarImpl {
  static void add_slice(std::span<const T> a, std::span<const T> b, std::span<T> out)
    requires std::same_as<T, float>;
  static void sub_slice(std::span<const T> a, std::span<const T> b, std::span<T> out)
    requires std::same_as<T, float>;
  static void mul_slice(std::span<const T> a, std::span<const T> b, std::span<T> out)
    requires std::same_as<T, float>;
  static void div_slice(std::span<const T> a, std::span<const T> b, std::span<T> out)
    requires std::same_as<T, float>;
  // out line r = a line r op b line r, lines as `lines` describes; out must
  // not overlap a or b. Answers false, having written nothing, when the
  // extents do not fit the slices, b_step is above 1 or out's lines overlap.
  static bool binary_rows(jostra::simd::BinaryOp op, std::span<const T> a, std::span<const T> b, std::span<T> out,
                          const ElementwiseRows& lines)
    requires std::same_as<T, float>;

  static T dot_slice(std::span<const T> a, std::span<const T> b);
  static void axpy_slice(std::span<const T> x, std::span<T> out, T alpha);
  static void axpy_rows(std::span<const T> alphas, std::span<const T> x, std::span<T> out, std::size_t stride,
                        std::size_t rows, std::size_t cols);
  static void axpy_rows_batch(std::span<const T> alphas, std::span<const T> x, std::span<T> out,
                              std::size_t stride, std::size_t x_stride, std::size_t rows, std::size_t batch,
                              std::size_t cols);
  static jostra::simd::SimdError tiled_gemm(std::span<const T> a, std::span<const T> b, std::span<T> c,
                                            std::size_t m, std::size_t n, std::size_t k);
};

extern template struct ScalarImpl<float>;
extern template struct ScalarImpl<double>;

template <>
struct Scalar<float> : ScalarImpl<float> {};
template <>
struct Scalar<double> : ScalarImpl<double> {};

static_assert(ScalarContract<float>);
static_assert(ScalarContract<double>);

}  // namespace sorn_ops::domain::scalar
