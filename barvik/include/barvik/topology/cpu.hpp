// The CPU topology model: NUMA nodes, the processor-to-node table, node
// adjacency, cache levels, efficiency classes and physical cores.
//
// A `CpuTopology` is a plain owned value, built whole by a detector (or by the
// single-node fallback), read by its caller and dropped; nothing caches one.
// Readers that only need cache geometry look at `caches`: one `CacheLevel` per
// distinct data or unified cache, a cache shared by several processors listed
// once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "barvik/law/identity.hpp"
#include "barvik/topology/types/cpu.hpp"

namespace barvik::topology::cpu::topology {

using law::identity::NumaNodeId;
using types::cpu::CacheLevel;
using types::cpu::CoreId;
using types::cpu::NumaNode;

// `node_indices` entry of a node id that no node carries.
inline constexpr std::uint64_t kNoNodeIndex = UINT64_MAX;

struct CpuTopology {
  std::vector<NumaNode> nodes;               // ascending unique ids, never empty
  std::vector<NumaNodeId> processor_nodes;   // by processor id; kNoNode where unknown
  std::vector<std::uint64_t> node_indices;   // by node id: position in `nodes`, or kNoNodeIndex
  std::vector<NumaNodeId> adjacent_nodes;    // per node the others, nearest first, rows concatenated
  std::uint64_t logical_processors = 1;      // processors available to the process, >= 1
  std::optional<std::vector<CacheLevel>> caches;
  std::optional<std::vector<std::uint8_t>> efficiency_classes;  // per processor; 0 = least capable
  std::optional<std::vector<CoreId>> core_ids;                  // per processor

  // One node 0 holding processors 0 .. max(n, 1) - 1.
  static CpuTopology single_node(std::uint64_t n);

  // (processor, node) for every processor with a known node, ascending.
  std::vector<std::pair<std::uint32_t, NumaNodeId>> processor_node_pairs() const;

  friend bool operator==(const CpuTopology&, const CpuTopology&) = default;
};

}  // namespace barvik::topology::cpu::topology

// ---- table builders -------------------------------------------------------

namespace barvik::topology::cpu::tables {

using law::identity::NumaNodeId;
using types::cpu::NumaNode;

// `node_indices`: by node id, the node's position in `nodes`.
std::vector<std::uint64_t> build_node_to_index(std::span<const NumaNode> nodes);

// `adjacent_nodes`: for each node the other nodes ordered nearest first.
std::vector<NumaNodeId> build_adjacent_nodes(std::span<const NumaNode> nodes);

// Writes node `self_index`'s (id, distance) pairs for every other node into
// `scratch` (room for nodes.size() - 1 pairs), sorted stably by distance, and
// returns how many it wrote. The row is indexed by node id when it is longer
// than `max_id`, else by position.
std::size_t fill_adjacency_row(std::size_t self_index, std::span<const std::uint32_t> row,
                               std::span<const NumaNode> nodes, NumaNodeId max_id,
                               std::span<std::pair<NumaNodeId, std::uint32_t>> scratch);

}  // namespace barvik::topology::cpu::tables
