// getcpu-based locality queries.
#include <sys/syscall.h>
#include <unistd.h>

#include "barvik/query/platform.hpp"
#include "barvik/topology/cpulist.hpp"

namespace barvik {

std::optional<std::pair<std::uint32_t, NumaNodeId>> query_cpu_locality_os() {
  unsigned processor = 0;
  unsigned node = 0;
  long rc = ::syscall(SYS_getcpu, &processor, &node, nullptr);
  if (rc != 0 || processor > kMaxProcessorId || node >= kMaxNodeIdExclusive) return std::nullopt;
  return std::pair<std::uint32_t, NumaNodeId>{processor, node};
}

NumaNodeId cached_node() {
  thread_local std::optional<NumaNodeId> node;
  if (!node) {
    auto locality = query_cpu_locality_os();
    node = locality ? locality->second : 0;
  }
  return *node;
}

}  // namespace barvik
