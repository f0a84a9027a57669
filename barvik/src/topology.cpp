// The single-node fallback, the processor/node pairs and the node tables.
#include <algorithm>
#include <array>
#include <string>

#include "barvik/topology/cpu.hpp"
#include "sorn_base/fatal.hpp"

namespace barvik::topology::cpu::topology {

// A count of 0 is raised to 1, so the result has at least one processor. adjacent_nodes is not
// filled here, because a lone node has no neighbours.
CpuTopology CpuTopology::single_node(std::uint64_t n) {
  std::uint64_t count = std::max<std::uint64_t>(n, 1);
  // Ids run from 0 to count - 1, so this limit keeps the narrowing cast in the loop below
  // lossless.
  if (count > UINT32_MAX) sorn_base::fatal("invariant: logical processor count must fit a u32 processor id");
  CpuTopology topology;
  NumaNode node;
  node.id = 0;
  node.distances = {10};
  node.processors.reserve(count);
  for (std::uint64_t p = 0; p < count; ++p) node.processors.push_back(static_cast<std::uint32_t>(p));
  topology.nodes.push_back(std::move(node));
  topology.processor_nodes.assign(count, 0);
  topology.node_indices = tables::build_node_to_index(topology.nodes);
  topology.logical_processors = count;
  return topology;
}

// Pairs come out in ascending processor order, with the gaps left out: a table of {0, kNoNode, 3}
// gives (0, 0) and (2, 3).
std::vector<std::pair<std::uint32_t, NumaNodeId>> CpuTopology::processor_node_pairs() const {
  std::vector<std::pair<std::uint32_t, NumaNodeId>> pairs;
  for (std::size_t p = 0; p < processor_nodes.size(); ++p) {
    if (processor_nodes[p] == law::identity::kNoNode) continue;
    if (p > UINT32_MAX) sorn_base::fatal("invariant: processor table length is capped at 32768");
    pairs.emplace_back(static_cast<std::uint32_t>(p), processor_nodes[p]);
  }
  return pairs;
}

}  // namespace barvik::topology::cpu::topology

namespace barvik::topology::cpu::tables {

using law::identity::kMaxNodeIdExclusive;

// Inverts the node list into a table from id to position. Ids 0, 1 and 3 give {0, 1, kNoNodeIndex,
// 2}; an empty list gives a single kNoNodeIndex entry.
std::vector<std::uint64_t> build_node_to_index(std::span<const NumaNode> nodes) {
  NumaNodeId max_id = 0;
  for (const NumaNode& node : nodes) max_id = std::max(max_id, node.id);
  // Must come before the allocation, whose size follows the largest id and not the number of
  // nodes.
  if (max_id >= kMaxNodeIdExclusive) {
    sorn_base::fatal("invariant check failed: NUMA node ID " + std::to_string(max_id) +
                     " exceeds maximum limit of " + std::to_string(kMaxNodeIdExclusive));
  }
  std::vector<std::uint64_t> indices(static_cast<std::size_t>(max_id) + 1, topology::kNoNodeIndex);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (indices[nodes[i].id] != topology::kNoNodeIndex) {
      sorn_base::fatal("invariant check failed: duplicate NUMA node ID " + std::to_string(nodes[i].id) +
                       " found in topology");
    }
    indices[nodes[i].id] = i;
  }
  return indices;
}

// Writes (id, distance) pairs for the other nodes to the front of scratch, nearest first, and
// returns how many. The caller must provide room for nodes.size() - 1 pairs; nothing here checks
// it.
std::size_t fill_adjacency_row(std::size_t self_index, std::span<const std::uint32_t> row,
                               std::span<const NumaNode> nodes, NumaNodeId max_id,
                               std::span<std::pair<NumaNodeId, std::uint32_t>> scratch) {
  // Linux writes distance rows indexed by node id; a row too short for the
  // largest id can only be indexed by position among the nodes found.
  const bool by_id = row.size() > max_id;
  std::size_t count = 0;
  for (std::size_t j = 0; j < nodes.size(); ++j) {
    if (j == self_index) continue;
    std::size_t index = by_id ? nodes[j].id : j;
    // A value the row lacks counts as 20, so a short row still yields a pair for that node.
    std::uint32_t distance = index < row.size() ? row[index] : 20;
    scratch[count++] = {nodes[j].id, distance};
  }
  // Stable: equal distances keep node order, which is ascending id.
  std::stable_sort(scratch.begin(), scratch.begin() + count,
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  return count;
}

// The result is flat: n rows of n - 1 ids, so the neighbours of the node at position k start at k
// * (n - 1). Fewer than two nodes give an empty table.
std::vector<NumaNodeId> build_adjacent_nodes(std::span<const NumaNode> nodes) {
  const std::size_t n = nodes.size();
  if (n < 2) return {};
  NumaNodeId max_id = 0;
  for (const NumaNode& node : nodes) max_id = std::max(max_id, node.id);
  std::vector<NumaNodeId> table;
  table.reserve(n * (n - 1));
  std::array<std::pair<NumaNodeId, std::uint32_t>, 128> fixed{};
  std::vector<std::pair<NumaNodeId, std::uint32_t>> heap;
  std::span<std::pair<NumaNodeId, std::uint32_t>> scratch(fixed);
  // A row needs n - 1 pairs, so the stack buffer serves up to 128 nodes without a heap allocation.
  if (n > 128) {
    heap.resize(n - 1);
    scratch = heap;
  }
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t count = fill_adjacency_row(k, nodes[k].distances, nodes, max_id, scratch);
    // scratch is reused between rows, so count marks where the valid pairs end.
    for (std::size_t i = 0; i < count; ++i) table.push_back(scratch[i].first);
  }
  table.shrink_to_fit();
  return table;
}

}  // namespace barvik::topology::cpu::tables
