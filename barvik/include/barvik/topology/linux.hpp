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

namespace linux {

// The whole topology, read afresh. Always returns one; the optional is for
// callers that keep their own defaults.
std::optional<topology::CpuTopology> detect(const SysfsRoots& roots = SysfsRoots{});

}  // namespace linux
}  // namespace barvik::topology::cpu::detect
