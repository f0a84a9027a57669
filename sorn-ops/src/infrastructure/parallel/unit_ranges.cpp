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

std::uint64_t parallel_capacity() {
  const std::uint64_t workers = tavrel::executor::global_executor().configuration().worker_count;
  return workers == UINT64_MAX ? workers : workers + 1;
}

void schedule_unit_shares(std::uint64_t total, std::uint64_t shares, UnitRangeFn unit) {
  if (total == 0) return;
  shares = std::clamp<std::uint64_t>(shares, 1, total);
  if (shares == 1) {
    unit(0, total);
    return;
  }
  // Share i covers [i * q + min(i, r), ...) with q = total / shares and
  // r = total % shares: the first r shares carry one unit more.
  const std::uint64_t q = total / shares;
  const std::uint64_t r = total % shares;
  auto share = [&](std::uint64_t i) { unit(i * q + std::min(i, r), q + (i < r ? 1 : 0)); };
  tavrel::parallel::for_each_index_as("tavrel global executor: for_each_unit_task_range_with", shares, share);
}

}  // namespace sorn_ops::infrastructure::parallel
