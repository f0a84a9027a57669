// Worker placement from the CPU topology and the thread binding itself.
#include "tavrel/executor/schedule/runtime/placement.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "barvik/topology/linux.hpp"
#include "sorn_base/allocation_failed.hpp"

namespace tavrel::executor::schedule::runtime {

namespace cpu_detect = barvik::topology::cpu::detect;
using barvik::topology::cpu::topology::CpuTopology;

// Fails with InvalidConfiguration when no topology is found or when no processor in it is also in
// the affinity mask. Otherwise the remaining processors go to plan, which may give one processor
// to several workers.
std::expected<Pinning, core::ExecutorError> Pinning::detect(std::uint64_t workers) {
  const auto invalid = std::unexpected(core::ExecutorError::of(core::ExecutorError::Kind::InvalidConfiguration));
  std::optional<CpuTopology> topology = cpu_detect::linux::detect();
  if (!topology) return invalid;
  // Only processors the process may run on: binding a worker elsewhere would
  // either be refused or, worse, move work off the processors it was given.
  // An unreadable mask leaves the topology's processors as they are.
  const std::vector<std::uint32_t> mask = cpu_detect::affinity_processors();
  std::vector<Assignment> assignments;
  // The binary search relies on `mask` being in ascending order.
  for (const auto& [processor, node] : topology->processor_node_pairs()) {
    if (!mask.empty() && !std::binary_search(mask.begin(), mask.end(), processor)) continue;
    assignments.push_back(Assignment{node, processor});
  }
  if (assignments.empty()) return invalid;
  return plan(std::move(assignments), workers);
}

// Sorts by processor number and deals them out in turn: processors 5, 2, 3 for five workers give
// 2, 3, 5, 2, 3. With workers to place, `assignments` must not be empty, since its size is the
// divisor.
Pinning plan(std::vector<Assignment> assignments, std::uint64_t workers) {
  std::stable_sort(assignments.begin(), assignments.end(),
                   [](const Assignment& a, const Assignment& b) { return a.processor < b.processor; });
  Pinning pinning;
  pinning.assignments.reserve(workers);
  for (std::uint64_t k = 0; k < workers; ++k) pinning.assignments.push_back(assignments[k % assignments.size()]);
  return pinning;
}

// The result has one entry per worker; an empty entry means no node preference. Without pinning
// all entries stay empty.
std::vector<std::optional<std::uint64_t>> build_worker_nodes(const std::optional<Pinning>& pinning,
                                                             std::uint64_t workers) {
  std::vector<std::optional<std::uint64_t>> nodes(workers);
  if (!pinning) return nodes;
  std::set<std::uint64_t> distinct;
  for (std::uint64_t k = 0; k < workers && k < pinning->assignments.size(); ++k) {
    nodes[k] = pinning->assignments[k].node;
    distinct.insert(pinning->assignments[k].node);
  }
  // One node gives node-local stealing nothing to prefer.
  if (distinct.size() < 2) std::fill(nodes.begin(), nodes.end(), std::nullopt);
  return nodes;
}

std::expected<void, core::PlacementFailure> bind_current_thread(std::uint32_t processor) {
  if (processor > kHighestPinnableProcessor) {
    return std::unexpected(core::PlacementFailure::of(core::PlacementFailure::Kind::OutOfRange));
  }
  // Rounds up to whole 64-bit words with room for the processor's bit: 63 gives 64 and 64 gives
  // 128.
  const std::size_t cpus = (processor / 64 + 1) * 64;
  cpu_set_t* set = CPU_ALLOC(cpus);
  if (set == nullptr) sorn_base::allocation_failed(CPU_ALLOC_SIZE(cpus));
  const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
  CPU_ZERO_S(bytes, set);
  CPU_SET_S(processor, bytes, set);
  // Process id 0 means the calling thread, so a worker has to call this itself.
  const int rc = sched_setaffinity(0, bytes, set);
  // Saved at once, because freeing the set may change errno.
  const int error = errno;
  CPU_FREE(set);
  if (rc != 0) return std::unexpected(core::PlacementFailure::os(error));
  return {};
}

}  // namespace tavrel::executor::schedule::runtime
