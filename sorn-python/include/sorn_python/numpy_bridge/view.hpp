// Strided views of NumPy argument arrays, without copying.
//
// A view points at NumPy's own buffer: NumPy's extents as the shape, its byte
// strides divided by the element size as element strides, offset 0, and the
// array's element count as the storage length. The view borrows the buffer
// and must not outlive the converted argument it came from.
//
// One exception to "no copy": NumPy accepts buffers whose data pointer is not
// aligned to the element size (np.frombuffer at an odd offset). Reading those
// through typed pointers is undefined behaviour, so such an array is copied
// once into an aligned temporary that the `NumpyView` owns; the view then
// reads the copy.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn/domain/layout/layout.hpp"
#include "sorn/infrastructure/storage/vec.hpp"
#include "sorn_python/frame/extract.hpp"
#include "sorn_python/frame/py_err.hpp"

namespace sorn_python::numpy_bridge {

// A run of elements read from a NumPy buffer: the buffer itself when it is
// aligned, else an aligned copy owned here.
template <class T>
class BorrowedElements {
 public:
  BorrowedElements(const char* data, std::size_t count) {
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(T) == 0) {
      elements_ = reinterpret_cast<const T*>(data);
    } else {
      // May throw std::bad_alloc, which the frame raises as MemoryError.
      copy_ = sorn::VecStorage<T>::for_overwrite(count);
      if (count > 0) std::memcpy(static_cast<void*>(copy_.data()), data, count * sizeof(T));
      elements_ = copy_.data();
    }
  }
  const T* data() const noexcept { return elements_; }
  bool is_copy() const noexcept { return copy_.capacity() != 0; }

 private:
  const T* elements_ = nullptr;
  sorn::VecStorage<T> copy_;
};

template <class T, std::size_t N>
class NumpyView {
 public:
  NumpyView(const sorn::Layout<N>& layout, BorrowedElements<T> elements, std::uint64_t count)
      : elements_(std::move(elements)), view_(elements_.data(), layout, count) {}
  // The view points into `elements_`, whose buffer (NumPy's or the aligned
  // copy's heap block) does not move when this object moves.
  NumpyView(NumpyView&&) noexcept = default;

  const sorn::ArrayView<T, N>& view() const noexcept { return view_; }
  const std::array<std::uint64_t, N>& shape() const noexcept { return view_.shape(); }
  // The array's element count (the product of its extents), which is also
  // the view's storage length.
  std::uint64_t element_count() const noexcept { return view_.storage_len(); }

 private:
  BorrowedElements<T> elements_;
  sorn::ArrayView<T, N> view_;
};

namespace detail {
inline frame::PyErr sorn_value_error(const sorn::SornError& e) { return frame::PyErr::value_error(e.display()); }
}  // namespace detail

// The view of a converted array of rank N (1 to 6). Lock held.
template <class T, int R, std::size_t N = static_cast<std::size_t>(R)>
  requires(R >= 1 && R <= 6)
frame::PyResult<NumpyView<T, N>> view_from_numpy(const frame::PyReadonlyArray<T, R>& array) {
  using frame::fail;
  using frame::PyErr;
  const auto dims = array.shape();
  const auto byte_strides = array.byte_strides();

  sorn::Layout<N> layout;
  for (std::size_t k = 0; k < N; ++k) {
    if (byte_strides[k] % static_cast<Py_ssize_t>(sizeof(T)) != 0) {
      return fail(PyErr::value_error("Non-element-aligned NumPy stride"));
    }
    layout.shape[k] = static_cast<std::uint64_t>(dims[k]);
    layout.strides[k] = static_cast<std::int64_t>(byte_strides[k] / static_cast<Py_ssize_t>(sizeof(T)));
  }
  layout.offset = 0;

  // The element count doubles as the storage length. It cannot overflow for
  // an array NumPy allocated, but the layout arithmetic never trusts that:
  // an overflow is the layout's own error.
  const auto elements = layout.element_count();
  if (!elements) [[unlikely]] return fail(detail::sorn_value_error(elements.error()));
  const std::uint64_t count = *elements;
  const bool any_empty = count == 0;
  // The offset bounds: for the usual arrays (no negative stride) the largest
  // offset is the sum of (extent - 1) * stride, computed here with overflow
  // checks; anything else, and any overflow, asks the layout, whose verdict
  // and error text are the ones that count.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> bounds;
  if (!any_empty) {
    std::uint64_t last = 0;
    bool plain = true;
    for (std::size_t k = 0; k < N && plain; ++k) {
      std::uint64_t step = 0;
      plain = layout.strides[k] >= 0 && layout.shape[k] - 1 <= static_cast<std::uint64_t>(INT64_MAX) &&
              !__builtin_mul_overflow(layout.shape[k] - 1, static_cast<std::uint64_t>(layout.strides[k]), &step) &&
              !__builtin_add_overflow(last, step, &last) && last <= static_cast<std::uint64_t>(INT64_MAX);
    }
    if (plain) bounds.emplace(0, last);
  }
  if (!bounds) {
    auto checked = layout.min_max_offsets();
    if (!checked) [[unlikely]] return fail(detail::sorn_value_error(checked.error()));
    bounds.emplace(checked->first, checked->second);
  }

  if ((!array.is_c_contiguous() && !array.is_f_contiguous()) || array.data() == nullptr) [[unlikely]] {
    return fail(PyErr::value_error("Failed to extract contiguous slice from NumPy array"));
  }
  // The storage check recomputes the element count and the bounds found
  // above and then accepts an empty layout, or one whose bounds lie inside
  // the storage. Those verdicts are read off here directly; only a layout
  // that does not fit goes through the check itself, for its error text.
  const bool fits = any_empty || (bounds->first < count && bounds->second < count);
  if (!fits) [[unlikely]] {
    if (auto ok = layout.validate_storage(count); !ok) return fail(detail::sorn_value_error(ok.error()));
  }
  return NumpyView<T, N>(layout, BorrowedElements<T>(array.data(), static_cast<std::size_t>(count)), count);
}

}  // namespace sorn_python::numpy_bridge
