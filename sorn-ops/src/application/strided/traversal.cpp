// The non-generic parts of the strided traversal: walk selection, the
// parallel unit plan and the checked start positions.
#include "sorn_ops/application/strided/traversal.hpp"

namespace sorn_ops::application::strided {
namespace {

std::uint64_t magnitude(std::int64_t stride) noexcept {
  // Unsigned negation keeps INT64_MIN representable.
  return stride < 0 ? 0 - static_cast<std::uint64_t>(stride) : static_cast<std::uint64_t>(stride);
}

}  // namespace

std::uint64_t tile_extent(const StridedDescription& d) noexcept { return std::min(d.input_tile, d.output_tile); }

StridedWalk select_walk(const StridedDescription& d) noexcept {
  const bool wide_step = magnitude(d.a.strides[1]) >= d.input_tile || magnitude(d.b.strides[1]) >= d.input_tile ||
                         magnitude(d.out.strides[1]) >= d.output_tile;
  // A stride of 0 (a broadcast column) is never wide; with tiles of at least
  // one element that follows from the comparison.
  if (wide_step && d.shape[0] > 0 && tile_extent(d) > 0) return StridedWalk::Tiled;
  return StridedWalk::RowWise;
}

ParallelPlan plan_parallel(const StridedDescription& d) noexcept {
  const std::uint64_t rows = d.shape[0];
  const std::uint64_t cols = d.shape[1];
  if (d.n == 0 || cols == 0) return {StridedWalk::RowWise, 0, 0};
  if (select_walk(d) == StridedWalk::RowWise) {
    return {StridedWalk::RowWise, d.n / cols, saturating_mul(kBytesPerElement, cols)};
  }
  const std::uint64_t t = tile_extent(d);
  const std::uint64_t planes = d.n / (rows * cols);
  return {StridedWalk::Tiled, saturating_mul(detail::row_blocks(rows, t), planes),
          saturating_mul(kBytesPerElement, saturating_mul(t, cols))};
}

namespace detail {

void storage_index_out_of_bounds(std::uint64_t index, std::uint64_t len) {
  sorn_base::fatal("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
                   std::to_string(index));
}

sorn::Result<Positions> positions_of(const StridedDescription& d, const std::array<std::uint64_t, 2>& index) {
  auto pa = d.a.physical_offset(index);
  if (!pa) return sorn::domain::error::fail(std::move(pa).error());
  auto pb = d.b.physical_offset(index);
  if (!pb) return sorn::domain::error::fail(std::move(pb).error());
  auto po = d.out.physical_offset(index);
  if (!po) return sorn::domain::error::fail(std::move(po).error());
  return Positions{*pa, *pb, *po};
}

Positions expect_positions_of(const StridedDescription& d, const std::array<std::uint64_t, 2>& index) {
  return sorn::domain::error::expect_ok(positions_of(d, index), kMapsEveryIndex);
}

}  // namespace detail
}  // namespace sorn_ops::application::strided
