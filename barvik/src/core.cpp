// Physical cores from the SMT sibling lists: each processor's representative
// is the smallest id of its sibling group, and cores are numbered by first
// appearance of their representative.
#include "barvik/topology/core.hpp"

#include <algorithm>

#include "barvik/topology/cpulist.hpp"
#include "sysfs_io.hpp"

namespace barvik::topology::cpu::core::linux {

using types::cpu::CoreId;

// Works in three passes: read all lists, check them against each other while choosing
// representatives, then number the cores. The check looks up other processors' lists, so it can't
// start before all are read.
std::optional<std::vector<CoreId>> detect(const std::string& cpu_root, std::uint64_t logical) {
  std::vector<std::vector<std::uint32_t>> siblings;
  siblings.reserve(logical);
  for (std::uint64_t p = 0; p < logical; ++p) {
    auto text = barvik::sysfs::read_file(cpu_root + "/cpu" + std::to_string(p) + "/topology/thread_siblings_list");
    if (!text) return std::nullopt;
    siblings.push_back(cpulist::parse_cpu_list(*text));
  }
  auto contains = [](const std::vector<std::uint32_t>& list, std::uint64_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  std::vector<std::uint32_t> representative(logical);
  for (std::uint64_t p = 0; p < logical; ++p) {
    const auto& list = siblings[p];
    // Finding p in its own list also guarantees that the representative is never larger than p.
    if (list.empty() || !contains(list, p)) return std::nullopt;
    for (std::uint32_t s : list) {
      // The range test must stay first, because s indexes `siblings`.
      if (s >= logical || !contains(siblings[s], p)) return std::nullopt;
    }
    representative[p] = *std::min_element(list.begin(), list.end());
  }
  std::vector<CoreId> core_of_representative(logical, UINT32_MAX);
  std::vector<CoreId> cores(logical);
  CoreId next = 0;
  for (std::uint64_t p = 0; p < logical; ++p) {
    // A reference, so a number given here is seen by later siblings. Lists "0,2", "1,3", "0,2",
    // "1,3" give representatives 0, 1, 0, 1 and cores 0, 1, 0, 1.
    CoreId& id = core_of_representative[representative[p]];
    if (id == UINT32_MAX) id = next++;
    cores[p] = id;
  }
  return cores;
}

}  // namespace barvik::topology::cpu::core::linux
