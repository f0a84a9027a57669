// Where the calling thread runs: one getcpu system call per query, and a
// per-thread cached node for the allocator's fast paths.
//
// `cached_node` asks once per thread and keeps the answer for the thread's
// life, even after the scheduler moves the thread: it is a placement hint, not
// a fact.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "barvik/topology/cpu.hpp"

namespace barvik {

// (processor, node) of the calling thread; nothing when the call fails or
// answers a processor >= 32768 or a node >= 1024.
std::optional<std::pair<std::uint32_t, NumaNodeId>> query_cpu_locality_os();

// The calling thread's node, asked once per thread; 0 when the query failed.
NumaNodeId cached_node();

}  // namespace barvik
