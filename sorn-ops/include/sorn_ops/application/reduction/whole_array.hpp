// Whole-array reduction of a strided view of rank 1 to 6 to one value.
//
// The order of accumulation is part of the result, so it is fixed here: a
// view that is dense in row-major or column-major order is reduced in one
// pass over its storage run (column-major views therefore column by column);
// any other view row by row along its last axis, each row's start recomputed
// with the checked offset arithmetic, unit-stride rows (+1 or -1) as storage
// runs and other rows element by element into one running value. The sum
// (`reduce_all`) accumulates f32 in f32.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn/domain/layout/layout.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/reduction/strategies.hpp"

namespace sorn_ops::application::reduction::whole_array {

using sorn::ArrayView;
using sorn::Result;
using sorn::SornError;

// Sum of a contiguous f32 run: the SIMD sum kernel when the processor has
// one, else `reduce_nonempty_slice_portable`. Never fails.
float reduce_nonempty_slice(std::span<const float> x);

// Sixteen partial sums (four accumulators of four lanes) over blocks of 16,
// combined pairwise as (V0 + V1) + (V2 + V3) lane by lane; then up to three
// groups of four added lane-wise; lanes added left to right; a tail of
// n mod 4 elements in its own zero-padded vector, added last. +0.0 when empty.
float reduce_nonempty_slice_portable(std::span<const float> x);

namespace detail {

// Storage run [start, start + len) when it computes without overflow and lies
// inside the storage.
inline std::optional<std::span<const float>> run_in_storage(const float* data, std::uint64_t storage_len,
                                                            std::uint64_t start, std::uint64_t len) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, len, &end) || end > storage_len) return std::nullopt;
  return std::span<const float>(data + start, static_cast<std::size_t>(len));
}

// Element read of the element-by-element case; the view was validated, so a
// position outside the storage is a broken invariant.
template <class E>
E element_at(const E* data, std::uint64_t storage_len, std::int64_t position) {
  if (position < 0 || static_cast<std::uint64_t>(position) >= storage_len) {
    sorn_base::fatal("index out of bounds: the len is " + std::to_string(storage_len) + " but the index is " +
                     std::to_string(position));
  }
  return data[position];
}

// The multi-index of flat row-major position row * cols (last component 0).
template <std::size_t N>
std::array<std::uint64_t, N> row_start_index(const std::array<std::uint64_t, N>& shape, std::uint64_t row) {
  std::array<std::uint64_t, N> index{};
  for (std::size_t k = N - 1; k-- > 0;) {
    index[k] = row % shape[k];
    row /= shape[k];
  }
  return index;
}

// One row of `cols` elements starting at storage position p: a storage run
// when the last stride is +1 or -1 and the run fits, else element by element.
// `acc` is empty before the first row (so the first row's value is taken as
// is, not added to the identity).
template <class Strategy, std::size_t N>
void reduce_row(const ArrayView<typename Strategy::Element, N>& view, std::uint64_t p, std::uint64_t cols,
                std::optional<typename Strategy::Element>& acc) {
  using E = typename Strategy::Element;
  const std::int64_t step = view.strides()[N - 1];
  std::optional<std::uint64_t> run_start;
  if (step == 1) run_start = p;
  // p fits i64 (it came from the checked offset computation), so p - (cols-1)
  // only needs the sign test.
  if (step == -1 && p >= cols - 1) run_start = p - (cols - 1);
  if (run_start) {
    if (auto run = run_in_storage(view.data(), view.storage_len(), *run_start, cols)) {
      const E row_value = Strategy::reduce_run(*run);
      acc = acc ? Strategy::combine(*acc, row_value) : row_value;
      return;
    }
  }
  std::int64_t pos = static_cast<std::int64_t>(p);
  const E first = element_at(view.data(), view.storage_len(), pos);
  E value = acc ? Strategy::combine(*acc, first) : first;
  for (std::uint64_t j = 1; j < cols; ++j) {
    if (__builtin_add_overflow(pos, step, &pos)) pos = -1;  // reported as out of bounds
    value = Strategy::combine(value, element_at(view.data(), view.storage_len(), pos));
  }
  acc = value;
}

}  // namespace detail

// The whole-array reduction under `Strategy`. Errors, in order of discovery:
// the storage validation's; Overflow "layout shape product"; a row's
// physical-offset error; StorageError "all-elements reduction traversal
// produced no elements" (unreachable for a validated non-empty view).
template <class Strategy, std::size_t N>
Result<typename Strategy::Element> reduce_all_with(const ArrayView<typename Strategy::Element, N>& view) {
  using E = typename Strategy::Element;
  if (auto ok = view.validate(); !ok) return sorn::domain::error::fail(std::move(ok).error());
  for (std::uint64_t extent : view.shape())
    if (extent == 0) return Strategy::identity();

  const Result<std::uint64_t> count = view.layout().element_count();
  if (!count) return sorn::domain::error::fail(count.error());

  // Dense in either order: one pass over the storage run, in storage order.
  if (std::optional<std::span<const E>> run = view.dense_slice()) return Strategy::reduce_run(*run);

  const std::uint64_t cols = view.shape()[N - 1];
  const std::uint64_t rows = *count / cols;
  std::optional<E> acc;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const Result<std::uint64_t> p = view.layout().physical_offset(detail::row_start_index<N>(view.shape(), r));
    if (!p) return sorn::domain::error::fail(p.error());
    detail::reduce_row<Strategy, N>(view, *p, cols, acc);
  }
  if (!acc) return sorn::domain::error::fail(SornError::storage("all-elements reduction traversal produced no elements"));
  return *acc;
}

// The expectation its callers place on `reduce_all` over a view they built
// and validated themselves; a failure then is a broken invariant.
inline constexpr const char* SUM_INVARIANT = "invariant: sum requires a view whose layout fits its storage";

// The whole-array sum of an f32 view of rank 1 to 6.
template <std::size_t N>
Result<float> reduce_all(const ArrayView<float, N>& view) {
  return reduce_all_with<strategies::SumAxis, N>(view);
}

}  // namespace sorn_ops::application::reduction::whole_array
