// Dense-order tests: does a (shape, strides) pair walk its elements in one
// gap-free run, in row-major (C) or column-major (F) order?
//
// Axes of extent 1 are skipped whatever their stride, because their stride is
// never multiplied by a non-zero index. An axis of extent 0 is not skipped:
// its stride must still equal the running product. Offset and storage length
// are not part of the tests; callers check the window separately.
#pragma once

#include <cstdint>
#include <span>

namespace sorn::domain::layout::contiguity {

bool is_c_contiguous(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides) noexcept;
bool is_f_contiguous(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides) noexcept;

}  // namespace sorn::domain::layout::contiguity
