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
#include <string_view>
#include <vector>

#include "barvik/topology/cache.hpp"
#include "barvik/topology/core.hpp"
#include "barvik/topology/cpu.hpp"
#include "barvik/topology/efficiency.hpp"

// GNU dialects predefine the obsolete macro `linux`, which would rename the
// namespaces below; the project builds strict C++, where it is absent.
#ifdef linux
#undef linux
#endif

namespace barvik::topology::cpu::detect {

struct SysfsRoots {
  std::string node_root = "/sys/devices/system/node/";
  std::string cpu_root = "/sys/devices/system/cpu";
  // Processors available to the process; asked of the operating system when
  // absent. A fixed 0 counts as 1, like a failed query.
  std::optional<std::uint64_t> available_parallelism;
};

// Processors the process may run on: its affinity mask, lowered by a control
// group CPU quota when one is set, else the online processor count. Nothing
// when every query fails.
std::optional<std::uint64_t> available_parallelism();

// The processors of the calling thread's affinity mask, ascending; empty when
// the mask cannot be read.
std::vector<std::uint32_t> affinity_processors();

// Whole processors a CPU quota of `quota` per `period` keeps busy:
// ceil(quota / period), at least 1. Nothing without both or with a zero
// period.
std::optional<std::uint64_t> quota_processors(std::optional<std::uint64_t> quota,
                                              std::optional<std::uint64_t> period);
// cgroup v2 "cpu.max": "<quota> <period>" limits, "max <period>" does not.
std::optional<std::uint64_t> parse_cpu_max(std::string_view text);
// cgroup v1 "cpu.cfs_quota_us" and "cpu.cfs_period_us": a quota of -1 is
// no limit.
std::optional<std::uint64_t> parse_cfs_quota(std::string_view quota, std::string_view period);

// Where the control-group files are read; parameters so that a fake tree can
// stand in for the real one.
struct CgroupRoots {
  std::string proc_cgroup = "/proc/self/cgroup";
  std::string mount = "/sys/fs/cgroup";
};

// The CPU quota of the process's control group (v2, or v1's cpu controller)
// in whole processors, rounded up; nothing when no quota is set or the files
// cannot be read.
std::optional<std::uint64_t> cgroup_cpu_limit(const CgroupRoots& roots = CgroupRoots{});

namespace linux {

// The whole topology, read afresh. Always returns one; the optional is for
// callers that keep their own defaults.
std::optional<topology::CpuTopology> detect(const SysfsRoots& roots = SysfsRoots{});

}  // namespace linux
}  // namespace barvik::topology::cpu::detect
