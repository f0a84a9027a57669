// Row-major strides for a run-time rank. Every axis outside an empty axis gets
// stride 0, and the whole element count (first axis included) must fit a
// signed 64-bit value.
#include "sorn/domain/dynamic/layout.hpp"

namespace sorn::domain::dynamic {

error::Result<LayoutDyn> LayoutDyn::c_contiguous(std::span<const std::uint64_t> shape) {
  LayoutDyn out;
  out.shape.assign(shape.begin(), shape.end());
  out.strides.assign(shape.size(), 0);
  std::int64_t p = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    out.strides[k] = p;
    if (shape[k] == 0) {
      p = 0;
      continue;
    }
    if (shape[k] > static_cast<std::uint64_t>(INT64_MAX))
      return error::fail(error::SornError::overflow("C-contiguous dimension conversion"));
    if (__builtin_mul_overflow(p, static_cast<std::int64_t>(shape[k]), &p))
      return error::fail(error::SornError::overflow("C-contiguous stride multiplication"));
  }
  return out;
}

}  // namespace sorn::domain::dynamic
