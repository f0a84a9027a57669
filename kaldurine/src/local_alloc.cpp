// C-heap implementation of the thread allocator front: aligned blocks from
// posix_memalign, freed with free, and the abort-on-failure report.
#include "kaldurine/local/local_alloc.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace kaldurine::local {

constinit thread_local LocalAllocatorSlot* CACHED_SLOT_PTR = nullptr;

void allocation_failed(std::size_t size) noexcept {
  // Formatted into a fixed buffer and written in one call: the heap is the
  // thing that just failed, so nothing here may allocate.
  char report[96];
  int len = std::snprintf(report, sizeof report, "memory allocation of %zu bytes failed\n", size);
  if (len > 0) {
    ssize_t ignored = ::write(2, report, static_cast<std::size_t>(len) < sizeof report ? len : sizeof report - 1);
    (void)ignored;
  }
  std::abort();
}

void* ThreadAllocator::try_allocate(std::size_t size, std::size_t align) noexcept {
  // posix_memalign wants a multiple of sizeof(void*); smaller alignments are
  // satisfied by that anyway. A zero-byte request still gets a unique block.
  // Requests above the largest signed size cannot describe a real object;
  // they fail like an exhausted heap instead of reaching the C library.
  if (size > static_cast<std::size_t>(PTRDIFF_MAX)) return nullptr;
  std::size_t effective_align = align < sizeof(void*) ? sizeof(void*) : align;
  void* block = nullptr;
  if (::posix_memalign(&block, effective_align, size == 0 ? 1 : size) != 0) return nullptr;
  return block;
}

void* ThreadAllocator::allocate(std::size_t size, std::size_t align) {
  void* block = try_allocate(size, align);
  if (block == nullptr) allocation_failed(size);
  return block;
}

void ThreadAllocator::free(void* block, std::size_t, std::size_t) noexcept { std::free(block); }

}  // namespace kaldurine::local
