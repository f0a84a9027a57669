// Rank dispatch of the whole-array sum: one switch from the run-time rank to
// the fixed-rank instance, after the layout has been built and checked once
// in its dynamic form.
#include "sorn_ops/application/reduction/dynamic_rank.hpp"

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/dynamic/layout.hpp"
#include "sorn_ops/application/reduction/whole_array.hpp"

namespace sorn_ops::application::reduction::whole_array {

namespace {

using sorn::domain::error::fail;
using sorn::domain::error::Result;

// The sum of the buffer read through the fixed-rank form of `layout`.
template <std::size_t N>
Result<std::optional<float>> reduce_of_rank(const float* data, const sorn::LayoutDyn& layout, std::uint64_t count) {
  auto fixed = layout.template to_fixed<N>();
  if (!fixed) return fail(std::move(fixed).error());
  auto view = sorn::ArrayView<float, N>::from_parts(data, *fixed, count);
  if (!view) return fail(std::move(view).error());
  return sorn::domain::error::expect_ok(reduce_all<N>(*view), SUM_INVARIANT);
}

}  // namespace

Result<std::optional<float>> reduce_all_dyn(const float* data, std::span<const std::uint64_t> shape,
                                            std::uint64_t count) {
  auto layout = sorn::LayoutDyn::c_contiguous(shape);
  if (!layout) return fail(std::move(layout).error());
  if (auto ok = layout->validate_storage(count); !ok) return fail(std::move(ok).error());

  const std::size_t rank = shape.size();
  // rank 0 wraps around to a huge value, so one comparison rejects 0 and > 6.
  if (rank - 1 > MAX_DYNAMIC_RANK - 1) return std::optional<float>();
  switch (rank) {
    case 1: return reduce_of_rank<1>(data, *layout, count);
    case 2: return reduce_of_rank<2>(data, *layout, count);
    case 3: return reduce_of_rank<3>(data, *layout, count);
    case 4: return reduce_of_rank<4>(data, *layout, count);
    case 5: return reduce_of_rank<5>(data, *layout, count);
    default: return reduce_of_rank<6>(data, *layout, count);
  }
}

}  // namespace sorn_ops::application::reduction::whole_array
