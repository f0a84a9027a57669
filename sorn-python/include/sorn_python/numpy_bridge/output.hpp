// Zero-filled, row-major output arrays for the entry points.
//
// An output is allocated before the computation, with the interpreter lock
// held, so that every layout failure is reported before any work starts. The
// buffer comes from calloc: a large output costs no clearing pass, and it is
// owned by the array until the result is handed to NumPy. An operation that
// writes every element of its output on success (and discards it on error)
// may ask for it unfilled instead: calloc must clear memory it hands out
// again, a pass that such an output would only overwrite. A buffer whose byte
// size exceeds the largest signed machine word is the fatal internal error
// "capacity overflow"; a request the heap refuses is a MemoryError and ends
// nothing but the call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "sorn/application/array/types.hpp"
#include "sorn/application/constructors/row_major.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_python/frame/py_err.hpp"

namespace sorn_python::numpy_bridge {

// Zeros: every element 0.0. Overwritten: the caller writes every element
// before anyone reads one.
enum class OutputFill { Zeros, Overwritten };

// A zero-filled array of `shape` (row-major strides, offset 0). Layout errors
// ("C-contiguous dimension conversion", "C-contiguous stride multiplication",
// "layout shape product", offset bounds) are ValueErrors with their display
// text. Lock held.
template <class T, std::size_t N>
frame::PyResult<sorn::Array<T, N>> output_array(const std::array<std::uint64_t, N>& shape,
                                                OutputFill fill = OutputFill::Zeros) {
  // `zeros` builds and checks the same row-major layout first, so a layout
  // error reads the same from it. What must come before it is the capacity
  // check, and that needs the layout built beforehand only when the byte size
  // could be out of range: a product of the extents that is small fits every
  // signed bound the layout checks, or is 0 because of an empty axis.
  std::uint64_t product = 1;
  bool small = true;
  for (std::uint64_t extent : shape) small = !__builtin_mul_overflow(product, extent, &product) && small;
  if (small && product <= static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(T)) [[likely]] {
    // Throws std::bad_alloc when the heap refuses; the frame raises MemoryError.
    auto array = fill == OutputFill::Overwritten
                     ? sorn::Array<T, N>::from_vec(shape, sorn::VecStorage<T>::for_overwrite(product))
                     : sorn::Array<T, N>::zeros(shape);
    if (!array) return frame::fail(frame::PyErr::value_error(array.error().display()));
    return std::move(*array);
  }
  auto layout = sorn::application::constructors::row_major_layout<N>(shape);
  if (!layout) return frame::fail(frame::PyErr::value_error(layout.error().display()));
  bool any_empty = false;
  for (std::uint64_t extent : shape) any_empty = any_empty || extent == 0;
  if (!any_empty) {
    auto count = layout->element_count();
    if (!count) return frame::fail(frame::PyErr::value_error(count.error().display()));
    if (*count > static_cast<std::uint64_t>(PTRDIFF_MAX) / sizeof(T)) sorn_base::fatal("capacity overflow");
  }
  // Throws std::bad_alloc when the heap refuses; the frame raises MemoryError.
  auto array = sorn::Array<T, N>::zeros(shape);
  if (!array) return frame::fail(frame::PyErr::value_error(array.error().display()));
  return std::move(*array);
}

}  // namespace sorn_python::numpy_bridge
