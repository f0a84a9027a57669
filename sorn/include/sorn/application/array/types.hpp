// Array<T, N>: an owning, row-major array of rank N.
//
// The array owns a VecStorage (a C-heap buffer, see storage/vec.hpp) and a
// Layout<N>. Its constructors establish the one invariant everything else
// relies on: the layout is row-major with offset 0 and the storage holds
// exactly the layout's element count, so `validate_storage` accepts it and
// the buffer can be handed to NumPy as is (`into_storage`, then `release`).
// Arrays are move-only; moving one moves its elements without copying.
//
// Allocation failure (heap refusal or a byte size beyond the address space)
// throws std::bad_alloc; shape arithmetic that overflows is an `Overflow`
// error value. Neither aborts the process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "sorn/application/constructors/row_major.hpp"
#include "sorn/application/iter/element.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/application/view/mutable_core.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn/domain/layout/layout.hpp"
#include "sorn/infrastructure/storage/vec.hpp"
#include <sorn_base/fatal.hpp>

namespace sorn::application::array {

using domain::error::Result;
using domain::error::SornError;
using domain::layout::Layout;
using infrastructure::storage::VecStorage;

template <class T, std::size_t N>
class Array {
 public:
  using value_type = T;
  using Shape = std::array<std::uint64_t, N>;
  using Index = std::array<std::uint64_t, N>;
  static constexpr std::size_t rank = N;

  // An empty array (every extent 0).
  Array() : layout_(*constructors::row_major_layout<N>(Shape{})) {}

  // ---- construction -------------------------------------------------------
  // Takes `v` over without copying. Errors: the layout's `Overflow`, or
  // `StorageError` "Vector length {} does not match layout size {}"; `v` is
  // released on every error path.
  static Result<Array> from_vec(const Shape& shape, VecStorage<T> v);

  // A zero-filled array of `shape` (calloc). Errors: the layout's `Overflow`
  // and `Overflow` "layout shape product"; a failed allocation throws
  // std::bad_alloc.
  static Result<Array> zeros(const Shape& shape);

  // n copies of `value` (0.0 comes from calloc). n must fit a signed 64-bit
  // value (a fatal internal error otherwise); a failed allocation throws
  // std::bad_alloc.
  static Array from_elem(std::uint64_t n, const T& value)
    requires(N == 1);

  // ---- hand-over ----------------------------------------------------------
  // The elements in logical order; the storage itself when the layout is
  // standard (always, for arrays built by the constructors above).
  VecStorage<T> into_vec() &&
    requires(N == 1);
  // The row-major buffer of exactly element-count elements, for a zero-copy
  // hand-over to a foreign owner (release() it; the owner calls free()).
  VecStorage<T> into_storage() &&;

  // ---- access -------------------------------------------------------------
  const Layout<N>& layout() const noexcept { return layout_; }
  const Shape& shape() const noexcept { return layout_.shape; }
  const std::array<std::int64_t, N>& strides() const noexcept { return layout_.strides; }
  std::uint64_t offset() const noexcept { return layout_.offset; }
  T* data() noexcept { return storage_.data(); }
  const T* data() const noexcept { return storage_.data(); }
  std::uint64_t storage_len() const noexcept { return storage_.size(); }
  const VecStorage<T>& storage() const noexcept { return storage_; }
  // The elements in storage order (row-major for constructed arrays).
  std::span<T> as_slice() noexcept { return storage_.span(); }
  std::span<const T> as_slice() const noexcept { return storage_.span(); }

  view::ArrayView<T, N> view() const noexcept { return {storage_.data(), layout_, storage_.size()}; }
  view::ArrayViewMut<T, N> view_mut() noexcept { return {storage_.data(), layout_, storage_.size(), false}; }

  Result<T> get(const Index& index) const { return view().get(index); }
  Result<T*> get_mut(const Index& index) { return view_mut().get_mut(index); }
  template <class... I>
    requires(sizeof...(I) == N && (std::is_integral_v<I> && ...))
  Result<T> get(I... index) const {
    return get(Index{static_cast<std::uint64_t>(index)...});
  }
  template <class... I>
    requires(sizeof...(I) == N && (std::is_integral_v<I> && ...))
  Result<T*> get_mut(I... index) {
    return get_mut(Index{static_cast<std::uint64_t>(index)...});
  }

