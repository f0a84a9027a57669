// Efficiency classes of hybrid processors: from the hybrid core-type lists
// when they cover exactly the usable processors, else from per-processor
// capacities.
#include "barvik/topology/efficiency.hpp"

#include <algorithm>

#include "barvik/topology/cpulist.hpp"
#include "sysfs_io.hpp"

namespace barvik::topology::cpu::efficiency {

using cpulist::parse_cpu_list;
using cpulist::parse_decimal_u32;
using cpulist::trim;

// Only the order of the values matters, not their spacing: 446, 1024, 446, 1024 has the distinct
// values 446 and 1024 and gives classes 0, 1, 0, 1. When all values are equal, every processor
// gets class 0.
std::optional<std::vector<std::uint8_t>> classes_from_capacities(const std::vector<std::uint32_t>& values,
                                                                 std::size_t expected_len) {
  if (values.size() != expected_len) return std::nullopt;
  std::vector<std::uint32_t> distinct = values;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  // With at most 256 distinct values the highest rank is 255, so the narrowing below loses
  // nothing.
  if (distinct.size() > 256) return std::nullopt;
  std::vector<std::uint8_t> classes;
  classes.reserve(values.size());
  for (std::uint32_t v : values) {
    // The search always hits v itself, as `distinct` was built from the same values.
    auto rank = std::lower_bound(distinct.begin(), distinct.end(), v) - distinct.begin();
    classes.push_back(static_cast<std::uint8_t>(rank));
  }
  return classes;
}

namespace sysfs {

// The position in `texts` is the processor number, so one unusable text rejects the whole set;
// skipping it would shift every later processor.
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

}  // namespace sysfs

namespace linux {
namespace {

// Type 0 for efficiency cores, 1 for performance cores, per processor; nothing
// when the lists name a processor twice or one the process cannot use, or
// leave one out.
std::optional<std::vector<std::uint32_t>> core_types(const std::string& cpu_root, std::uint64_t logical) {
  // The position in this array becomes the type number, so swapping the entries would reverse the
  // classes.
  const char* type_lists[2] = {"/types/intel_atom/cpulist", "/types/intel_core/cpulist"};
  constexpr std::uint32_t kUntyped = UINT32_MAX;
  std::vector<std::uint32_t> types(logical, kUntyped);
  for (std::uint32_t type = 0; type < 2; ++type) {
    auto text = barvik::sysfs::read_file(cpu_root + type_lists[type]);
    // A missing list is no failure by itself. The other may still cover every processor; if not,
    // the search for untyped entries below rejects the result.
    if (!text) continue;
    for (std::uint32_t p : parse_cpu_list(*text)) {
      // The range test guards the index after it. `logical` may be lower than the machine's
      // processor count: with 8 usable processors, a list naming "0-15" fails at 8 and the caller
      // turns to capacities.
      if (p >= logical || types[p] != kUntyped) return std::nullopt;
      types[p] = type;
    }
  }
  if (std::find(types.begin(), types.end(), kUntyped) != types.end()) return std::nullopt;
  return types;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> detect(const std::string& cpu_root, std::uint64_t logical) {
  // Types are ranked like capacities, which keeps classes dense: if only the second list exists
  // and covers all processors, each has type 1 but class 0.
  if (auto types = core_types(cpu_root, logical)) return classes_from_capacities(*types, logical);
  std::vector<std::optional<std::string>> texts;
  texts.reserve(logical);
  for (std::uint64_t p = 0; p < logical; ++p) {
    // An unreadable file is stored as an empty optional, keeping positions aligned with processor
    // numbers; the conversion below then refuses the set.
    texts.push_back(barvik::sysfs::read_file(cpu_root + "/cpu" + std::to_string(p) + "/cpu_capacity"));
  }
  auto capacities = sysfs::capacities_from_cpu_capacity(texts);
  if (!capacities) return std::nullopt;
  return classes_from_capacities(*capacities, logical);
}

}  // namespace linux
}  // namespace barvik::topology::cpu::efficiency
