// Element count of a shape, overflow-checked. An empty axis makes the count 0
// before any product is taken, so the count of an empty shape never overflows.
#include "sorn/domain/layout/shape.hpp"

namespace sorn::domain::layout::shape {

error::Result<std::uint64_t> shape_product(std::span<const std::uint64_t> shape) {
  for (auto e : shape)
    if (e == 0) return std::uint64_t{0};
  std::uint64_t n = 1;
  for (auto e : shape)
    if (__builtin_mul_overflow(n, e, &n)) return error::fail(error::SornError::overflow("layout shape product"));
  return n;
}

}  // namespace sorn::domain::layout::shape
