// The binary elementwise map: out[i, j] = a[i, j] op b[i, j] for rank-2 f32
// views, a and b broadcast one way to out's shape. It is the whole body of
// the Python functions add, sub, mul and div.
//
// The one idea: the map picks the cheapest route the operands allow.
// Identical shapes and strides, all three dense (row- or column-major) inside
// their storage: element k of each storage run is the same logical element,
// so one slice kernel runs over the three runs. Anything else is walked
// through the strides. Either way, the work is shared out by its size: one
// thread per kMinBytesPerParticipant of traffic (12 bytes an element), up to
// the executor's workers plus the caller; less than two such shares stays on
// the calling thread. Each element is one IEEE operation on its own
// operands, so results are the same bits on every route and thread count.
//
// Broadcasting is one-directional: out has the shape the caller wants (a's
// shape, for the Python functions), and an operand larger than out on an axis
// is IncompatibleBroadcast from the operand's shape to out's. Validation runs
// before anything is written; a failing call leaves out untouched. The map
// only reads a and b and only writes out; out must not overlap a or b (the
// Python entry points pass a freshly allocated output).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "sorn/application/view/immutable.hpp"
#include "sorn/application/view/mutable_core.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/map/ops.hpp"
#include "sorn_ops/application/strided/traversal.hpp"
#include "sorn_ops/infrastructure/cache/geometry.hpp"
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

