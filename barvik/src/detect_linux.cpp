// Linux topology detection: NUMA nodes, their processor lists and distance
// rows, the processor table and the node tables; caches, efficiency classes
// and cores come from their own detectors.
#include <algorithm>
#include <sstream>

#include "barvik/topology/linux.hpp"
#include "sorn_base/fatal.hpp"
#include "sysfs_io.hpp"

namespace barvik::linux {
namespace {

std::uint64_t parallelism(const SysfsRoots& roots) {
  if (roots.available_parallelism) return *roots.available_parallelism;
  return available_parallelism().value_or(1);
}

// First 1024 tokens that parse; the others are dropped without counting.
std::vector<std::uint32_t> parse_distance_row(const std::string& text) {
  std::vector<std::uint32_t> row;
  std::istringstream tokens(text);
  std::string token;
  while (row.size() < 1024 && tokens >> token) {
    if (auto value = parse_decimal_u32(token)) row.push_back(*value);
  }
  return row;
}

std::string node_dir(const std::string& root, std::uint32_t id) {
  std::string dir = root;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "node" + std::to_string(id);
}

}  // namespace

std::optional<CpuTopology> detect(const SysfsRoots& roots) {
  // Node numbers must fit u32 and be below 1024; at most 1024 of them.
  std::vector<std::uint32_t> ids;
  if (auto entries = sysfs::numbered_entries(roots.node_root, "node", kMaxNodeIdExclusive - 1)) {
    for (const auto& [number, path] : *entries) {
      if (ids.size() == kMaxNodeIdExclusive) break;
      ids.push_back(static_cast<std::uint32_t>(number));
    }
  }
  if (ids.empty()) return CpuTopology::single_node(parallelism(roots));
  std::sort(ids.begin(), ids.end());

  CpuTopology topology;
  std::vector<std::pair<std::uint32_t, NumaNodeId>> pairs;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    NumaNode node;
    node.id = ids[i];
    const std::string dir = node_dir(roots.node_root, ids[i]);
    if (auto list = sysfs::read_file(dir + "/cpulist")) node.processors = parse_cpu_list(*list);
    for (std::uint32_t p : node.processors) pairs.emplace_back(p, ids[i]);
    if (auto distance = sysfs::read_file(dir + "/distance")) {
      node.distances = parse_distance_row(*distance);
    } else {
      node.distances.assign(ids.size(), 20);
      node.distances[i] = 10;
    }
    topology.nodes.push_back(std::move(node));
  }

  const std::uint64_t logical = parallelism(roots);
  std::uint64_t table_len = logical;
  for (const auto& [p, node] : pairs) table_len = std::max<std::uint64_t>(table_len, std::uint64_t{p} + 1);
  if (table_len > kMaxProcessors) {
    sorn_base::fatal("invariant check failed: processor count " + std::to_string(table_len) +
                     " exceeds maximum limit of 32768");
  }
  // Later pairs win, so a processor listed by several nodes keeps the highest.
  topology.processor_nodes.assign(table_len, kNoNode);
  for (const auto& [p, node] : pairs) topology.processor_nodes[p] = node;
  topology.node_indices = build_node_to_index(topology.nodes);
  topology.adjacent_nodes = build_adjacent_nodes(topology.nodes);
  topology.caches = detect_caches(roots.cpu_root);
  topology.efficiency_classes = detect_efficiency_classes(roots.cpu_root, logical);
  topology.core_ids = detect_core_ids(roots.cpu_root, logical);
  topology.logical_processors = std::max<std::uint64_t>(logical, 1);
  return topology;
}

}  // namespace barvik::linux
