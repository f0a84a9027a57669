// ArrayViewMut<T, N>: a mutable, borrowed, strided view of rank N.
//
// The same three values as ArrayView (storage pointer, layout, storage length)
// plus the shared-window flag. The flag marks a view that is one of several
// sibling views sharing one storage window, so that a slice over the whole
// window would also cover the siblings' elements: such a view may only be used
// element by element, and operations that write a whole output refuse it.
// Every view made over a freshly allocated output has the flag clear.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sorn/domain/error/error.hpp"
#include "sorn/domain/layout/layout.hpp"
#include "sorn/application/view/immutable.hpp"
#include <sorn_base/fatal.hpp>

namespace sorn::application::view {

template <class T, std::size_t N>
class ArrayViewMut {
 public:
  using value_type = T;
  using Index = std::array<std::uint64_t, N>;
  static constexpr std::size_t rank = N;

  ArrayViewMut() noexcept = default;
  // Unchecked: the caller vouches that `layout` fits `storage_len` elements at `data`.
  ArrayViewMut(T* data, const Layout<N>& layout, std::uint64_t storage_len, bool shared_window = false) noexcept
      : data_(data), layout_(layout), storage_len_(storage_len), shared_window_(shared_window) {}

  // Checked: `validate_storage` of the layout against the storage length.
  static Result<ArrayViewMut> from_parts(T* data, const Layout<N>& layout, std::uint64_t storage_len,
                                         bool shared_window = false) {
    auto ok = layout.validate_storage(storage_len);
    if (!ok) return domain::error::fail(std::move(ok).error());
    return ArrayViewMut(data, layout, storage_len, shared_window);
  }

  T* data() const noexcept { return data_; }
  const Layout<N>& layout() const noexcept { return layout_; }
  std::uint64_t storage_len() const noexcept { return storage_len_; }
  const std::array<std::uint64_t, N>& shape() const noexcept { return layout_.shape; }
  const std::array<std::int64_t, N>& strides() const noexcept { return layout_.strides; }
  std::uint64_t offset() const noexcept { return layout_.offset; }
  bool shared_window() const noexcept { return shared_window_; }

  // A read-only view of the same elements.
  ArrayView<T, N> view() const noexcept { return ArrayView<T, N>(data_, layout_, storage_len_); }
  operator ArrayView<T, N>() const noexcept { return view(); }  // NOLINT: reading through a mutable view is fine

  Result<void> validate() const { return layout_.validate_storage(storage_len_); }

  // Checked element read and write access; nothing is touched on an error.
  Result<T> get(const Index& index) const {
    auto p = detail::checked_position(layout_, index, storage_len_);
    if (!p) return domain::error::fail(std::move(p).error());
    return data_[*p];
  }
  Result<T*> get_mut(const Index& index) const {
    auto p = detail::checked_position(layout_, index, storage_len_);
    if (!p) return domain::error::fail(std::move(p).error());
    return data_ + *p;
  }
  template <class... I>
    requires(sizeof...(I) == N && (std::is_integral_v<I> && ...))
  Result<T> get(I... index) const {
    return get(Index{static_cast<std::uint64_t>(index)...});
  }
  template <class... I>
    requires(sizeof...(I) == N && (std::is_integral_v<I> && ...))
  Result<T*> get_mut(I... index) const {
    return get_mut(Index{static_cast<std::uint64_t>(index)...});
  }

  // The complete backing storage as one mutable run. Refused (a fatal internal
  // error) for a flagged view even when its own elements would fit: the run
  // would alias the siblings' elements.
  std::span<T> whole_window() const {
    if (shared_window_)
      sorn_base::fatal(
          "window is shared with sibling lane/axis views; a whole-window slice would alias their elements "
          "(use per-element access instead)");
    return {data_, static_cast<std::size_t>(storage_len_)};
  }

  // The view's elements as one run (row-major dense and inside the storage).
  // Not offered for a flagged view.
  std::optional<std::span<T>> c_contiguous_slice() const {
    if (shared_window_) return std::nullopt;
    return detail::window(data_, layout_, storage_len_, layout_.is_c_contiguous());
  }
  std::optional<std::span<T>> dense_slice() const {
    if (shared_window_) return std::nullopt;
    return detail::window(data_, layout_, storage_len_, layout_.is_c_contiguous() || layout_.is_f_contiguous());
  }

 private:
  T* data_ = nullptr;
  Layout<N> layout_{};
  std::uint64_t storage_len_ = 0;
  bool shared_window_ = false;
};

}  // namespace sorn::application::view

namespace sorn {
using application::view::ArrayViewMut;
}  // namespace sorn
