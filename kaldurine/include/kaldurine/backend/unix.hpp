// The operating-system side of the allocator: anonymous mappings, advice,
// NUMA placement and the mapping counters.
//
// Nothing here knows segments or pools; it maps, unmaps and advises ranges
// and keeps process-wide counts of what it did. Only `DECOMMIT_BYTES` is read
// by the system (the decay thread measures progress by it); the others are
// kept for inspection.
#pragma once

#include <atomic>
#include <cstdint>

namespace kaldurine::backend {

struct MappingStats {
  std::atomic<std::uint64_t> map_calls{0};
  std::atomic<std::uint64_t> unmap_calls{0};
  std::atomic<std::uint64_t> current_mapped_bytes{0};
  std::atomic<std::uint64_t> peak_mapped_bytes{0};
  std::atomic<std::uint64_t> hugepage_hint_calls{0};
  std::atomic<std::uint64_t> decommit_calls{0};
  std::atomic<std::uint64_t> decommit_bytes{0};
  std::atomic<std::uint64_t> purge_bytes{0};
};
extern MappingStats MAPPING_STATS;

// 2 = not probed yet, 1 = MADV_FREE works, 0 = it does not.
extern std::atomic<std::uint8_t> MADV_FREE_SUPPORTED;

// The system's memory source. One implementation: anonymous mmap.
class MemoryBackend {
 public:
  virtual void* allocate(std::uint64_t length) noexcept = 0;

 protected:
  ~MemoryBackend() = default;
};

class UnixBackend final : public MemoryBackend {
 public:
  // Maps `length` bytes read-write; null on failure. Mappings of 2 MiB and
  // more get the transparent-huge-page advice when the option is on. Counts
  // nothing (the callers count what they keep).
  void* allocate(std::uint64_t length) noexcept override;
};

// Maps `length` bytes, counting the call and the mapped bytes; with the
// huge-page advice when `hint` holds and the option is on.
void* map_counted(std::uint64_t length, bool hint) noexcept;

// Unmaps and counts; false when munmap failed (the range stays mapped).
bool unmap_counted(std::uint64_t base, std::uint64_t length) noexcept;

// Returns the physical pages of a range to the system, keeping it mapped.
void decommit(std::uint64_t start, std::uint64_t length) noexcept;

// Adds `length` to the mapped-bytes counter and raises the peak.
void count_mapped(std::uint64_t length) noexcept;

// The node mask `prefer_node` hands to mbind: one bit for `node` in words of
// 64 bits, and the maxnode argument that covers it.
// Nodes at or above 1024 (which the topology never reports) get no mask.
struct NodeMask {
  unsigned long words[16];
  unsigned long max_node;
};
bool node_mask_for(std::uint32_t node, NodeMask* mask) noexcept;

// Asks the kernel to place the range on `node` when it can (preferred, not
// bound: memory elsewhere beats an allocation failure). Nothing is asked on a
// machine with a single memory node. Failures are ignored.
void prefer_node(std::uint64_t start, std::uint64_t length, std::uint32_t node) noexcept;

}  // namespace kaldurine::backend
