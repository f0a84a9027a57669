// Layout<N>: where each element of a rank-N strided array lies in a flat storage.
//
// A layout is a plain value (shape, signed element strides, base offset); the
// element at (i0, ..., iN-1) lies at offset + sum(ik * strides[k]). It holds no
// storage and enforces nothing by itself: a layout is trusted only after
// `validate_storage` has accepted it against a storage length. Ranks 1 to 6.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "sorn/domain/error/error.hpp"
#include "sorn/domain/layout/contiguity.hpp"
#include "sorn/domain/layout/injectivity.hpp"
#include "sorn/domain/layout/kernels.hpp"
#include "sorn/domain/layout/shape.hpp"

namespace sorn::domain::layout {

inline constexpr std::size_t MAX_RANK = 6;

template <std::size_t N>
  requires(N >= 1 && N <= MAX_RANK)
struct Layout {
  static constexpr std::size_t rank = N;
  using Index = std::array<std::uint64_t, N>;
  using ShapeArray = std::array<std::uint64_t, N>;
  using StrideArray = std::array<std::int64_t, N>;

  ShapeArray shape{};
  StrideArray strides{};
  std::uint64_t offset = 0;

  bool operator==(const Layout&) const = default;

  // Row-major strides for `shape`, offset 0. Every axis outside an empty axis
  // gets stride 0; the whole element count must fit a signed 64-bit value.
  static error::Result<Layout> c_contiguous(const ShapeArray& shape);

  error::Result<std::pair<std::uint64_t, std::uint64_t>> min_max_offsets() const {
    return kernels::min_max_offsets(shape, strides, offset);
  }
  error::Result<std::uint64_t> physical_offset(const Index& index) const {
    return kernels::physical_offset(shape, strides, offset, index);
  }
  error::Result<void> validate_storage(std::uint64_t storage_len) const {
    return kernels::validate_storage(shape, strides, offset, storage_len);
  }
  error::Result<std::uint64_t> element_count() const { return shape::shape_product(shape); }
  bool is_c_contiguous() const noexcept { return contiguity::is_c_contiguous(shape, strides); }
  bool is_f_contiguous() const noexcept { return contiguity::is_f_contiguous(shape, strides); }
  error::Result<bool> is_injective() const { return kernels::is_injective(shape, strides); }

  // The same storage seen with `target`'s shape: matching axes keep their
  // stride, stretched axes (extent 1 in this layout) get stride 0.
  error::Result<Layout> broadcast(const ShapeArray& target) const;

  // Axes permuted: new axis k is old axis axes[k]. {1, 0} swaps a matrix.
  error::Result<Layout> transpose(const std::array<std::size_t, N>& axes) const;
};

// ---- implementation ---------------------------------------------------------

template <std::size_t N>
  requires(N >= 1 && N <= MAX_RANK)
error::Result<Layout<N>> Layout<N>::c_contiguous(const ShapeArray& shape) {
  Layout out;
  out.shape = shape;
  auto s = kernels::c_contiguous_strides(out.shape, out.strides);
  if (!s) return error::fail(std::move(s).error());
  return out;
}

// Shared tail of broadcast and transpose: the new layout's element count must
// fit and its reachable positions must be computable.
namespace detail {
template <std::size_t N>
error::Result<void> check_derived(const Layout<N>& l) {
  bool any_zero = false;
  for (auto e : l.shape) any_zero = any_zero || e == 0;
  if (!any_zero) {
    auto n = l.element_count();
    if (!n) return error::fail(std::move(n).error());
  }
  auto mm = l.min_max_offsets();
  if (!mm) return error::fail(std::move(mm).error());
  return {};
}
}  // namespace detail

template <std::size_t N>
  requires(N >= 1 && N <= MAX_RANK)
error::Result<Layout<N>> Layout<N>::broadcast(const ShapeArray& target) const {
  Layout out;
  out.shape = target;
  out.offset = offset;
  auto b = kernels::broadcast_strides(shape, strides, target, out.strides);
  if (!b) return error::fail(std::move(b).error());
  auto c = detail::check_derived(out);
  if (!c) return error::fail(std::move(c).error());
  return out;
}

template <std::size_t N>
  requires(N >= 1 && N <= MAX_RANK)
error::Result<Layout<N>> Layout<N>::transpose(const std::array<std::size_t, N>& axes) const {
  std::array<bool, N> used{};
  for (std::size_t a : axes) {
    if (a >= N)
      return error::fail(error::SornError::storage("Axis " + std::to_string(a) + " out of range for transposition"));
    if (used[a])
      return error::fail(error::SornError::storage("Duplicate axis " + std::to_string(a) + " in transposition"));
    used[a] = true;
  }
  Layout out;
  out.offset = offset;
  for (std::size_t k = 0; k < N; ++k) {
    out.shape[k] = shape[axes[k]];
    out.strides[k] = strides[axes[k]];
  }
  auto c = detail::check_derived(out);
  if (!c) return error::fail(std::move(c).error());
  return out;
}

}  // namespace sorn::domain::layout

namespace sorn {
using domain::layout::Layout;
using domain::layout::MAX_RANK;
}  // namespace sorn
