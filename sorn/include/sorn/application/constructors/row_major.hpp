// The row-major layouts that owning arrays are built with.
//
// Every owning array holds its elements in row-major order at offset 0, with
// exactly as many storage elements as the layout has elements. This file
// builds that layout for a shape, with the overflow checks the array
// constructors report: an extent or running product that does not fit a
// signed 64-bit value is an `Overflow` error, never a wrapped stride.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sorn/domain/error/error.hpp"
#include "sorn/domain/layout/layout.hpp"

namespace sorn::application::constructors {

using domain::error::Result;
using domain::error::SornError;
using domain::layout::Layout;

// Rank 1: ((n), (1), 0). Higher ranks: row-major strides, where every axis
// outside an empty axis has stride 0 ((2, 0) gives (0, 1); (0, 5) gives (5, 1)).
// The layout's reachable positions are checked as well.
template <std::size_t N>
Result<Layout<N>> row_major_layout(const std::array<std::uint64_t, N>& shape) {
  Layout<N> layout;
  if constexpr (N == 1) {
    layout = Layout<1>{shape, {1}, 0};
  } else {
    auto l = Layout<N>::c_contiguous(shape);
    if (!l) return l;
    layout = *l;
  }
  auto mm = layout.min_max_offsets();
  if (!mm) return domain::error::fail(std::move(mm).error());
  return layout;
}

inline SornError length_mismatch(std::uint64_t got, std::uint64_t expected) {
  return SornError::storage("Vector length " + std::to_string(got) + " does not match layout size " +
                            std::to_string(expected));
}

}  // namespace sorn::application::constructors
