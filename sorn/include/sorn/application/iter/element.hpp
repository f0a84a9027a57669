// ElementIter<T, N>: the elements of a strided view in logical order.
//
// Logical order is the row-major order of the multi-indices (last axis
// fastest), whatever the view's strides, signs and offset. A row-major dense
// view is walked as one plain run of its storage; any other view by an
// odometer that adds one stride per step and, when an axis wraps, subtracts
// stride * (extent - 1) and carries into the previous axis. The positions the
// odometer can reach were all checked when the view was validated against its
// storage; the iterator re-checks each read and the last index at creation,
// and a violation is a fatal internal error (the iterator returns no errors).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "sorn/domain/error/error.hpp"
#include "sorn/domain/layout/layout.hpp"
#include "sorn/infrastructure/storage/vec.hpp"
#include <sorn_base/fatal.hpp>

namespace sorn::application::view {
template <class T, std::size_t N>
class ArrayView;
}  // namespace sorn::application::view

namespace sorn::application::iter {

using domain::layout::Layout;
using infrastructure::storage::VecStorage;

namespace detail {
[[noreturn]] inline void read_outside_storage(std::int64_t pos, std::uint64_t storage_len) {
  sorn_base::fatal("invariant: element position " + std::to_string(pos) + " lies within storage of length " +
                   std::to_string(storage_len));
}
}  // namespace detail

template <class T, std::size_t N>
class ElementIter {
 public:
  explicit ElementIter(const view::ArrayView<T, N>& view);

  // The next element in logical order, or nothing once exhausted.
  std::optional<T> next() {
    if (run_) {
      if (run_->first == run_->second) return std::nullopt;
      return data_[run_->first++];
    }
    if (front_ == end_) return std::nullopt;
    if (pos_ < 0 || static_cast<std::uint64_t>(pos_) >= storage_len_) detail::read_outside_storage(pos_, storage_len_);
    T value = data_[pos_];
    step();
    ++front_;
    return value;
  }

  // Elements not yet taken.
  std::uint64_t remaining() const noexcept { return run_ ? run_->second - run_->first : end_ - front_; }

  // The remaining elements as a new buffer, in logical order.
  VecStorage<T> collect() {
    std::uint64_t n = remaining();
    if (run_) {
      auto out = VecStorage<T>::copy_of({data_ + run_->first, static_cast<std::size_t>(n)});
      run_->first = run_->second;
      return out;
    }
    VecStorage<T> out = VecStorage<T>::with_capacity(n);
    while (auto v = next()) out.push_back(*v);
    return out;
  }

  // Range-for support: `for (T x : ElementIter(view))`.
  struct Cursor {
    ElementIter* it;
    std::optional<T> current;
    T operator*() const { return *current; }
    Cursor& operator++() {
      current = it->next();
      return *this;
    }
    bool operator==(std::default_sentinel_t) const noexcept { return !current.has_value(); }
  };
  Cursor begin() { return Cursor{this, next()}; }
  std::default_sentinel_t end() const noexcept { return {}; }

 private:
  // One odometer step from the front index to its logical successor.
  void step() noexcept {
    for (std::size_t k = N; k-- > 0;) {
      if (++index_[k] < dims_[k]) {
        pos_ += layout_.strides[k];
        return;
      }
      index_[k] = 0;
      pos_ -= layout_.strides[k] * static_cast<std::int64_t>(dims_[k] - 1);
    }
  }

  const T* data_;
  std::uint64_t storage_len_;
  // [current, end) storage positions of a row-major dense view.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> run_;
  Layout<N> layout_;
  std::array<std::uint64_t, N> dims_;
  std::uint64_t front_ = 0;
  std::uint64_t end_ = 0;
  std::array<std::uint64_t, N> index_{};
  std::int64_t pos_ = 0;
  // The last index and its position: fixed and checked at creation, so that
  // the iterator's limits are known up front. Nothing steps it.
  std::array<std::uint64_t, N> back_index_{};
  std::uint64_t back_pos_ = 0;
};

}  // namespace sorn::application::iter

namespace sorn {
using application::iter::ElementIter;
}  // namespace sorn

// The constructor is defined beside the contiguous copies, which need both the
// view and the array types; this pulls them in for a reader of this header alone.
#include "sorn/application/view/immutable.hpp"
