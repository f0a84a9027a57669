// Exact aliasing test: greedy nesting argument first, then a depth-first
// search over index differences.
//
// Greedy: take the axes in increasing stride magnitude. If each magnitude is
// larger than the whole span the smaller axes can cover, no combination of the
// smaller axes can cancel a step of the larger one, so the layout is
// injective. Equal magnitudes or a magnitude within the covered span leave the
// question open; then the search enumerates differences on every axis but the
// largest and solves for that one's difference, which must be an integer
// within its bounds. Differences are summed in 128-bit arithmetic.
#include "sorn/domain/layout/injectivity.hpp"

#include <limits>
#include <vector>

#include "sorn/domain/layout/shape.hpp"

namespace sorn::domain::layout::kernels {

using error::fail;
using error::Result;
using error::SornError;

namespace {

std::uint64_t magnitude(std::int64_t s) noexcept {
  return s < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
}

enum class Greedy { Injective, Aliases, Undecided };

Result<Greedy> greedy_phase(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides) {
  std::uint64_t covered = 0;
  std::uint64_t last = 0;
  for (;;) {
    std::size_t candidate = shape.size();
    std::uint64_t best = 0;
    for (std::size_t k = 0; k < shape.size(); ++k) {
      if (shape[k] < 2) continue;
      if (strides[k] == 0) return Greedy::Aliases;  // two indices of this axis share one position
      const std::uint64_t m = magnitude(strides[k]);
      if (m > last && (candidate == shape.size() || m < best)) candidate = k, best = m;
    }
    if (candidate == shape.size()) return Greedy::Injective;
    std::size_t same = 0;
    for (std::size_t k = 0; k < shape.size(); ++k)
      if (shape[k] >= 2 && magnitude(strides[k]) == best) ++same;
    if (same > 1 || best <= covered) return Greedy::Undecided;
    std::uint64_t span;
    if (__builtin_mul_overflow(shape[candidate] - 1, best, &span))
      return fail(SornError::overflow("layout injectivity axis span"));
    if (__builtin_add_overflow(covered, span, &covered))
      return fail(SornError::overflow("layout injectivity covered span"));
    last = best;
  }
}

}  // namespace

Result<bool> DifferenceSearch::has_collision(std::size_t axis, __int128 partial, bool non_zero) const {
  if (axis == solved_axis) ++axis;
  if (axis >= shape.size()) {
    // Leaf: the solved axis's difference q must cancel the partial sum.
    if (solved_stride == 0) return false;
    if (partial % solved_stride != 0) return false;
    if (partial == std::numeric_limits<__int128>::min())
      return fail(SornError::overflow("layout injectivity solved difference"));
    const __int128 q = -partial / solved_stride;
    const __int128 bound = static_cast<__int128>(shape[solved_axis]) - 1;
    return (q <= bound && -q <= bound) && (non_zero || q != 0);
  }
  const __int128 reach = static_cast<__int128>(shape[axis] == 0 ? 0 : shape[axis] - 1);
  for (__int128 d = -reach; d <= reach; ++d) {
    __int128 term;
    __int128 sum;
    if (__builtin_mul_overflow(d, static_cast<__int128>(strides[axis]), &term) ||
        __builtin_add_overflow(partial, term, &sum))
      return fail(SornError::overflow("layout injectivity difference sum"));
    auto found = has_collision(axis + 1, sum, non_zero || d != 0);
    if (!found || *found) return found;
  }
  return false;
}

Result<bool> is_injective(std::span<const std::uint64_t> shape, std::span<const std::int64_t> strides) {
  if (shape.empty()) return true;
  for (auto e : shape)
    if (e == 0) return true;
  auto n = shape::shape_product(shape);
  if (!n) return fail(std::move(n).error());
  if (*n < 2) return true;

  auto greedy = greedy_phase(shape, strides);
  if (!greedy) return fail(std::move(greedy).error());
  if (*greedy != Greedy::Undecided) return *greedy == Greedy::Injective;

  // The largest axis is solved for rather than enumerated (the last one among
  // equals), which keeps the number of leaves smallest.
  std::size_t solved = 0;
  for (std::size_t k = 0; k < shape.size(); ++k)
    if (shape[k] >= shape[solved]) solved = k;
  const DifferenceSearch search{shape, strides, solved, strides[solved]};
  auto collision = search.has_collision(0, 0, false);
  if (!collision) return fail(std::move(collision).error());
  return !*collision;
}

}  // namespace sorn::domain::layout::kernels
