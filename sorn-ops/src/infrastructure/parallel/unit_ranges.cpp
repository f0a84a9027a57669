// Unit-range scheduling: block sizing and the hand-over to the executor's
// unit-range loop. The single-block shortcut lives here, not in the executor,
// so that small work never creates or wakes the global executor.
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

#include <algorithm>
#include <atomic>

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
  // Every thread claims runs of `grain` units from one counter until none is
  // left, instead of owning a fixed share: on a machine busy with other
  // processes a thread that starts late (or is preempted) then leaves its
  // work to the others instead of holding everyone up with a whole share.
  // Relaxed: each claim only has to be unique; the units' writes are
  // published to the caller by the executor's join.
  const std::uint64_t pieces = shares * kClaimsPerShare;
  const std::uint64_t grain = total / pieces + (total % pieces != 0 ? 1 : 0);
  // The first run is kept for share 0, which the calling thread runs, so the
  // caller always takes part even when the workers are quick to claim.
  std::atomic<std::uint64_t> next{grain};
  auto share = [&](std::uint64_t i) {
    if (i == 0) unit(0, std::min(grain, total));
    for (;;) {
      const std::uint64_t first = next.fetch_add(grain, std::memory_order_relaxed);
      if (first >= total) return;
      unit(first, std::min(grain, total - first));
    }
  };
  tavrel::parallel::for_each_index_as("tavrel global executor: for_each_unit_task_range_with", shares, share);
}

}  // namespace sorn_ops::infrastructure::parallel
