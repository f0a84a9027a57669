// ArrayD<T, S>: an array whose rank is known only at run time.
//
// A storage S (typically a borrowed SliceStorage over a foreign buffer) and a
// LayoutDyn. It carries a buffer of any rank up to the point where the caller
// picks a fixed rank 1..6 and reads it through an ordinary ArrayView with
// `view_fixed<N>()`; it offers no element operations of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/dynamic/layout.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn/infrastructure/storage/slice.hpp"

namespace sorn::application::dynamic {

using domain::dynamic::LayoutDyn;
using domain::error::Result;

template <class T, class S = infrastructure::storage::SliceStorage<T>>
class ArrayD {
 public:
  using value_type = T;

  // Unchecked pairing; `validate` or `from_parts` check the layout's fit.
  ArrayD(S storage, LayoutDyn layout) : storage_(std::move(storage)), layout_(std::move(layout)) {}

  static Result<ArrayD> from_parts(S storage, LayoutDyn layout) {
    auto ok = layout.validate_storage(storage.size());
    if (!ok) return domain::error::fail(std::move(ok).error());
    return ArrayD(std::move(storage), std::move(layout));
  }

  const S& storage() const noexcept { return storage_; }
  const LayoutDyn& layout() const noexcept { return layout_; }
  std::size_t rank() const noexcept { return layout_.rank(); }
  Result<void> validate() const { return layout_.validate_storage(storage_.size()); }

  // A fixed-rank view of the same buffer: the layout converted to rank N
  // ("rank-checked strides failed fixed-length conversion" on a rank mismatch)
  // and validated against the storage.
  template <std::size_t N>
  Result<view::ArrayView<T, N>> view_fixed() const {
    auto fixed = layout_.template to_fixed<N>();
    if (!fixed) return domain::error::fail(std::move(fixed).error());
    return view::ArrayView<T, N>::from_parts(storage_.data(), *fixed, storage_.size());
  }

 private:
  S storage_;
  LayoutDyn layout_;
};

}  // namespace sorn::application::dynamic

namespace sorn {
using application::dynamic::ArrayD;
}  // namespace sorn
