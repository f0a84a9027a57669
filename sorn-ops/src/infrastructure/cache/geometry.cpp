// Cache geometry detection and its process-wide cell.
//
// The cell is a function-local static of a trivially destructible type: the
// compiler's guard gives one detection with concurrent first callers blocked
// until it is done, later reads are one acquire check and a copy, and nothing
// runs at exit. `detect` itself never throws a fatal internal error (a reader
// failure means "no information"), so the cell can never be left poisoned.
#include "sorn_ops/infrastructure/cache/geometry.hpp"

#include <algorithm>
#include <atomic>
#include <new>
#include <type_traits>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/infrastructure/parallel/published.hpp"

namespace sorn_ops::infrastructure::cache {

namespace cpu_detect = barvik::topology::cpu::detect;
using barvik::topology::cpu::topology::CpuTopology;
using barvik::topology::types::cpu::CacheLevel;

static_assert(std::is_trivially_destructible_v<CacheGeometry>);

CacheGeometry CacheGeometry::from_caches(std::span<const CacheLevel> caches) {
  std::optional<std::uint64_t> found[3];
  std::optional<std::uint64_t> line;
  for (const CacheLevel& cache : caches) {
    if (cache.level >= 1 && cache.level <= 3 && cache.size != 0) {
      auto& slot = found[cache.level - 1];
      slot = slot ? std::min(*slot, cache.size) : cache.size;
    }
    if (cache.line_size && *cache.line_size != 0) line = line ? std::max(*line, *cache.line_size) : *cache.line_size;
  }
  CacheGeometry geometry;
  if (found[0]) geometry.l1_bytes = *found[0];
  if (found[1]) geometry.l2_bytes = *found[1];
  if (found[2]) geometry.l3_bytes = *found[2];
  if (line) geometry.line_bytes = *line;
  return geometry;
}

CacheGeometry CacheGeometry::from_topology(const std::optional<CpuTopology>& topology) {
  if (!topology || !topology->caches) return CacheGeometry{};
  return from_caches(*topology->caches);
}

CacheGeometry CacheGeometry::detect(const cpu_detect::SysfsRoots& roots) {
  try {
    return from_topology(cpu_detect::linux::detect(roots));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const sorn_base::FatalError&) {
    // The reader has already written its report. Cache sizes only steer
    // performance decisions, so the defaults are a sound answer, and failing
    // here would make every later elementwise call fail too.
    return CacheGeometry{};
  }
}

CacheGeometry CacheGeometry::detect() { return detect(cpu_detect::SysfsRoots{}); }

namespace {
// The detected geometry once known (see parallel/published.hpp for why not
// a function-local static: detecting it reads sysfs).
constinit std::atomic<const CacheGeometry*> GEOMETRY{nullptr};
}  // namespace

CacheGeometry cached_cache_geometry() {
  return parallel::published(GEOMETRY, [] { return CacheGeometry::detect(); });
}

}  // namespace sorn_ops::infrastructure::cache
