// The NUMA allocator front: how a buffer placed on a NUMA node is released.
//
// `NumaAllocator` is the interface; `KaldurineNumaAllocator`, stateless,
// releases through the memory allocator's ordinary free path (a block knows
// its own origin, so the node needs no separate handling). Every release is
// counted in ALLOC_GENERATION, which no code reads: it only gives each
// release a store to a line of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace jostra::simd::numa {

class NumaAllocator {
 public:
  // Releases `block`, allocated with this size in bytes and this alignment.
  virtual void dealloc_on_node(void* block, std::size_t align, std::size_t size) noexcept = 0;

 protected:
  ~NumaAllocator() = default;
};

class KaldurineNumaAllocator final : public NumaAllocator {
 public:
  void dealloc_on_node(void* block, std::size_t align, std::size_t size) noexcept override;
};

// A counter alone on its cache line, bumped on every release of aligned
// storage.
struct alignas(64) ReleaseCounter {
  std::atomic<std::uint64_t> value{0};
};
static_assert(sizeof(ReleaseCounter) == 64);

extern constinit ReleaseCounter ALLOC_GENERATION;

}  // namespace jostra::simd::numa
