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

namespace barvik {

// A NUMA node number. In the processor table `kNoNode` marks a processor that
// no node lists.
using NumaNodeId = std::uint32_t;
inline constexpr NumaNodeId kNoNode = UINT32_MAX;
inline constexpr std::uint32_t kMaxNodeIdExclusive = 1024;
inline constexpr std::uint64_t kNoNodeIndex = UINT64_MAX;

// Dense index of a physical core (one group of SMT siblings), from 0.
using CoreId = std::uint32_t;

struct NumaNode {
  std::vector<std::uint32_t> processors;  // as the node's list gives them
  std::vector<std::uint32_t> distances;   // the node's distance row
  NumaNodeId id = 0;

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

// ---- table builders -------------------------------------------------------

// `node_indices`: by node id, the node's position in `nodes`.
std::vector<std::uint64_t> build_node_to_index(std::span<const NumaNode> nodes);

// `adjacent_nodes`: for each node the other nodes ordered nearest first.
std::vector<NumaNodeId> build_adjacent_nodes(std::span<const NumaNode> nodes);

// Writes node `self_index`'s (id, distance) pairs for every other node into
// `scratch`, sorted stably by distance, and returns how many it wrote. The row
// is indexed by node id when it is longer than `max_id`, else by position.
std::size_t fill_adjacency_row(std::size_t self_index, std::span<const std::uint32_t> row,
                               std::span<const NumaNode> nodes, NumaNodeId max_id,
                               std::span<std::pair<NumaNodeId, std::uint32_t>> scratch);

}  // namespace barvik
