// Checked offset arithmetic: reachable ranges, element positions, storage fit,
// row-major strides and broadcast strides.
//
// Offsets enter unsigned and are converted to signed 64-bit before any
// arithmetic; every product and running sum goes through the checked
// builtins, and the first step that does not fit decides the Overflow reason.
#include "sorn/domain/layout/kernels.hpp"

#include <string>

#include <sorn_base/fatal.hpp>

#include "sorn/domain/layout/shape.hpp"

namespace sorn::domain::layout::kernels {

using error::fail;
using error::SornError;

namespace {
// Kept unsigned so that extents, indices and offsets are compared before any cast; a value at or
// below it converts to std::int64_t unchanged.
constexpr std::uint64_t I64_MAX = static_cast<std::uint64_t>(INT64_MAX);

// Rank 0 has no zero extent, so it counts as non-empty: it describes a single element.
bool any_empty(Shape shape) {
  for (auto e : shape)
    if (e == 0) return true;
  return false;
}
}  // namespace

// Each axis reaches its extreme at index 0 or at shape[k] - 1, independently of the others, so
// adding the negative spans to lo and the positive ones to hi gives both ends, inclusive. Shape
// {2, 3} with strides {-3, 1} and offset 3 has spans -3 and 2, hence the range 0 to 5.
Result<std::pair<std::uint64_t, std::uint64_t>> min_max_offsets(Shape shape, Strides strides, std::uint64_t offset) {
  // Must come before the loop, where an extent of 0 would make shape[k] - 1 wrap around. The
  // offset is returned unconverted, so even one above I64_MAX passes here.
  if (shape.empty() || any_empty(shape)) return std::pair{offset, offset};
  if (offset > I64_MAX) return fail(SornError::overflow("layout base offset conversion"));
  std::int64_t lo = static_cast<std::int64_t>(offset);
  std::int64_t hi = lo;
  for (std::size_t k = 0; k < shape.size(); ++k) {
    const std::uint64_t bound = shape[k] - 1;
    if (bound > I64_MAX) return fail(SornError::overflow("layout dimension bound conversion"));
    std::int64_t span;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(bound), strides[k], &span))
      return fail(SornError::overflow("layout dimension bound multiplication"));
    // A negative stride lowers the minimum, a positive one raises the maximum.
    if (span < 0 && __builtin_add_overflow(lo, span, &lo))
      return fail(SornError::overflow("layout minimum offset accumulation"));
    if (span > 0 && __builtin_add_overflow(hi, span, &hi))
      return fail(SornError::overflow("layout maximum offset accumulation"));
  }
  // Tested after the last axis because lo only falls. hi starts at the offset and only rises, so
  // it needs no such test.
  if (lo < 0) return fail(SornError::storage("layout accesses negative physical offset " + std::to_string(lo)));
  return std::pair{static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi)};
}

// The axes are checked in order, so an overflow on an early axis is reported before an index out
// of range on a later one. The result is not compared with any storage length; that is the job of
// validate_storage.
Result<std::uint64_t> physical_offset(Shape shape, Strides strides, std::uint64_t offset,
                                      std::span<const std::uint64_t> index) {
  if (index.size() != shape.size()) return fail(SornError::out_of_bounds(index, shape));
  if (offset > I64_MAX) return fail(SornError::overflow("layout base offset conversion"));
  std::int64_t p = static_cast<std::int64_t>(offset);
  for (std::size_t k = 0; k < shape.size(); ++k) {
    if (index[k] >= shape[k]) return fail(SornError::out_of_bounds(index, shape));
    if (index[k] > I64_MAX) return fail(SornError::overflow("layout index conversion"));
    std::int64_t term;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(index[k]), strides[k], &term))
      return fail(SornError::overflow("layout offset multiplication"));
    if (__builtin_add_overflow(p, term, &p)) return fail(SornError::overflow("layout offset accumulation"));
  }
  // Only the final sum is tested, because a partial sum may dip below zero and recover: strides
  // {-1, 1}, offset 0 and index {1, 2} pass through -1 and end at 1.
  if (p < 0) return fail(SornError::storage("layout index accesses negative physical offset " + std::to_string(p)));
  return static_cast<std::uint64_t>(p);
}

