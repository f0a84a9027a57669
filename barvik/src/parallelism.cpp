// The process's available parallelism: affinity mask, control-group quota,
// online processors.
//
// The quota matters in containers: a process allowed two CPUs' worth of time
// on a 64-processor host should not start 64 busy workers. A fractional
// quota is rounded up: 1.5 CPUs' worth of time keeps two processors busy
// three quarters of the time, which two threads use better than one.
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

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// cgroup v2: every ancestor of the process's group up to the mount root may
// limit further; the tightest limit holds.
std::optional<std::uint64_t> cgroup_v2_limit(const std::string& mount, std::string path) {
  std::optional<std::uint64_t> limit;
  while (true) {
    if (auto text = read_text(mount + path + "/cpu.max")) {
      if (auto cpus = parse_cpu_max(*text)) limit = limit ? std::min(*limit, *cpus) : *cpus;
    }
    if (path.empty() || path == "/") break;
    std::size_t slash = path.rfind('/');
    path = slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
  }
  return limit;
}

// cgroup v1: quota and period files of the cpu controller's hierarchy, in the
// process's own group, else at the hierarchy's root (a container sees its own
// group mounted there).
std::optional<std::uint64_t> cgroup_v1_limit(const std::string& mount_root, const std::string& path) {
  for (const char* hierarchy : {"/cpu,cpuacct", "/cpu"}) {
    const std::string mount = mount_root + hierarchy;
    for (const std::string& dir : {mount + path, mount}) {
      auto quota = read_text(dir + "/cpu.cfs_quota_us");
      auto period = read_text(dir + "/cpu.cfs_period_us");
      if (!quota || !period) continue;
      return parse_cfs_quota(*quota, *period);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> quota_processors(std::optional<std::uint64_t> quota,
                                              std::optional<std::uint64_t> period) {
  if (!quota || !period || *period == 0) return std::nullopt;
  const std::uint64_t whole = *quota / *period + (*quota % *period != 0 ? 1 : 0);
  return std::max<std::uint64_t>(whole, 1);
}

std::optional<std::uint64_t> parse_cpu_max(std::string_view text) {
  // "<quota> <period>", or "max <period>" for no limit (which does not parse).
  text = trim(text);
  const std::size_t space = text.find_first_of(" \t");
  if (space == std::string_view::npos) return std::nullopt;
  return quota_processors(parse_decimal_u64(text.substr(0, space)), parse_decimal_u64(trim(text.substr(space))));
}

std::optional<std::uint64_t> parse_cfs_quota(std::string_view quota, std::string_view period) {
  // An unlimited quota reads "-1", which does not parse and means none.
  return quota_processors(parse_decimal_u64(trim(quota)), parse_decimal_u64(trim(period)));
}

std::optional<std::uint64_t> cgroup_cpu_limit(const CgroupRoots& roots) {
  auto text = read_text(roots.proc_cgroup);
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
    if (line.compare(0, first, "0") == 0 && controllers.empty()) return cgroup_v2_limit(roots.mount, path);
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) {
      if (name == "cpu") return cgroup_v1_limit(roots.mount, path);
    }
  }
  return std::nullopt;
}

std::vector<std::uint32_t> affinity_processors() {
  // Start with the glibc default set size and grow for machines with more
  // processors, up to the 32768 the model supports.
  for (std::size_t cpus = 1024; cpus <= kMaxProcessors; cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return {};
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int error = errno;
    std::vector<std::uint32_t> processors;
    if (rc == 0) {
      for (std::size_t p = 0; p < cpus; ++p) {
        if (CPU_ISSET_S(p, bytes, set)) processors.push_back(static_cast<std::uint32_t>(p));
      }
    }
    CPU_FREE(set);
    if (rc == 0 || error != EINVAL) return processors;
  }
  return {};
}

std::optional<std::uint64_t> available_parallelism() {
  std::optional<std::uint64_t> count;
  if (const std::size_t mask = affinity_processors().size(); mask != 0) count = mask;
  if (!count) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) count = static_cast<std::uint64_t>(online);
  }
  if (!count) return std::nullopt;
  if (auto limit = cgroup_cpu_limit()) count = std::min(*count, *limit);
  return count;
}

}  // namespace barvik::topology::cpu::detect
