// The non-generic parts of the binary elementwise map (shape validation, the
// contiguous-run test, the strided description) and the
// one compiled copy of the map per operation marker.
#include "sorn_ops/application/map/binary.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "sorn_ops/application/index/mutable_output.hpp"
#include "sorn_ops/application/strided/traversal.hpp"
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

namespace sorn_ops::application::map {
namespace {

using sorn::domain::error::fail;
using strided::StridedDescription;

// The storage run of a rank-2 row-major layout with both extents at least 1,
// found without the general contiguity and overflow machinery: every call of
// the Python functions on C-contiguous arrays lands here, and for a 1 x 1
// map that machinery costs more than the arithmetic. Answers nullopt
// whenever the layout is anything else, leaving the verdict to dense_slice,
// so what is accepted and the run it gives are those of dense_slice.
std::optional<std::pair<std::uint64_t, std::uint64_t>> row_major_run(const sorn::Layout<2>& l,
                                                                     std::uint64_t storage_len) {
  const auto [rows, cols] = l.shape;
  if (rows == 0 || cols == 0) return std::nullopt;
  // Axes of extent 1 are skipped by the contiguity test.
  if (cols != 1 && l.strides[1] != 1) return std::nullopt;
  if (rows != 1 && static_cast<std::uint64_t>(l.strides[0]) != cols) return std::nullopt;
  if (rows != 1 && l.strides[0] < 0) return std::nullopt;
  std::uint64_t n = 0, end = 0;
  if (__builtin_mul_overflow(rows, cols, &n) || __builtin_add_overflow(l.offset, n, &end) || end > storage_len) {
    return std::nullopt;
  }
  return std::pair{l.offset, n};
}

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
  if (const auto o = row_major_run(out.layout(), out.storage_len())) {
    const auto ra = row_major_run(a.layout(), a.storage_len());
    const auto rb = row_major_run(b.layout(), b.storage_len());
    if (ra && rb) {
      return ContiguousOperands{{a.data() + ra->first, ra->second},
                                {b.data() + rb->first, rb->second},
                                {out.data() + o->first, o->second}};
    }
  }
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

std::optional<ContiguousOperands> scalar_operand(const F32View& a, const F32View& b, const F32ViewMut& out) {
  // A shared window takes the strided route, which refuses it, as it would
  // without this route.
  if (out.shared_window() || b.shape() != std::array<std::uint64_t, 2>{1, 1}) return std::nullopt;
  const auto element = row_major_run(b.layout(), b.storage_len());
  if (!element) return std::nullopt;
  auto runs = contiguous_operands(a, a, out);
  if (!runs) return std::nullopt;
  runs->b = std::span<const float>(b.data() + element->first, 1);
  return runs;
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
