// The process's available parallelism: affinity mask, control-group quota,
// online processors.
//
// The quota matters in containers: a process allowed two CPUs' worth of time
// on a 64-processor host should not start 64 busy workers.
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "barvik/topology/cpulist.hpp"
#include "barvik/topology/linux.hpp"

namespace barvik::topology::cpu::detect {
namespace {

using cpulist::kMaxProcessors;
using cpulist::parse_decimal_u64;
using cpulist::trim;

std::optional<std::uint64_t> affinity_count() {
  // Start with the glibc default set size and grow for machines with more
  // processors, up to the 32768 the model supports.
  for (std::size_t cpus = 1024; cpus <= kMaxProcessors; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return std::nullopt;
    std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    int rc = sched_getaffinity(0, bytes, set);
    int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? std::optional<std::uint64_t>(count) : std::nullopt;
    if (errno != EINVAL) return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whole CPUs allowed by a quota and period; nothing when unlimited.
std::optional<std::uint64_t> quota_cpus(std::optional<std::uint64_t> quota, std::optional<std::uint64_t> period) {
  if (!quota || !period || *period == 0) return std::nullopt;
  return std::max<std::uint64_t>(*quota / *period, 1);
}

// cgroup v2: "cpu.max" holds "max <period>" or "<quota> <period>"; every
// ancestor up to the mount root may limit further.
std::optional<std::uint64_t> cgroup_v2_limit(std::string path) {
  std::optional<std::uint64_t> limit;
  while (true) {
    if (auto text = read_text("/sys/fs/cgroup" + path + "/cpu.max")) {
      std::istringstream fields(*text);
      std::string quota, period;
      fields >> quota >> period;
      if (auto cpus = quota_cpus(parse_decimal_u64(quota), parse_decimal_u64(period))) {
        limit = limit ? std::min(*limit, *cpus) : *cpus;
      }
    }
    if (path.empty() || path == "/") break;
    std::size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
  }
  return limit;
}

// cgroup v1: quota and period files of the cpu controller's hierarchy.
std::optional<std::uint64_t> cgroup_v1_limit(const std::string& path) {
  for (const char* mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
    for (const std::string& dir : {std::string(mount) + path, std::string(mount)}) {
      auto quota = read_text(dir + "/cpu.cfs_quota_us");
      auto period = read_text(dir + "/cpu.cfs_period_us");
      if (!quota || !period) continue;
      // An unlimited quota reads "-1", which does not parse and means none.
      return quota_cpus(parse_decimal_u64(trim(*quota)), parse_decimal_u64(trim(*period)));
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> cgroup_limit() {
  auto text = read_text("/proc/self/cgroup");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // "<id>:<controllers>:<path>"
    std::size_t first = line.find(':');
    std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    std::string controllers = line.substr(first + 1, second - first - 1);
    std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) return cgroup_v2_limit(path);
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name == "cpu") return cgroup_v1_limit(path);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> available_parallelism() {
  std::optional<std::uint64_t> count = affinity_count();
  if (!count) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) count = static_cast<std::uint64_t>(online);
  }
  if (!count) return std::nullopt;
  if (auto limit = cgroup_limit()) count = std::min(*count, *limit);
  return count;
}

}  // namespace barvik::topology::cpu::detect
