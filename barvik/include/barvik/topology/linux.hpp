// Reading the CPU topology from Linux sysfs.
//
// Detection never fails for want of files: what is missing is left out or
// defaulted, and a machine without a readable node directory gets the
// single-node topology. The sysfs roots are parameters (defaulting to the real
// trees) so that detection can run on a fake tree; the available parallelism
// can be fixed the same way instead of asking the operating system.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "barvik/topology/cpu.hpp"

// GNU dialects predefine the obsolete macro `linux`, which would rename the
// namespace below; the project builds strict C++, where it is absent.
#ifdef linux
#undef linux
#endif

namespace barvik {

struct SysfsRoots {
  std::string node_root = "/sys/devices/system/node/";
  std::string cpu_root = "/sys/devices/system/cpu";
  // Processors available to the process; asked of the operating system when
  // absent.
  std::optional<std::uint64_t> available_parallelism;
};

// Processors the process may run on: its affinity mask, lowered by a control
// group CPU quota when one is set, else the online processor count. Nothing
// when every query fails.
std::optional<std::uint64_t> available_parallelism();

namespace linux {

// The whole topology. Always returns one; the optional is for callers that
// keep their own defaults.
std::optional<CpuTopology> detect(const SysfsRoots& roots = SysfsRoots{});

// Data and unified caches under `cpu_root`, each distinct cache once; nothing
// when none qualifies.
std::optional<std::vector<CacheLevel>> detect_caches(const std::string& cpu_root);

// One efficiency class per processor 0 .. logical - 1, from the hybrid core
// type lists or else from per-processor capacities.
std::optional<std::vector<std::uint8_t>> detect_efficiency_classes(const std::string& cpu_root,
                                                                   std::uint64_t logical);

// One physical-core index per processor 0 .. logical - 1, from the SMT
// sibling lists; nothing when they are missing or inconsistent.
std::optional<std::vector<CoreId>> detect_core_ids(const std::string& cpu_root, std::uint64_t logical);

}  // namespace linux

// Per-processor capacities from the texts of cpu<p>/cpu_capacity; nothing
// unless every text is present and a positive number.
std::optional<std::vector<std::uint32_t>> capacities_from_cpu_capacity(
    const std::vector<std::optional<std::string>>& texts);

// Each value's rank among the distinct values (0 = smallest); nothing when the
// count differs from `expected_len` or more than 256 distinct values exist.
std::optional<std::vector<std::uint8_t>> classes_from_capacities(const std::vector<std::uint32_t>& values,
                                                                 std::size_t expected_len);

}  // namespace barvik
