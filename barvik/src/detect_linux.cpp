// Linux topology detection: NUMA nodes, their processor lists and distance
// rows, the processor table and the node tables; caches, efficiency classes
// and cores come from their own detectors.
#include <algorithm>
#include <sstream>

#include "barvik/topology/cpulist.hpp"
#include "barvik/topology/linux.hpp"
#include "sorn_base/fatal.hpp"
#include "sysfs_io.hpp"

namespace barvik::topology::cpu::detect::linux {
namespace {

using law::identity::kMaxNodeIdExclusive;
using law::identity::kNoNode;
using law::identity::NumaNodeId;
using topology::CpuTopology;
using types::cpu::NumaNode;

// L of one detection: never 0, since a failed query counts as one processor.
std::uint64_t parallelism(const SysfsRoots& roots) {
  std::uint64_t count = roots.available_parallelism ? *roots.available_parallelism
                                                     : available_parallelism().value_or(1);
  return std::max<std::uint64_t>(count, 1);
}

// First 1024 tokens that parse; the others are dropped without counting.
std::vector<std::uint32_t> parse_distance_row(const std::string& text) {
  std::vector<std::uint32_t> row;
  std::istringstream tokens(text);
  std::string token;
  while (row.size() < 1024 && tokens >> token) {
    if (auto value = cpulist::parse_decimal_u32(token)) row.push_back(*value);
  }
  return row;
}

std::string node_dir(const std::string& root, std::uint32_t id) {
  std::string dir = root;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + "node" + std::to_string(id);
}

// Node numbers of the directory, below 1024, at most 1024 of them, sorted.
std::vector<std::uint32_t> node_numbers(const std::string& node_root) {
  std::vector<std::uint32_t> ids;
  if (auto entries = barvik::sysfs::numbered_entries(node_root, "node", kMaxNodeIdExclusive - 1)) {
    for (const auto& [number, path] : *entries) {
      if (ids.size() == kMaxNodeIdExclusive) break;
      ids.push_back(static_cast<std::uint32_t>(number));
    }
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::optional<CpuTopology> detect(const SysfsRoots& roots) {
  const std::vector<std::uint32_t> ids = node_numbers(roots.node_root);
  if (ids.empty()) return CpuTopology::single_node(parallelism(roots));

  CpuTopology topology;
  std::vector<std::pair<std::uint32_t, NumaNodeId>> pairs;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    NumaNode node;
    node.id = ids[i];
    const std::string dir = node_dir(roots.node_root, ids[i]);
    if (auto list = barvik::sysfs::read_file(dir + "/cpulist")) node.processors = cpulist::parse_cpu_list(*list);
    for (std::uint32_t p : node.processors) pairs.emplace_back(p, ids[i]);
    if (auto distance = barvik::sysfs::read_file(dir + "/distance")) {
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
  if (table_len > cpulist::kMaxProcessors) {
    sorn_base::fatal("invariant check failed: processor count " + std::to_string(table_len) +
                     " exceeds maximum limit of 32768");
  }
  // Later pairs win, so a processor listed by several nodes keeps the highest.
  topology.processor_nodes.assign(table_len, kNoNode);
  for (const auto& [p, node] : pairs) topology.processor_nodes[p] = node;
  topology.node_indices = tables::build_node_to_index(topology.nodes);
  topology.adjacent_nodes = tables::build_adjacent_nodes(topology.nodes);
  topology.caches = cache::linux::detect(roots.cpu_root);
  topology.efficiency_classes = efficiency::linux::detect(roots.cpu_root, logical);
  topology.core_ids = core::linux::detect(roots.cpu_root, logical);
  topology.logical_processors = logical;
  return topology;
}

}  // namespace barvik::topology::cpu::detect::linux
