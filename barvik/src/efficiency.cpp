// Efficiency classes of hybrid processors and the grouping of logical
// processors into physical cores.
//
// Both detectors answer nothing rather than a guess when sysfs does not
// describe every processor consistently.
#include <algorithm>

#include "barvik/topology/linux.hpp"
#include "sysfs_io.hpp"

namespace barvik {

std::optional<std::vector<std::uint32_t>> capacities_from_cpu_capacity(
    const std::vector<std::optional<std::string>>& texts) {
  std::vector<std::uint32_t> capacities;
  capacities.reserve(texts.size());
  for (const auto& text : texts) {
    if (!text) return std::nullopt;
    auto value = parse_decimal_u32(trim(*text));
    if (!value || *value == 0) return std::nullopt;
    capacities.push_back(*value);
  }
  return capacities;
}

std::optional<std::vector<std::uint8_t>> classes_from_capacities(const std::vector<std::uint32_t>& values,
                                                                 std::size_t expected_len) {
  if (values.size() != expected_len) return std::nullopt;
  std::vector<std::uint32_t> distinct = values;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  if (distinct.size() > 256) return std::nullopt;
  std::vector<std::uint8_t> classes;
  classes.reserve(values.size());
  for (std::uint32_t v : values) {
    auto rank = std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin();
    classes.push_back(static_cast<std::uint8_t>(rank));
  }
  return classes;
}

namespace linux {

std::optional<std::vector<std::uint8_t>> detect_efficiency_classes(const std::string& cpu_root,
                                                                   std::uint64_t logical) {
  // Type 0 (efficiency cores) and type 1 (performance cores).
  const char* type_lists[2] = {"/types/intel_atom/cpulist", "/types/intel_core/cpulist"};
  std::vector<int> types(logical, -1);
  bool usable = true;
  for (int type = 0; type < 2 && usable; ++type) {
    auto text = sysfs::read_file(cpu_root + type_lists[type]);
    if (!text) continue;
    for (std::uint32_t p : parse_cpu_list(*text)) {
      if (p >= logical || types[p] != -1) {
        usable = false;
        break;
      }
      types[p] = type;
    }
  }
  if (usable && std::none_of(types.begin(), types.end(), [](int t) { return t == -1; })) {
    return classes_from_capacities(std::vector<std::uint32_t>(types.begin(), types.end()), logical);
  }
  std::vector<std::optional<std::string>> texts;
  texts.reserve(logical);
  for (std::uint64_t p = 0; p < logical; ++p) {
    texts.push_back(sysfs::read_file(cpu_root + "/cpu" + std::to_string(p) + "/cpu_capacity"));
  }
  auto capacities = capacities_from_cpu_capacity(texts);
  if (!capacities) return std::nullopt;
  return classes_from_capacities(*capacities, logical);
}

std::optional<std::vector<CoreId>> detect_core_ids(const std::string& cpu_root, std::uint64_t logical) {
  std::vector<std::vector<std::uint32_t>> siblings;
  siblings.reserve(logical);
  for (std::uint64_t p = 0; p < logical; ++p) {
    auto text = sysfs::read_file(cpu_root + "/cpu" + std::to_string(p) + "/topology/thread_siblings_list");
    if (!text) return std::nullopt;
    siblings.push_back(parse_cpu_list(*text));
  }
  auto contains = [](const std::vector<std::uint32_t>& list, std::uint64_t id) {
    return std::find(list.begin(), list.end(), id) != list.end();
  };
  std::vector<std::uint32_t> representative(logical);
  for (std::uint64_t p = 0; p < logical; ++p) {
    const auto& list = siblings[p];
    if (list.empty() || !contains(list, p)) return std::nullopt;
    for (std::uint32_t s : list) {
      if (s >= logical || !contains(siblings[s], p)) return std::nullopt;
    }
    representative[p] = *std::min_element(list.begin(), list.end());
  }
  // Number cores by first appearance of their representative.
  std::vector<CoreId> core_of_representative(logical, UINT32_MAX);
  std::vector<CoreId> cores(logical);
  CoreId next = 0;
  for (std::uint64_t p = 0; p < logical; ++p) {
    CoreId& id = core_of_representative[representative[p]];
    if (id == UINT32_MAX) id = next++;
    cores[p] = id;
  }
  return cores;
}

}  // namespace linux
}  // namespace barvik
