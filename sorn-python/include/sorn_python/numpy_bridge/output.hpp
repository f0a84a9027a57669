// Zero-filled, row-major output arrays for the entry points.
//
// An output is allocated before the computation, with the interpreter lock
// held, so that every failure is reported before any work starts. The buffer
// comes from calloc: a large output costs no clearing pass, and it is owned by
// the array until the result is handed to NumPy.
//
// A result that cannot exist has one answer for every function, as NumPy
// gives it: a shape whose layout overflows is a ValueError with the layout's
// text, and a representable shape whose bytes cannot be counted in a signed
// machine word or cannot be had from the heap is a MemoryError. Both come
// back as values, so the entry unwinds normally and releases what it holds.
//
// An operation that writes every element of its output on success (and
// discards it on error) may ask for it unfilled instead: calloc must clear
// memory it hands out again, a pass that such an output would only overwrite.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>

#include "sorn/application/array/types.hpp"
#include "sorn/application/constructors/row_major.hpp"
#include "sorn/domain/layout/shape.hpp"
#include "sorn_python/frame/py_err.hpp"

namespace sorn_python::numpy_bridge {

namespace detail {

// Whether `count` elements of `element_size` bytes have a byte size within
// the largest signed machine word (the most any allocation can be).
inline bool byte_size_fits(std::uint64_t count, std::size_t element_size) {
  std::uint64_t bytes = 0;
  return !__builtin_mul_overflow(count, element_size, &bytes) && bytes <= static_cast<std::uint64_t>(PTRDIFF_MAX);
}

}  // namespace detail

// Zeros: every element 0.0. Overwritten: the caller writes every element
// before anyone reads one.
enum class OutputFill { Zeros, Overwritten };

// A zero-filled array of `shape` (row-major strides, offset 0). Layout errors
// ("C-contiguous dimension conversion", "C-contiguous stride multiplication",
// "layout shape product", offset bounds) are ValueErrors with their display
// text; a byte size beyond the signed range or a refused allocation is a
// MemoryError. Lock held.
template <class T, std::size_t N>
frame::PyResult<sorn::Array<T, N>> output_array(const std::array<std::uint64_t, N>& shape,
                                                 OutputFill fill = OutputFill::Zeros) {
  const auto elements = sorn::domain::layout::shape::shape_product(shape);
  if (!elements || !detail::byte_size_fits(*elements, sizeof(T))) [[unlikely]] {
    // The layout's verdict comes first: a shape it refuses is a ValueError
    // even when its byte size would not fit either. An empty axis makes the
    // byte size 0 whatever the other extents are.
    auto layout = sorn::application::constructors::row_major_layout<N>(shape);
    if (!layout) return frame::fail(frame::PyErr::value_error(layout.error().display()));
    if (!elements) return frame::fail(frame::PyErr::value_error(elements.error().display()));
    return frame::fail(frame::PyErr::memory_error(""));
  }
  const std::uint64_t count = *elements;
  try {
    // `zeros` builds and checks the same row-major layout, so a layout error
    // reads the same from it.
    auto array = fill == OutputFill::Overwritten
                     ? sorn::Array<T, N>::from_vec(shape, sorn::VecStorage<T>::for_overwrite(count))
                     : sorn::Array<T, N>::zeros(shape);
    if (!array) return frame::fail(frame::PyErr::value_error(array.error().display()));
    return std::move(*array);
  } catch (const std::bad_alloc&) {
    return frame::fail(frame::PyErr::memory_error(""));
  }
}

}  // namespace sorn_python::numpy_bridge
