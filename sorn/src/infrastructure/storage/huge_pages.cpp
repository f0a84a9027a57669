// The transparent-huge-page hint for large zero-filled buffers.
//
// A large calloc is served by a fresh anonymous mapping whose pages the kernel
// supplies on first touch. At 4 KiB a page those faults, not the arithmetic,
// dominate an operation that fills a large output once; asking for huge pages
// over the whole 2 MiB pages inside the buffer cuts their number by 512. It is
// only a hint: the contents stay zero, and a kernel that cannot or will not
// oblige keeps small pages.
#include <sys/mman.h>

#include <cstdint>

#include "sorn/infrastructure/storage/vec.hpp"

namespace sorn::infrastructure::storage {
namespace {

// Buffers at least this large come from their own mapping (no C heap raises
// its mapping threshold beyond 32 MiB), so the hint never touches memory that
// the heap shares with other allocations.
constexpr std::size_t HUGE_PAGE_BUFFER_BYTES = std::size_t{32} << 20;
constexpr std::uintptr_t HUGE_PAGE_BYTES = std::uintptr_t{2} << 20;

}  // namespace

void advise_huge_pages(void* data, std::size_t bytes) noexcept {
  if (bytes < HUGE_PAGE_BUFFER_BYTES) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + HUGE_PAGE_BYTES - 1) & ~(HUGE_PAGE_BYTES - 1);
  const std::uintptr_t last = (begin + bytes) & ~(HUGE_PAGE_BYTES - 1);
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace sorn::infrastructure::storage
