// Identities of NUMA nodes.
//
// A node number is a plain u32. Detection accepts numbers below 1024 only; in
// the processor-to-node table the largest u32 marks a processor that no node
// lists, so readers must test for it before using an entry as a node.
#pragma once

#include <cstdint>

namespace barvik::law::identity {

using NumaNodeId = std::uint32_t;

// Processor-table entry of a processor with no known node.
inline constexpr NumaNodeId kNoNode = UINT32_MAX;

// Node numbers at or above this are rejected by detection and by the tables.
inline constexpr std::uint32_t kMaxNodeIdExclusive = 1024;

}  // namespace barvik::law::identity
