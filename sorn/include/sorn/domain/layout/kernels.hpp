// Checked offset arithmetic over plain shape/stride lists.
//
// Every address computation of the array core goes through these kernels.
// They take a shape (unsigned extents), signed element strides and an
// unsigned base offset as lists of the same length, so that every fixed rank
// and the dynamic rank share one implementation. All arithmetic is done in
// checked signed 64-bit numbers: an intermediate that does not fit is an
// `Overflow` error naming the step, never a wrapped value.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "sorn/domain/error/error.hpp"

namespace sorn::domain::layout::kernels {

using error::Result;

using Shape = std::span<const std::uint64_t>;
using Strides = std::span<const std::int64_t>;

// (smallest, largest) storage position the layout can reach. A rank-0 layout
// or one with an empty axis reaches only its offset and is not checked further.
Result<std::pair<std::uint64_t, std::uint64_t>> min_max_offsets(Shape shape, Strides strides,
                                                                 std::uint64_t offset);

// Storage position of `index`: offset + sum(index[k] * strides[k]).
Result<std::uint64_t> physical_offset(Shape shape, Strides strides, std::uint64_t offset,
                                      std::span<const std::uint64_t> index);

// Success when every reachable position lies below `storage_len`. A layout
// with an empty axis touches nothing and always passes.
Result<void> validate_storage(Shape shape, Strides strides, std::uint64_t offset, std::uint64_t storage_len);

// Row-major strides for `shape` into `out` (one entry per axis). Every axis
// outside an empty axis gets stride 0; the whole element count must fit a
// signed 64-bit value.
Result<void> c_contiguous_strides(Shape shape, std::span<std::int64_t> out);

// NumPy broadcasting with trailing alignment: fills `out` (one entry per
// target axis) with the source stride on matching axes and 0 on stretched or
// added ones. A target extent of 1 never stretches a source extent.
Result<void> broadcast_strides(Shape source_shape, Strides source_strides, Shape target_shape,
                               std::span<std::int64_t> out);

}  // namespace sorn::domain::layout::kernels
