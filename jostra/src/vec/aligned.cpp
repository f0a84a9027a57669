// Storage of AlignedVec: size validation and the 64-byte aligned heap block.
//
// The byte size is validated before anything is requested so that no size
// computation ever wraps. The block comes from the C heap; an allocation
// failure is not returned to the caller but ends the process with the
// allocation-failure report, like every other exhausted heap in the system.
#include "jostra/simd/vec/aligned.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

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

// Requests are at least one line and whole lines (aligned_alloc wants a
// multiple of the alignment); the bound check above keeps this from wrapping.
std::size_t request_size(std::size_t bytes) {
  const std::size_t at_least = bytes < ALIGNED_VEC_ALIGNMENT ? ALIGNED_VEC_ALIGNMENT : bytes;
  return (at_least + ALIGNED_VEC_ALIGNMENT - 1) & ~(ALIGNED_VEC_ALIGNMENT - 1);
}

}  // namespace

void* allocate(std::size_t cap, std::size_t elem_size) {
  const std::size_t bytes = checked_bytes(cap, elem_size);
  void* block = std::aligned_alloc(ALIGNED_VEC_ALIGNMENT, request_size(bytes));
  if (block == nullptr) {
    const std::string report = "memory allocation of " + std::to_string(bytes) + " bytes failed\n";
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::abort();
  }
  return block;
}

void release(void* block, std::size_t cap, std::size_t elem_size) noexcept { std::free(block); }

void length_exceeds_capacity(std::size_t len, std::size_t cap) {
  sorn_base::fatal("invariant: AlignedVec length " + std::to_string(len) + " exceeds its capacity " +
                   std::to_string(cap));
}

}  // namespace jostra::simd::aligned_detail
