// Contiguous copies: any strided view turned into an owning row-major Array.
//
// Three routes, fastest first: a view already dense in row-major order is one
// block copy of its storage window; a rank-2 view dense in column-major order
// is a tiled transpose with 256-byte tile edges (so that both the rows read
// and the rows written stay in cache), whose outer tile loop runs over the
// smaller dimension and whose innermost loop runs along the larger one; any
// other view goes through the element iterator. The copies return no errors:
// a view reaching them has been validated, and a violated expectation is a
// fatal internal error.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sorn/application/array/types.hpp"
#include "sorn/application/iter/element.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn/infrastructure/storage/vec.hpp"
#include <sorn_base/fatal.hpp>

namespace sorn::application::iter {

using array::Array;
using domain::error::Result;
using domain::error::SornError;
using view::ArrayView;

// ---- element iterator construction -------------------------------------------

template <class T, std::size_t N>
ElementIter<T, N>::ElementIter(const view::ArrayView<T, N>& v)
    : data_(v.data()), storage_len_(v.storage_len()), layout_(v.layout()), dims_(v.shape()) {
  const std::uint64_t total =
      domain::error::expect_ok(layout_.element_count(), "layout shape product must fit in usize");
  // An empty view yields nothing whatever its offset: it addresses no storage,
  // so an offset past the end of the storage is no fault.
  if (total == 0) {
    run_.emplace(0, 0);
    pos_ = static_cast<std::int64_t>(layout_.offset);
    back_pos_ = layout_.offset;
    return;
  }
  if (layout_.is_c_contiguous()) {
    std::uint64_t end;
    if (__builtin_add_overflow(layout_.offset, total, &end) || end > storage_len_)
      sorn_base::fatal("invariant: contiguous run " + std::to_string(layout_.offset) + " + " + std::to_string(total) +
                       " lies within storage of length " + std::to_string(storage_len_));
    run_.emplace(layout_.offset, end);
  }
  for (std::size_t k = 0; k < N; ++k) back_index_[k] = dims_[k] - 1;
  back_pos_ = domain::error::expect_ok(layout_.physical_offset(back_index_), "invariant: last index is valid");
  front_ = 0;
  end_ = total;
  pos_ = static_cast<std::int64_t>(layout_.offset);
}

// ---- contiguous copies ------------------------------------------------------

// D[i * cols + j] = W[i + j * rows] for a window W holding a rows x cols
// matrix column by column. Fails only when the window does not hold exactly
// rows * cols elements.
template <class T>
Result<VecStorage<T>> dense_transpose(std::span<const T> w, std::uint64_t rows, std::uint64_t cols) {
  std::uint64_t n;
  if (__builtin_mul_overflow(rows, cols, &n))
    return domain::error::fail(SornError::overflow("dense transpose element count"));
  if (w.size() != n)
    return domain::error::fail(SornError::storage("dense transpose source length " + std::to_string(w.size()) +
                                                  " does not match expected " + std::to_string(n)));
  VecStorage<T> d = VecStorage<T>::for_overwrite(n);
  constexpr std::uint64_t tile = 256 / sizeof(T);
  T* out = d.data();
  if (cols >= rows) {
    // Row tiles outside: the innermost loop writes D contiguously.
    for (std::uint64_t i0 = 0; i0 < rows; i0 += tile) {
      const std::uint64_t i1 = std::min(rows, i0 + tile);
      for (std::uint64_t j0 = 0; j0 < cols; j0 += tile) {
        const std::uint64_t j1 = std::min(cols, j0 + tile);
        for (std::uint64_t i = i0; i < i1; ++i)
          for (std::uint64_t j = j0; j < j1; ++j) out[i * cols + j] = w[i + j * rows];
      }
    }
  } else {
    // Column tiles outside: the innermost loop reads W contiguously.
    for (std::uint64_t j0 = 0; j0 < cols; j0 += tile) {
      const std::uint64_t j1 = std::min(cols, j0 + tile);
      for (std::uint64_t i0 = 0; i0 < rows; i0 += tile) {
        const std::uint64_t i1 = std::min(rows, i0 + tile);
        for (std::uint64_t j = j0; j < j1; ++j)
          for (std::uint64_t i = i0; i < i1; ++i) out[i * cols + j] = w[i + j * rows];
      }
    }
  }
  return d;
}

// An owning row-major copy of `v`'s elements in logical order.
template <class T, std::size_t N>
Array<T, N> to_contiguous(const ArrayView<T, N>& v) {
  constexpr const char* kMaterialize = "logical row-major materialization has matching shape and storage";
  const std::uint64_t n =
      domain::error::expect_ok(v.layout().element_count(), "layout shape product must fit in usize");
  VecStorage<T> d;
  if (n == 0) {
    // Nothing to copy; the view's offset may lie anywhere.
  } else if (auto run = v.c_contiguous_slice()) {
    d = VecStorage<T>::copy_of(*run);
  } else if (auto window = v.dense_slice(); N == 2 && window) {
    d = domain::error::expect_ok(dense_transpose<T>(*window, v.shape()[0], v.shape()[N - 1]),
                                 "invariant: dense view fits its transpose storage");
  } else {
    d = ElementIter<T, N>(v).collect();
  }
  return domain::error::expect_ok(Array<T, N>::from_vec(v.shape(), std::move(d)), kMaterialize);
}

}  // namespace sorn::application::iter

// ---- ArrayView members that need the iterator and the array -------------------

namespace sorn::application::view {

template <class T, std::size_t N>
iter::ElementIter<T, N> ArrayView<T, N>::iter() const {
  return iter::ElementIter<T, N>(*this);
}

template <class T, std::size_t N>
array::Array<T, N> ArrayView<T, N>::to_contiguous() const {
  return iter::to_contiguous(*this);
}

}  // namespace sorn::application::view

namespace sorn {
using application::iter::to_contiguous;
}  // namespace sorn
