// KaldurineNumaAllocator and the release counter (see numa/allocator.hpp).
#include "jostra/simd/numa/allocator.hpp"

#include "kaldurine/local/local_alloc.hpp"

namespace jostra::simd::numa {

constinit ReleaseCounter ALLOC_GENERATION;

void KaldurineNumaAllocator::dealloc_on_node(void* block, std::size_t align, std::size_t size) noexcept {
  // Relaxed: the counter orders nothing; it is never read.
  ALLOC_GENERATION.value.fetch_add(1, std::memory_order_relaxed);
  kaldurine::local::ThreadAllocator::free(block, size, align);
}

}  // namespace jostra::simd::numa