  // Offset 0 and row-major dense: the buffer is already in logical order.
  bool is_standard_layout() const noexcept { return layout_.offset == 0 && layout_.is_c_contiguous(); }

 private:
  Array(VecStorage<T> storage, const Layout<N>& layout) : storage_(std::move(storage)), layout_(layout) {}

  VecStorage<T> storage_;
  Layout<N> layout_;
};

// ---- implementation ---------------------------------------------------------

template <class T, std::size_t N>
Result<Array<T, N>> Array<T, N>::from_vec(const Shape& shape, VecStorage<T> v) {
  auto layout = constructors::row_major_layout<N>(shape);
  if (!layout) return domain::error::fail(std::move(layout).error());
  auto count = layout->element_count();
  if (!count) return domain::error::fail(std::move(count).error());
  const std::uint64_t size = *count;
  if (v.size() != size) return domain::error::fail(constructors::length_mismatch(v.size(), size));
  // No storage check: a row-major layout at offset 0 whose offset bounds
  // were computable reaches exactly offsets 0 .. size - 1, which a storage of
  // `size` elements holds (this runs for every output of every call).
  return Array(std::move(v), *layout);
}

template <class T, std::size_t N>
Result<Array<T, N>> Array<T, N>::zeros(const Shape& shape) {
  auto layout = constructors::row_major_layout<N>(shape);
  if (!layout) return domain::error::fail(std::move(layout).error());
  auto n = layout->element_count();
  if (!n) return domain::error::fail(std::move(n).error());
  if (*n > static_cast<std::uint64_t>(INT64_MAX))
    return domain::error::fail(SornError::overflow("C-contiguous dimension conversion"));
  VecStorage<T> storage = VecStorage<T>::zeroed(*n);
  auto ok = layout->validate_storage(*n);
  if (!ok) return domain::error::fail(std::move(ok).error());
  return Array(std::move(storage), *layout);
}

template <class T, std::size_t N>
Array<T, N> Array<T, N>::from_elem(std::uint64_t n, const T& value)
  requires(N == 1)
{
  if (n > static_cast<std::uint64_t>(INT64_MAX))
    domain::error::fatal_error("C-contiguous layout must construct",
                               SornError::overflow("C-contiguous dimension conversion"));
  Layout<1> layout = domain::error::expect_ok(constructors::row_major_layout<1>({n}),
                                              "C-contiguous layout must construct");
  VecStorage<T> storage = VecStorage<T>::filled(n, value);
  domain::error::expect_ok(layout.validate_storage(n), "Valid layout bounds");
  return Array(std::move(storage), layout);
}

template <class T, std::size_t N>
VecStorage<T> Array<T, N>::into_vec() &&
  requires(N == 1)
{
  const std::uint64_t n = layout_.shape[0];
  const std::int64_t s = layout_.strides[0];
  const std::uint64_t o = layout_.offset;
  if (o == 0 && (n == 1 || (n <= static_cast<std::uint64_t>(INT64_MAX) && s == 1))) return std::move(storage_);
  VecStorage<T> out;
  if (n > 0) {
    domain::error::expect_ok(layout_.physical_offset({n - 1}), "invariant: last index is valid");
    out = VecStorage<T>::with_capacity(n);
    std::int64_t pos = static_cast<std::int64_t>(o);
    for (std::uint64_t k = 0; k < n; ++k, pos += s) {
      if (pos < 0 || static_cast<std::uint64_t>(pos) >= storage_.size())
        iter::detail::read_outside_storage(pos, storage_.size());
      out.push_back(storage_[static_cast<std::size_t>(pos)]);
    }
  }
  storage_ = VecStorage<T>();
  return out;
}

template <class T, std::size_t N>
VecStorage<T> Array<T, N>::into_storage() && {
  if (is_standard_layout()) return std::move(storage_);
  VecStorage<T> out = iter::ElementIter<T, N>(view()).collect();
  storage_ = VecStorage<T>();
  return out;
}

}  // namespace sorn::application::array

namespace sorn {
using application::array::Array;
}  // namespace sorn
