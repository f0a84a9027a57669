// The parts a CPU topology is made of: NUMA nodes, cache levels and physical
// core indexes.
//
// Each is a plain owned value; a node keeps its processor list and distance
// row exactly as sysfs gave them (order and duplicates included), so the
// tables built from them can be checked against the files.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "barvik/law/identity.hpp"

namespace barvik::topology::types::cpu {

// Dense index of a physical core (one group of SMT siblings), from 0.
using CoreId = std::uint32_t;

struct NumaNode {
  std::vector<std::uint32_t> processors;  // as the node's list gives them
  std::vector<std::uint32_t> distances;   // the node's distance row
  law::identity::NumaNodeId id = 0;

  friend bool operator==(const NumaNode&, const NumaNode&) = default;
};

// One data or unified cache.
struct CacheLevel {
  std::optional<std::uint64_t> line_size;        // coherency line size in bytes, when known (> 0)
  std::vector<std::uint32_t> shared_processors;  // never empty
  std::uint64_t size = 0;                        // bytes, > 0
  std::uint32_t level = 0;                       // 1, 2 or 3

  friend bool operator==(const CacheLevel&, const CacheLevel&) = default;
};

}  // namespace barvik::topology::types::cpu
