// The `Scalar` element contract: the slice kernels every numeric inner loop
// over contiguous data goes through.
//
// The contract is resolved at compile time: `Scalar<T>` is specialised for
// f32 and f64 (impls.hpp) and callers, generic over T, call its static
// members; there is no table of function pointers. Every member first checks
// its operands, then runs an AVX-512F kernel, else an AVX2+FMA kernel, else a
// portable loop whose order of operations and fused multiply-adds are fixed
// (fallback.hpp), and redoes the work with a plain loop if a kernel answers an
// error code. Members (slices are std::span; `out` never overlaps an input):
//
//   add_slice, sub_slice, mul_slice, div_slice (f32 only): (a, b, out)
//       out[i] = a[i] op b[i]; fatal unless b and out have a's length.
//   dot_slice(a, b) -> T: sum of a[i]*b[i]; fatal unless lengths agree.
//   axpy_slice(x, out, alpha): out[i] = fma(x[i], alpha, out[i]); fatal
//       unless lengths agree.
//   axpy_rows(alphas, x, out, stride, rows, cols):
//       out[r*stride + j] = fma(x[j], alphas[r], out[r*stride + j]).
//   axpy_rows_batch(alphas, x, out, stride, x_stride, rows, batch, cols):
//       every term q < batch folded in order into each element:
//       out[r*stride + j] = fma(x[q*x_stride + j], alphas[q*rows + r], .).
//   tiled_gemm(a, b, c, m, n, k) -> SimdError: row-major C += A * B.
//
// Row operations whose extents do not fit their slices write nothing and
// report nothing (tiled_gemm answers LengthMismatch, which callers may ignore).
#pragma once

#include <concepts>
#include <cstddef>
#include <span>

#include "jostra/simd/error.hpp"

namespace sorn_ops::domain::scalar {

template <class T>
concept ScalarElement = std::same_as<T, float> || std::same_as<T, double>;

// Specialised for float and double in impls.hpp.
template <class T>
struct Scalar;

// Lines of a row-by-row elementwise map: rows lines of cols elements, line r
// of an operand starting r * stride elements after its first; b holds one
// element per line when b_step is 0 (a broadcast column) and a run when it
// is 1. A stride of 0 repeats an input line (a broadcast row).
struct ElementwiseRows {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t a_stride = 0;
  std::size_t b_stride = 0;
  std::size_t b_step = 1;
  std::size_t out_stride = 0;
};

// What every element type provides.
template <class T>
concept ScalarContract =
    ScalarElement<T> &&
    requires(std::span<const T> in, std::span<T> out, T alpha, std::size_t extent) {
      { Scalar<T>::dot_slice(in, in) } -> std::same_as<T>;
      { Scalar<T>::axpy_slice(in, out, alpha) } -> std::same_as<void>;
      { Scalar<T>::axpy_rows(in, in, out, extent, extent, extent) } -> std::same_as<void>;
      { Scalar<T>::axpy_rows_batch(in, in, out, extent, extent, extent, extent, extent) } -> std::same_as<void>;
      { Scalar<T>::tiled_gemm(in, in, out, extent, extent, extent) } -> std::same_as<jostra::simd::SimdError>;
    };

}  // namespace sorn_ops::domain::scalar