Result<void> validate_storage(Shape shape, Strides strides, std::uint64_t offset, std::uint64_t storage_len) {
  if (any_empty(shape)) return {};
  // The count is needed only for its overflow check. Shape {2^33, 2^33} with zero strides reaches
  // just one position, yet its 2^66 elements cannot be counted in 64 bits.
  auto n = shape::shape_product(shape);
  if (!n) return fail(std::move(n).error());
  auto mm = min_max_offsets(shape, strides, offset);
  if (!mm) return fail(std::move(mm).error());
  const auto [lo, hi] = *mm;
  // Both ends are inclusive, hence the strict comparison: offsets 0 to 23 need a length of 24.
  // Rank 0 still needs one element.
  if (lo < storage_len && hi < storage_len) return {};
  return fail(SornError::storage("storage length " + std::to_string(storage_len) +
                                 " does not cover layout physical offsets " + std::to_string(lo) +
                                 "..=" + std::to_string(hi)));
}

// Walks from the last axis to the first, with p holding the product of the extents already passed:
// {2, 3, 4} gives {12, 4, 1}. The first extent is multiplied in as well, so {2^32, 2^32} fails
// although its strides alone would fit. On failure, out is left partly written.
Result<void> c_contiguous_strides(Shape shape, std::span<std::int64_t> out) {
  if (out.size() != shape.size()) sorn_base::fatal("invariant: contiguous strides have one entry per axis");
  std::int64_t p = 1;
  for (std::size_t k = shape.size(); k-- > 0;) {
    out[k] = p;
    // The axes before an empty one get stride 0, so {2, 0} gives {0, 1} while {0, 5} gives {5, 1}.
    // Their extents must still fit a signed 64-bit value.
    if (shape[k] == 0) {
      p = 0;
      continue;
    }
    if (shape[k] > I64_MAX) return fail(SornError::overflow("C-contiguous dimension conversion"));
    if (__builtin_mul_overflow(p, static_cast<std::int64_t>(shape[k]), &p))
      return fail(SornError::overflow("C-contiguous stride multiplication"));
  }
  return {};
}

// Shapes are aligned at their last axes. Source {3, 1} with strides {5, 1} broadcast to {2, 3, 4}
// gives {0, 5, 0}. A wrong length of out is a broken caller contract and fatal, whereas shapes
// that do not match are an ordinary error.
Result<void> broadcast_strides(Shape source_shape, Strides source_strides, Shape target_shape,
                               std::span<std::int64_t> out) {
  if (out.size() != target_shape.size())
    sorn_base::fatal("invariant: broadcast output strides have one entry per target axis");
  const std::size_t r = source_shape.size();
  const std::size_t t = target_shape.size();
  if (t < r) return fail(SornError::incompatible_broadcast(source_shape, target_shape));
  // Zeroing first settles the added leading axes and the stretched ones together; the loop below
  // writes only the axes whose extents match.
  for (auto& s : out) s = 0;
  const std::size_t d = t - r;
  for (std::size_t i = 0; i < r; ++i) {
    // Equality is tested first, so an extent of 1 facing 1 keeps its source stride. A source
    // extent of 3 facing 1 is refused, as broadcasting does not shrink an axis.
    if (source_shape[i] == target_shape[d + i])
      out[d + i] = source_strides[i];
    else if (source_shape[i] != 1)
      return fail(SornError::incompatible_broadcast(source_shape, target_shape));
    // An extent of 1 is stretched: its stride stays 0 (also towards extent 0).
  }
  return {};
}

}  // namespace sorn::domain::layout::kernels
