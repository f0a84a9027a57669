// Worker placement: which logical processor each worker is bound to when an
// executor is built with pinning, and the per-worker node table that lets a
// worker steal from its own NUMA node first.
//
// Processors are taken from the topology's processor/node pairs that lie in
// the process's affinity mask, in ascending order, and reused round-robin when there are more workers than processors.
// A machine with a single node gets no node table at all.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "tavrel/core/error.hpp"

namespace tavrel::executor::schedule::runtime {

inline constexpr std::uint32_t kHighestPinnableProcessor = 32767;

struct Assignment {
  std::uint64_t node = 0;
  std::uint32_t processor = 0;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

// One assignment per worker, by worker index.
struct Pinning {
  std::vector<Assignment> assignments;

  // From a fresh reading of the topology and of the calling thread's affinity
  // mask; `InvalidConfiguration` when no processor of the mask has a known
  // node.
  static std::expected<Pinning, core::ExecutorError> detect(std::uint64_t workers);
};

// Sorts by processor and gives worker k assignment k mod m; `assignments`
// must not be empty.
Pinning plan(std::vector<Assignment> assignments, std::uint64_t workers);

// Per-worker node, or all absent without pinning or with fewer than two
// distinct nodes.
std::vector<std::optional<std::uint64_t>> build_worker_nodes(const std::optional<Pinning>& pinning,
                                                             std::uint64_t workers);

// Binds the calling thread to `processor`.
std::expected<void, core::PlacementFailure> bind_current_thread(std::uint32_t processor);

}  // namespace tavrel::executor::schedule::runtime
