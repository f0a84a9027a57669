// Row-major strides for a run-time rank, by the kernel every fixed rank uses.
#include "sorn/domain/dynamic/layout.hpp"

namespace sorn::domain::dynamic {

error::Result<LayoutDyn> LayoutDyn::c_contiguous(std::span<const std::uint64_t> shape) {
  LayoutDyn out;
  out.shape.assign(shape.begin(), shape.end());
  out.strides.assign(shape.size(), 0);
  auto s = layout::kernels::c_contiguous_strides(out.shape, out.strides);
  if (!s) return error::fail(std::move(s).error());
  return out;
}

}  // namespace sorn::domain::dynamic
