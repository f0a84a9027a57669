// The four operation markers of the binary elementwise map.
//
// A marker is an empty type that fixes two things at compile time: the
// element operation the strided walks inline into their loops (`apply`), and
// the `Scalar` slice kernel the contiguous routes call (`slice`). The left
// operand is always a. The arithmetic is plain IEEE-754 single precision with
// no special cases: x / 0 gives +inf, -inf or NaN, and NaN propagates, exactly
// as NumPy's float32 operators do (a's NaN when both are NaN, see
// scalar/ordered.hpp).
#pragma once

#include <concepts>
#include <span>
#include <string_view>

#include "sorn_ops/domain/scalar/impls.hpp"
#include "sorn_ops/domain/scalar/ordered.hpp"

namespace sorn_ops::application::map {

using F32Scalar = sorn_ops::domain::scalar::Scalar<float>;

// What the strided walks need of an operation.
template <class Op>
concept ElementOp = requires(float x) {
  { Op::apply(x, x) } -> std::same_as<float>;
};

// What the binary map needs: the element operation, its slice kernel and the
// name of the Python function it serves. The four markers also name their
// operation in the kernel tables (`kind`), through which the strided walks
// run whole ranges of unit-stride lines; an operation without one is walked
// element by element.
template <class Op>
concept BinaryOp = ElementOp<Op> && requires(std::span<const float> in, std::span<float> out) {
  { Op::slice(in, in, out) } -> std::same_as<void>;
  { Op::name } -> std::convertible_to<std::string_view>;
};

struct AddOp {
  static constexpr jostra::simd::BinaryOp kind = jostra::simd::BinaryOp::Add;
  static constexpr std::string_view name = "add";
  static float apply(float a, float b) noexcept { return sorn_ops::domain::scalar::add_a_first(a, b); }
  static void slice(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    F32Scalar::add_slice(a, b, out);
  }
};

struct SubOp {
  static constexpr jostra::simd::BinaryOp kind = jostra::simd::BinaryOp::Sub;
  static constexpr std::string_view name = "sub";
  static float apply(float a, float b) noexcept { return a - b; }
  static void slice(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    F32Scalar::sub_slice(a, b, out);
  }
};

struct MulOp {
  static constexpr jostra::simd::BinaryOp kind = jostra::simd::BinaryOp::Mul;
  static constexpr std::string_view name = "mul";
  static float apply(float a, float b) noexcept { return sorn_ops::domain::scalar::mul_a_first(a, b); }
  static void slice(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    F32Scalar::mul_slice(a, b, out);
  }
};

struct DivOp {
  static constexpr jostra::simd::BinaryOp kind = jostra::simd::BinaryOp::Div;
  static constexpr std::string_view name = "div";
  static float apply(float a, float b) noexcept { return a / b; }
  static void slice(std::span<const float> a, std::span<const float> b, std::span<float> out) {
    F32Scalar::div_slice(a, b, out);
  }
};

static_assert(BinaryOp<AddOp> && BinaryOp<SubOp> && BinaryOp<MulOp> && BinaryOp<DivOp>);

}  // namespace sorn_ops::application::map
