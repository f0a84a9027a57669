// The processor's cache sizes as the operations layer sees them.
//
// The elementwise map reads one of these numbers, the line size, which sets
// the tile width of the strided walk (whether a map stays on the calling
// thread follows from its traffic alone, not from the level-3 size, which a
// virtual machine may report as anything). They are detected
// once per process from the CPU topology and then served from a process-wide
// cell; whatever the topology does not say (or cannot say, because reading it
// failed) keeps its default, so every field is always non-zero.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "barvik/topology/cpu.hpp"
#include "barvik/topology/linux.hpp"

namespace sorn_ops::infrastructure::cache {

struct CacheGeometry {
  std::uint64_t l1_bytes = 32768;
  std::uint64_t l2_bytes = 262144;
  std::uint64_t l3_bytes = 8388608;
  std::uint64_t line_bytes = 64;

  bool operator==(const CacheGeometry&) const = default;

  // Reads the machine's topology afresh. Never fails: a missing topology,
  // missing cache records or a reader that gives up with a fatal internal
  // error all leave the defaults in place.
  static CacheGeometry detect();
  // The same on the sysfs trees named by `roots` (fake trees in tests).
  static CacheGeometry detect(const barvik::topology::cpu::detect::SysfsRoots& roots);

  // The reduction over a topology's cache records: per level 1 to 3 the
  // smallest non-zero size, and the largest non-zero line size over all
  // records. Record type and sharing processors play no part.
  static CacheGeometry from_topology(const std::optional<barvik::topology::cpu::topology::CpuTopology>& topology);
  static CacheGeometry from_caches(std::span<const barvik::topology::types::cpu::CacheLevel> caches);
};

// A copy of the process-wide geometry; the first call runs `detect`.
// Concurrent first callers wait for that one detection and see its value.
CacheGeometry cached_cache_geometry();

}  // namespace sorn_ops::infrastructure::cache
