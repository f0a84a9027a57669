// The non-generic parts of the binary elementwise map (shape validation, the
// contiguous-run test, the strided description) and the
// one compiled copy of the map per operation marker.
#include "sorn_ops/application/map/binary.hpp"

#include <algorithm>
#include <utility>

#include "sorn_ops/application/index/mutable_output.hpp"
#include "sorn_ops/application/strided/traversal.hpp"
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

namespace sorn_ops::application::map {
namespace {

using sorn::domain::error::fail;
using strided::StridedDescription;

sorn::Result<void> validate_operand(const F32View& operand, const F32ViewMut& out) {
  auto broadcast = operand.layout().broadcast(out.shape());
  if (!broadcast) return fail(std::move(broadcast).error());
  return {};
}

}  // namespace

namespace detail {

sorn::Result<StridedDescription> describe_strided(const F32View& a, const F32View& b, const F32ViewMut& out,
                                                  const CacheGeometry& geometry) {
  if (auto fits = a.validate(); !fits) return fail(std::move(fits).error());
  if (auto fits = b.validate(); !fits) return fail(std::move(fits).error());
  if (auto ok = index::validate_mutable_output(out, "binary map"); !ok) return fail(std::move(ok).error());
  auto n = out.layout().element_count();
  if (!n) return fail(std::move(n).error());
  auto a_layout = a.layout().broadcast(out.shape());
  if (!a_layout) return fail(std::move(a_layout).error());
  auto b_layout = b.layout().broadcast(out.shape());
  if (!b_layout) return fail(std::move(b_layout).error());
  const std::uint64_t tile = tile_elements(geometry);
  return StridedDescription{out.shape(), *a_layout, *b_layout, *n, out.layout(), tile, tile};
}

}  // namespace detail

sorn::Result<void> validate_binary_shapes(const F32View& a, const F32View& b, const F32ViewMut& out) {
  if (auto ok = validate_operand(a, out); !ok) return ok;
  return validate_operand(b, out);
}

std::optional<ContiguousOperands> contiguous_operands(const F32View& a, const F32View& b, const F32ViewMut& out) {
  if (a.shape() != out.shape() || b.shape() != out.shape()) return std::nullopt;
  if (a.strides() != out.strides() || b.strides() != out.strides()) return std::nullopt;
  // The read-only view of out yields its run even when the flag is set: the
  // run is exactly out's own elements.
  auto out_run = out.view().dense_slice();
  if (!out_run) return std::nullopt;
  auto a_run = a.dense_slice();
  auto b_run = b.dense_slice();
  if (!a_run || !b_run) return std::nullopt;
  std::span<float> out_mut;
  if (!out_run->empty()) out_mut = std::span<float>(out.data() + out.offset(), out_run->size());
  return ContiguousOperands{*a_run, *b_run, out_mut};
}

std::uint64_t tile_elements(const CacheGeometry& geometry) noexcept {
  if (geometry.line_bytes == 0) return UINT64_MAX;
  return std::max<std::uint64_t>(geometry.line_bytes / sizeof(float), 1);
}

#define SORN_OPS_INSTANTIATE_BINARY_MAP(OP)                                                                   \
  template sorn::Result<void> binary_map_with_cache_line<OP>(const F32View&, const F32View&, const F32ViewMut&); \
  template sorn::Result<void> binary_map_with_geometry<OP>(const F32View&, const F32View&, const F32ViewMut&,   \
                                                            const CacheGeometry&, std::uint64_t);
SORN_OPS_INSTANTIATE_BINARY_MAP(AddOp)
SORN_OPS_INSTANTIATE_BINARY_MAP(SubOp)
SORN_OPS_INSTANTIATE_BINARY_MAP(MulOp)
SORN_OPS_INSTANTIATE_BINARY_MAP(DivOp)
#undef SORN_OPS_INSTANTIATE_BINARY_MAP

}  // namespace sorn_ops::application::map
