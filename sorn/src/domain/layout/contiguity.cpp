// Row-major and column-major density tests: the same walk in opposite axis
// orders, with the expected stride growing by each extent it passes.
#include "sorn/domain/layout/contiguity.hpp"

namespace sorn::domain::layout::contiguity {

namespace {
// One axis of the walk; false when the axis breaks density.
bool accept_axis(std::uint64_t extent, std::int64_t stride, std::int64_t& expected) noexcept {
  if (extent == 1) return true;  // its stride is never multiplied by a non-zero index
  if (extent > static_cast<std::uint64_t>(INT64_MAX)) return false;
  if (stride != expected) return false;
  return !__builtin_mul_overflow(expected, static_cast<std::int64_t>(extent), &expected);
}
}  // namespace

bool is_c_contiguous(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides) noexcept {
  std::int64_t expected = 1;
  for (std::size_t k = shape.size(); k-- > 0;)
    if (!accept_axis(shape[k], strides[k], expected)) return false;
  return true;
}

bool is_f_contiguous(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides) noexcept {
  std::int64_t expected = 1;
  for (std::size_t k = 0; k < shape.size(); ++k)
    if (!accept_axis(shape[k], strides[k], expected)) return false;
  return true;
}

}  // namespace sorn::domain::layout::contiguity
