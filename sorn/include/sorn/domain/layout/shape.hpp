// The element count of a shape: the product of its extents, overflow-checked.
//
// The product of an empty shape is 1 (a rank-0 layout holds one element). A
// shape with an empty axis has 0 elements even when the other extents alone
// would overflow: nothing is ever addressed through it.
#pragma once

#include <cstdint>
#include <span>

#include "sorn/domain/error/error.hpp"

namespace sorn::domain::layout::shape {

// The product of the extents, or `Overflow` "layout shape product". Inline:
// every argument array of every Python call is counted through it.
inline error::Result<std::uint64_t> shape_product(std::span<const std::uint64_t> shape) {
  for (auto e : shape)
    if (e == 0) return std::uint64_t{0};
  std::uint64_t n = 1;
  for (auto e : shape)
    if (__builtin_mul_overflow(n, e, &n)) [[unlikely]] return error::fail(error::SornError::overflow("layout shape product"));
  return n;
}

}  // namespace sorn::domain::layout::shape
