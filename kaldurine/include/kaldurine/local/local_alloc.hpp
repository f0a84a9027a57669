// Per-thread allocation front of the memory allocator.
//
// Callers allocate and free aligned blocks through `ThreadAllocator`, always
// passing back the size and alignment a block was allocated with. This build
// serves every request from the C heap, so no thread ever owns allocator
// state: `CACHED_SLOT_PTR` stays null and periodic maintenance has nothing to
// do. The one guarantee callers rely on is that allocation never returns a
// failure: when memory cannot be had the process reports and aborts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kaldurine::local {

class ThreadAllocator {
 public:
  // A block of at least `size` bytes aligned to `align` (a power of two).
  // On failure writes "memory allocation of {size} bytes failed" to standard
  // error and aborts.
  static void* allocate(std::size_t size, std::size_t align);

  // The same request, answering null instead of aborting when memory cannot
  // be had, for callers that turn the failure into an error of their own.
  static void* try_allocate(std::size_t size, std::size_t align) noexcept;

  // Returns a block with the size and alignment it was allocated with. Any
  // thread may free a block another thread allocated. Null is ignored.
  static void free(void* block, std::size_t size, std::size_t align) noexcept;

  // Maintenance of the calling thread's own heap; the caller holds the slot's
  // re-entrancy flag. The C heap keeps no per-thread state, so nothing to do.
  void run_periodic_defragmentation() noexcept {}
};

// The calling thread's allocator state, created by its first allocation.
struct LocalAllocatorSlot {
  std::uint8_t reentrancy = 0;  // set while allocator code runs on the thread
  ThreadAllocator allocator;
};

// Null while the thread has never allocated from the thread allocator. The C
// heap front creates no slot, so this stays null on every thread.
extern constinit thread_local LocalAllocatorSlot* CACHED_SLOT_PTR;

// Writes the allocation-failure report for `size` bytes and aborts.
[[noreturn]] void allocation_failed(std::size_t size) noexcept;

}  // namespace kaldurine::local
