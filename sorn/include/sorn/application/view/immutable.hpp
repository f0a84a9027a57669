// ArrayView<T, N>: a read-only, borrowed, strided view of rank N.
//
// A view is three values: the pointer to element 0 of the backing storage (not
// to the view's first element — the layout's offset says where that is), the
// Layout<N>, and the storage length in elements against which every access is
// checked. It never frees anything and is valid only while its storage lives
// unresized. Views are cheap and copied freely. Build one either unchecked
// (the constructor, for storage the caller has already validated) or checked
// with `from_parts`, which runs `validate_storage`.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sorn/domain/error/error.hpp"
#include "sorn/domain/layout/layout.hpp"

namespace sorn::application::array {
template <class T, std::size_t N>
class Array;
}  // namespace sorn::application::array

namespace sorn::application::view {
template <class T, std::size_t N>
class ArrayViewMut;
}  // namespace sorn::application::view

namespace sorn::application::iter {
template <class T, std::size_t N>
class ElementIter;
}  // namespace sorn::application::iter

namespace sorn::application::view {

using domain::error::Result;
using domain::error::SornError;
using domain::layout::Layout;

namespace detail {
// Position of `index` checked against the storage: the error of
// `physical_offset`, or "physical offset {} exceeds backing slice length {}".
template <std::size_t N>
Result<std::uint64_t> checked_position(const Layout<N>& layout, const std::array<std::uint64_t, N>& index,
                                       std::uint64_t storage_len) {
  auto p = layout.physical_offset(index);
  if (!p) return p;
  if (*p >= storage_len)
    return domain::error::fail(SornError::storage("physical offset " + std::to_string(*p) +
                                                  " exceeds backing slice length " + std::to_string(storage_len)));
  return p;
}

// The storage run [offset, offset + n) of a layout that is dense in the order
// `dense` says, when it lies inside the storage and nothing overflows.
template <class T, std::size_t N>
std::optional<std::span<T>> window(T* data, const Layout<N>& layout, std::uint64_t storage_len, bool dense) {
  if (!dense) return std::nullopt;
  auto n = layout.element_count();
  if (!n) return std::nullopt;
  std::uint64_t end;
  if (__builtin_add_overflow(layout.offset, *n, &end) || end > storage_len) return std::nullopt;
  if (*n == 0) return std::span<T>();
  return std::span<T>(data + layout.offset, static_cast<std::size_t>(*n));
}
}  // namespace detail

template <class T, std::size_t N>
class ArrayView {
 public:
  using value_type = T;
  using Index = std::array<std::uint64_t, N>;
  static constexpr std::size_t rank = N;

  ArrayView() noexcept = default;
  // Unchecked: the caller vouches that `layout` fits `storage_len` elements at `data`.
  ArrayView(const T* data, const Layout<N>& layout, std::uint64_t storage_len) noexcept
      : data_(data), layout_(layout), storage_len_(storage_len) {}

  // Checked: `validate_storage` of the layout against the storage length.
  static Result<ArrayView> from_parts(const T* data, const Layout<N>& layout, std::uint64_t storage_len) {
    auto ok = layout.validate_storage(storage_len);
    if (!ok) return domain::error::fail(std::move(ok).error());
    return ArrayView(data, layout, storage_len);
  }

  const T* data() const noexcept { return data_; }
  const Layout<N>& layout() const noexcept { return layout_; }
  std::uint64_t storage_len() const noexcept { return storage_len_; }
  const std::array<std::uint64_t, N>& shape() const noexcept { return layout_.shape; }
  const std::array<std::int64_t, N>& strides() const noexcept { return layout_.strides; }
  std::uint64_t offset() const noexcept { return layout_.offset; }
  // The whole backing storage (not just the view's elements).
  std::span<const T> storage() const noexcept { return {data_, static_cast<std::size_t>(storage_len_)}; }

  Result<void> validate() const { return layout_.validate_storage(storage_len_); }

  // Checked element read.
  Result<T> get(const Index& index) const {
    auto p = detail::checked_position(layout_, index, storage_len_);
    if (!p) return domain::error::fail(std::move(p).error());
    return data_[*p];
  }
  template <class... I>
    requires(sizeof...(I) == N && (std::is_integral_v<I> && ...))
  Result<T> get(I... index) const {
    return get(Index{static_cast<std::uint64_t>(index)...});
  }

  // The view's elements as one storage run, when the layout is row-major dense
  // and the run lies inside the storage; elements then appear in logical order.
  std::optional<std::span<const T>> c_contiguous_slice() const {
    return detail::window(data_, layout_, storage_len_, layout_.is_c_contiguous());
  }
  // As above, but also accepting column-major dense layouts (storage order then
  // differs from logical order).
  std::optional<std::span<const T>> dense_slice() const {
    return detail::window(data_, layout_, storage_len_, layout_.is_c_contiguous() || layout_.is_f_contiguous());
  }

  // Same storage, permuted axes / broadcast shape (the layout's own checks).
  Result<ArrayView> transpose(const std::array<std::size_t, N>& axes) const {
    auto l = layout_.transpose(axes);
    if (!l) return domain::error::fail(std::move(l).error());
    return ArrayView(data_, *l, storage_len_);
  }
  Result<ArrayView> broadcast(const Index& target) const {
    auto l = layout_.broadcast(target);
    if (!l) return domain::error::fail(std::move(l).error());
    return ArrayView(data_, *l, storage_len_);
  }

  // Elements in logical (row-major) order; see iter/element.hpp.
  iter::ElementIter<T, N> iter() const;
  // An owning row-major copy of the view's elements; see iter/contiguous.hpp.
  // The view must fit its storage (a violation is a fatal internal error).
  array::Array<T, N> to_contiguous() const;

 private:
  const T* data_ = nullptr;
  Layout<N> layout_{};
  std::uint64_t storage_len_ = 0;
};

}  // namespace sorn::application::view

namespace sorn {
using application::view::ArrayView;
}  // namespace sorn

// The out-of-line members above need the iterator and the array types.
#include "sorn/application/iter/contiguous.hpp"
