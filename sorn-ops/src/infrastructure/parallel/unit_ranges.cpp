// Unit-range scheduling: block sizing and the hand-over to the executor's
// unit-range loop. The single-block shortcut lives here, not in the executor,
// so that small work never creates or wakes the global executor.
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

#include <algorithm>

namespace sorn_ops::infrastructure::parallel {

std::uint64_t unit_range_grain(std::uint64_t bytes_per_unit) noexcept {
  if (bytes_per_unit > kBlockBytes) return 1;
  return kBlockBytes / std::max<std::uint64_t>(bytes_per_unit, 1);
}

void schedule_unit_ranges(std::uint64_t total, std::uint64_t bytes_per_unit, UnitRangeFn unit) {
  if (total == 0) return;
  const std::uint64_t grain = unit_range_grain(bytes_per_unit);
  const std::uint64_t blocks = total / grain + (total % grain != 0 ? 1 : 0);
  if (blocks == 1) {
    unit(0, total);
    return;
  }
  tavrel::parallel::for_each_unit_task_range_with(total, grain, unit);
}

}  // namespace sorn_ops::infrastructure::parallel