namespace sorn_ops::application::map {

using F32View = sorn::ArrayView<float, 2>;
using F32ViewMut = sorn::ArrayViewMut<float, 2>;
using infrastructure::cache::CacheGeometry;

// Each operand must broadcast to out's shape (a checked first), with an
// element count that fits and computable offsets. Storage lengths and out's
// own layout are not looked at here.
sorn::Result<void> validate_binary_shapes(const F32View& a, const F32View& b, const F32ViewMut& out);

// The three storage runs of the contiguous routes, when a, b and out have
// identical shapes and strides and each passes the C- or F-contiguity test
// with its run inside its storage. out's shared-window flag plays no part:
// such a run covers exactly out's own elements.
struct ContiguousOperands {
  std::span<const float> a;
  std::span<const float> b;
  std::span<float> out;
};
std::optional<ContiguousOperands> contiguous_operands(const F32View& a, const F32View& b, const F32ViewMut& out);

// The runs of a and out as `contiguous_operands` finds them, when b is one
// element (shape 1 x 1, broadcast over all of out) inside its storage and
// out's window is its own: b is then that element alone. A column (n x 1)
// or a single row plus a scalar has lines of one element, or one line,
// which the strided walk would run one line per kernel call or on one
// thread.
std::optional<ContiguousOperands> scalar_operand(const F32View& a, const F32View& b, const F32ViewMut& out);

// The least memory traffic worth a thread of its own: 4 MiB (349525
// elements at 12 bytes). Measured with add on the 8-processor development VM
// while other processes kept it at a load of about 13, medians of 15 rounds
// against the serial map: with 1 MiB a thread, 512 x 512 (3 MiB, three
// threads) took twice the serial time, waking and joining workers that
// other processes delay costing more than the 250 us of work; with 4 MiB,
// 1024 x 1024 (12 MiB, three threads) took half the serial time and
// 4096 x 4096 (nine threads) 0.6 of it. So a map goes parallel from 8 MiB
// of traffic (two shares, a 836 x 836 map) on. The reported level-3 size
// plays no part: a VM can report any size (480 MiB here, which kept every
// map below 40 million elements on one core).
inline constexpr std::uint64_t kMinBytesPerParticipant = std::uint64_t{4} << 20;

// Threads for a map of n output elements: one per `min_bytes` of traffic
// (12 bytes an element, saturating), at most `capacity` (the executor's
// workers plus the caller), at least 1. `capacity` is asked only when the
// work has two shares or more, so small maps never create the executor.
template <class Capacity>
std::uint64_t map_participants(std::uint64_t n, std::uint64_t min_bytes, const Capacity& capacity) {
  const std::uint64_t bytes = strided::saturating_mul(strided::kBytesPerElement, n);
  const std::uint64_t shares = bytes / std::max<std::uint64_t>(min_bytes, 1);
  if (shares < 2) return 1;
  return std::max<std::uint64_t>(std::min(shares, capacity()), 1);
}

// Elements of one cache line of f32, the tile side of the strided walk; a
// line size of 0 means "no tiling".
std::uint64_t tile_elements(const CacheGeometry& geometry) noexcept;

namespace detail {
// The strided routes' checks, in order (a's and b's storage, out's
// exclusivity, storage fit and injectivity under the name "binary map", the
// element count, the broadcast layouts), then their description. These
// checks are what lets the parallel walk index without bounds checks.
sorn::Result<strided::StridedDescription> describe_strided(const F32View& a, const F32View& b,
                                                           const F32ViewMut& out, const CacheGeometry& geometry);
}  // namespace detail

// The map with a given cache geometry (its line size sets the strided
// tiles) and a given least traffic per thread: validation, then the
// contiguous routes when `contiguous_operands` finds runs, else the strided
// ones; on one thread or shared out by `map_participants`.
template <BinaryOp Op>
sorn::Result<void> binary_map_with_geometry(const F32View& a, const F32View& b, const F32ViewMut& out,
                                            const CacheGeometry& geometry,
                                            std::uint64_t min_bytes_per_participant = kMinBytesPerParticipant) {
  const auto capacity = [] { return infrastructure::parallel::parallel_capacity(); };
  // Three views of one shape whose dense runs lie inside their storage pass
  // the shape validation by construction (each broadcast is the identity and
  // each run's offsets are computable), so the runs are looked for first and
  // the validation runs only for the other layouts: what a call can fail
  // with, and in which order, is unchanged.
  if (auto runs = contiguous_operands(a, b, out)) {
    const std::uint64_t p = map_participants(runs->out.size(), min_bytes_per_participant, capacity);
    if (p == 1) {
      Op::slice(runs->a, runs->b, runs->out);
    } else {
      infrastructure::parallel::schedule_shares_mut(runs->out, p, strided::parallel_slice_into<Op>(runs->a, runs->b));
    }
    return {};
  }
  // The same holds when b is a single element and a and out are such runs:
  // the whole map is one line of a against that element.
  if constexpr (requires { Op::kind; }) {
    if (auto runs = scalar_operand(a, b, out)) {
      const std::uint64_t p = map_participants(runs->out.size(), min_bytes_per_participant, capacity);
      const auto line = [&](std::uint64_t start, std::span<float> run) {
        const domain::scalar::ElementwiseRows one{.rows = 1, .cols = run.size(), .b_step = 0};
        // The run's extents fit by construction; the kernel row falls back
        // to portable code itself.
        if (!map::F32Scalar::binary_rows(Op::kind, runs->a.subspan(start, run.size()), runs->b, run, one))
          sorn_base::fatal("invariant: a scalar-operand run fits its slices");
      };
      if (p == 1) {
        line(0, runs->out);
      } else {
        infrastructure::parallel::schedule_shares_mut(runs->out, p, line);
      }
      return {};
    }
  }
  if (auto ok = validate_binary_shapes(a, b, out); !ok) return ok;
  auto d = detail::describe_strided(a, b, out, geometry);
  if (!d) return sorn::domain::error::fail(std::move(d).error());
  if (const std::uint64_t p = map_participants(d->n, min_bytes_per_participant, capacity); p > 1) {
    strided::strided_parallel<Op>(*d, a.data(), b.data(), out.data(), p);
    return {};
  }
  // describe_strided found the shared-window flag clear, so the whole window
  // belongs to out alone.
  return strided::strided_serial<Op>(*d, out.whole_window(), a.storage(), b.storage());
}

// The map with the process-wide cache geometry. This is the call behind the
// Python functions add, sub, mul and div (with AddOp, SubOp, MulOp, DivOp).
template <BinaryOp Op>
sorn::Result<void> binary_map_with_cache_line(const F32View& a, const F32View& b, const F32ViewMut& out) {
  return binary_map_with_geometry<Op>(a, b, out, infrastructure::cache::cached_cache_geometry());
}

// Compiled once, in map/binary.cpp, for the four markers.
#define SORN_OPS_DECLARE_BINARY_MAP(OP)                                                                      \
  extern template sorn::Result<void> binary_map_with_cache_line<OP>(const F32View&, const F32View&,         \
                                                                     const F32ViewMut&);                     \
  extern template sorn::Result<void> binary_map_with_geometry<OP>(const F32View&, const F32View&,           \
                                                                   const F32ViewMut&, const CacheGeometry&,  \
                                                                   std::uint64_t);
SORN_OPS_DECLARE_BINARY_MAP(AddOp)
SORN_OPS_DECLARE_BINARY_MAP(SubOp)
SORN_OPS_DECLARE_BINARY_MAP(MulOp)
SORN_OPS_DECLARE_BINARY_MAP(DivOp)
#undef SORN_OPS_DECLARE_BINARY_MAP

}  // namespace sorn_ops::application::map
