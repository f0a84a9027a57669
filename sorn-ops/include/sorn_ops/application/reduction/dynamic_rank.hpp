// The whole-array sum of a buffer whose rank is known only at run time.
//
// `reduce_all` has one instance per rank 1 to 6; `reduce_all_dyn` builds the
// row-major layout of a shape of any rank, validates it against the buffer
// and chooses the instance of that rank. The order of accumulation is that
// of the chosen instance, so a buffer sums to the same bits whether its rank
// is fixed at compile time or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "sorn/domain/error/error.hpp"

namespace sorn_ops::application::reduction::whole_array {

// The largest rank `reduce_all` has an instance for.
inline constexpr std::size_t MAX_DYNAMIC_RANK = 6;

// The sum of `count` contiguous f32 elements read as an array of extents
// `shape` (row-major; any strides the buffer's owner reports are not used).
// A layout that cannot be built or does not fit `count` elements is its
// SornError; a rank of 0 or above MAX_DYNAMIC_RANK, which no instance serves,
// is no sum at all (an empty optional), checked after the layout. A
// validated layout the reduction still refuses is the fatal internal error
// "invariant: sum requires a view whose layout fits its storage". Touches
// nothing but the buffer, so it may run without any lock of the caller's.
sorn::domain::error::Result<std::optional<float>> reduce_all_dyn(const float* data,
                                                                 std::span<const std::uint64_t> shape,
                                                                 std::uint64_t count);

}  // namespace sorn_ops::application::reduction::whole_array
