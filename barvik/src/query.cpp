// getcpu-based locality queries.
#include <sys/syscall.h>
#include <unistd.h>

#include "barvik/query/cache.hpp"
#include "barvik/query/platform.hpp"
#include "barvik/topology/cpulist.hpp"

namespace barvik::query::platform {

std::optional<std::pair<std::uint32_t, NumaNodeId>> locality_from_getcpu(long rc, unsigned processor,
                                                                         unsigned node) {
  if (rc != 0 || processor > topology::cpu::cpulist::kMaxProcessorId ||
      node >= law::identity::kMaxNodeIdExclusive) {
    return std::nullopt;
  }
  return std::pair<std::uint32_t, NumaNodeId>{processor, node};
}

std::optional<std::pair<std::uint32_t, NumaNodeId>> query_cpu_locality_os() {
  unsigned processor = 0;
  unsigned node = 0;
  // getcpu is system call 309 on x86-64; the third argument (a cache the
  // kernel no longer uses) stays null.
  long rc = ::syscall(SYS_getcpu, &processor, &node, nullptr);
  return locality_from_getcpu(rc, processor, node);
}

}  // namespace barvik::query::platform

namespace barvik::query::cache {

law::identity::NumaNodeId node_or_default(
    const std::optional<std::pair<std::uint32_t, law::identity::NumaNodeId>>& locality) {
  return locality ? locality->second : 0;
}

namespace {
// Trivially destructible, so the slot registers no thread-exit destructor.
constinit thread_local std::optional<law::identity::NumaNodeId> NODE;
}  // namespace

law::identity::NumaNodeId cached_node() {
  if (!NODE) NODE = node_or_default(platform::query_cpu_locality_os());
  return *NODE;
}

law::identity::NumaNodeId refresh_cached_node() {
  NODE = node_or_default(platform::query_cpu_locality_os());
  return *NODE;
}

}  // namespace barvik::query::cache
