// The aliasing test: does a strided layout give every multi-index its own
// storage position?
//
// Two indices i and j collide exactly when their difference d = i - j is a
// non-zero vector with |d[k]| <= shape[k] - 1 and sum(d[k] * strides[k]) = 0.
// A greedy pass settles the usual layouts (strides that nest: each one larger
// than everything the smaller axes together can span); only when it cannot
// decide does `DifferenceSearch` enumerate index differences exactly, solving
// for the difference of the largest axis at each leaf. The offset plays no part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sorn/domain/error/error.hpp"

namespace sorn::domain::layout::kernels {

// true: injective; false: two distinct indices share a position; or an
// `Overflow` when an intermediate does not fit.
error::Result<bool> is_injective(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides);

// The exact search's record; built once per test and only read while searching.
struct DifferenceSearch {
  std::span<const std::uint64_t> shape;
  std::span<const std::int64_t> strides;
  std::size_t solved_axis;
  std::int64_t solved_stride;

  // Whether a non-zero difference vector with a zero sum exists among the
  // choices still open from `axis` on, given the partial sum so far.
  error::Result<bool> has_collision(std::size_t axis, __int128 partial, bool non_zero) const;
};

}  // namespace sorn::domain::layout::kernels
