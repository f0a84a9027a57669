// Storage of AlignedVec: size validation, the aligned block from the memory
// allocator's thread front, and its release.
//
// The byte size is validated before anything is requested so that no size
// computation ever wraps. A request the allocator cannot serve is a fatal
// internal error: it unwinds to the caller's frame (and so reaches Python as
// an exception) instead of ending the process.
#include "jostra/simd/vec/aligned.hpp"

#include <cstdint>
#include <string>

#include "jostra/simd/numa/allocator.hpp"
#include "kaldurine/local/local_alloc.hpp"
#include "sorn_base/fatal.hpp"

namespace jostra::simd::aligned_detail {
namespace {

constexpr std::size_t SIGNED_SIZE_LIMIT = std::size_t{1} << 63;

std::size_t checked_bytes(std::size_t cap, std::size_t elem_size) {
  // The largest count whose byte size fits a signed 64-bit size.
  if (cap > SIGNED_SIZE_LIMIT / elem_size - 1) sorn_base::fatal("Capacity overflow");
  const std::size_t bytes = cap * elem_size;
  if (bytes > SIGNED_SIZE_LIMIT - ALIGNED_VEC_ALIGNMENT) {
    sorn_base::fatal("align is power-of-2, size validated by checked_mul");
  }
  return bytes;
}

// Every request covers at least one whole line; the bound check above keeps
// the byte count far from wrapping.
std::size_t request_size(std::size_t bytes) { return bytes < ALIGNED_VEC_ALIGNMENT ? ALIGNED_VEC_ALIGNMENT : bytes; }

}  // namespace

void* allocate(std::size_t cap, std::size_t elem_size, std::size_t align) {
  const std::size_t bytes = checked_bytes(cap, elem_size);
  void* block = kaldurine::local::ThreadAllocator::try_allocate(request_size(bytes), align);
  if (block == nullptr) sorn_base::fatal("memory allocation of " + std::to_string(bytes) + " bytes failed");
  return block;
}

void release(void* block, std::size_t cap, std::size_t elem_size, std::size_t align,
             std::uint32_t placement) noexcept {
  // Relaxed: the counter orders nothing; it is never read.
  numa::ALLOC_GENERATION.value.fetch_add(1, std::memory_order_relaxed);
  // cap * elem_size was validated when the block was allocated.
  const std::size_t size = request_size(cap * elem_size);
  if (placement != 0) {
    numa::KaldurineNumaAllocator front;
    front.dealloc_on_node(block, align, size);
    return;
  }
  kaldurine::local::ThreadAllocator::free(block, size, align);
}

void length_exceeds_capacity(std::size_t len, std::size_t cap) {
  sorn_base::fatal("invariant: AlignedVec length " + std::to_string(len) + " exceeds its capacity " +
                   std::to_string(cap));
}

}  // namespace jostra::simd::aligned_detail
