// Recycled buffers for owning arrays of a few hundred kilobytes and more.
//
// A linear-algebra call allocates working copies and results of n² values
// and frees them (or NumPy does, through the result's owner) before the next
// call allocates the same sizes again. The C heap serves such blocks from
// fresh mappings or from a heap top it trims after every free, so each call
// page-faults its buffers in anew: at order 1024 an inverse touched 9,000
// fresh pages a call, a third of its time on this 8-processor VM (32.6 ms
// against 23.5 ms with the heap told never to trim); at order 256 a QR or a
// Hessenberg reduction lost 11-17 %. Here freed blocks of CACHED_MIN_BYTES up
// to CACHED_MAX_BYTES wait, a few per size class and CACHED_TOTAL_BYTES in
// all, for the next request of their class; everything else, and every block
// beyond those bounds, goes to the heap as before. Every block is a C heap
// block, so one freed with free() elsewhere is simply not recycled.
//
// Classes are eight per power of two. A block is filed under the largest
// class its usable size covers and a request served from the smallest class
// that covers it, so a recycled block is always large enough; a new block
// for a cacheable request is allocated at its class's full size, so that it
// files back under the class it was asked for.
//
// Under AddressSanitizer nothing is recycled: a stale pointer into a freed
// result must still be reported.
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "sorn/infrastructure/storage/vec.hpp"

namespace sorn::infrastructure::storage {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool RECYCLE = false;
#else
constexpr bool RECYCLE = true;
#endif

// 64 KiB: 90 x 90 doubles, below which the heap's bins serve blocks without
// fresh pages. 32 MiB: from there buffers get huge pages (huge_pages.cpp),
// whose first touch faults once per 2 MiB.
constexpr std::size_t CACHED_MIN_BYTES = std::size_t{64} << 10;
constexpr std::size_t CACHED_MAX_BYTES = std::size_t{32} << 20;
// Blocks kept per class and in all: a matrix exponential frees a dozen n x n
// temporaries a call (with four kept, 240 of its pages were fresh at order
// 256, 18 with eight; at order 1024, 6,800 with 64 MiB in all, none with
// 128 MiB). A BLAS keeps buffers of that size for the life of the process.
constexpr std::size_t SLOTS_PER_CLASS = 16;
constexpr std::size_t CACHED_TOTAL_BYTES = std::size_t{128} << 20;

constexpr unsigned SUBCLASSES = 8;
constexpr unsigned MIN_OCTAVE = std::bit_width(CACHED_MIN_BYTES) - 1;
constexpr unsigned OCTAVES = std::bit_width(CACHED_MAX_BYTES) - 1 - MIN_OCTAVE + 1;
constexpr unsigned CLASSES = OCTAVES * SUBCLASSES;

constexpr std::size_t class_bytes(unsigned c) {
  const unsigned octave = MIN_OCTAVE + c / SUBCLASSES;
  return (SUBCLASSES + c % SUBCLASSES) << (octave - 3);
}

// The largest class whose size is at most `bytes` (bytes >= CACHED_MIN_BYTES).
constexpr unsigned class_below(std::size_t bytes) {
  const unsigned octave = std::bit_width(bytes) - 1;
  const unsigned sub = static_cast<unsigned>(bytes >> (octave - 3)) - SUBCLASSES;
  return (octave - MIN_OCTAVE) * SUBCLASSES + sub;
}

// The smallest class whose size is at least `bytes`.
constexpr unsigned class_above(std::size_t bytes) {
  const unsigned c = class_below(bytes);
  return class_bytes(c) == bytes ? c : c + 1;
}

// The largest block release_buffer keeps (a class above the largest
// request, plus the heap's rounding) still has a class of its own.
constexpr std::size_t KEPT_MAX_BYTES = CACHED_MAX_BYTES + CACHED_MAX_BYTES / SUBCLASSES;
static_assert(class_below(KEPT_MAX_BYTES) < CLASSES);

// The kept blocks and their counts, under a spin lock: every critical
// section is a few loads and stores, with no call inside.
struct Cache {
  std::atomic_flag busy = ATOMIC_FLAG_INIT;
  void* blocks[CLASSES][SLOTS_PER_CLASS] = {};
  unsigned count[CLASSES] = {};
  std::size_t bytes = 0;

  void lock() noexcept {
    while (busy.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() noexcept { busy.clear(std::memory_order_release); }
};

// Plain static storage, never destroyed: results may be freed while the
// process exits.
constinit Cache CACHE;

// A child forked while another thread held the lock, perhaps halfway
// through a push, starts with the lock free and an empty cache; the blocks
// it forgets stay allocated in its copy of the heap. Nothing is locked
// around the fork itself, so a fork never waits here. Registered when the
// library is loaded, before any thread can be inside the cache: registering
// lazily, under a first caller's initialization, could wait for a fork in
// progress whose own handlers wait for that caller.
void forget_after_fork() noexcept {
  CACHE.busy.clear(std::memory_order_relaxed);
  for (unsigned& n : CACHE.count) n = 0;
  CACHE.bytes = 0;
}
[[maybe_unused]] const int FORK_HANDLER = pthread_atfork(nullptr, nullptr, &forget_after_fork);

}  // namespace

void* acquire_buffer(std::size_t bytes, bool zero) {
  if (!RECYCLE || bytes < CACHED_MIN_BYTES || bytes > CACHED_MAX_BYTES) {
    return zero ? std::calloc(bytes, 1) : std::malloc(bytes);
  }
  const unsigned c = class_above(bytes);
  void* block = nullptr;
  CACHE.lock();
  if (CACHE.count[c] != 0) {
    block = CACHE.blocks[c][--CACHE.count[c]];
    CACHE.bytes -= class_bytes(c);
  }
  CACHE.unlock();
  if (block == nullptr) return zero ? std::calloc(class_bytes(c), 1) : std::malloc(class_bytes(c));
  if (zero) std::memset(block, 0, bytes);
  return block;
}

void release_buffer(void* block) noexcept {
  if (block == nullptr) return;
  const std::size_t usable = RECYCLE ? malloc_usable_size(block) : 0;
  if (usable < CACHED_MIN_BYTES || usable > KEPT_MAX_BYTES) {
    std::free(block);
    return;
  }
  const unsigned c = class_below(usable);
  CACHE.lock();
  const bool kept = CACHE.count[c] < SLOTS_PER_CLASS && CACHE.bytes + class_bytes(c) <= CACHED_TOTAL_BYTES;
  if (kept) {
    CACHE.blocks[c][CACHE.count[c]++] = block;
    CACHE.bytes += class_bytes(c);
  }
  CACHE.unlock();
  if (!kept) std::free(block);
}

}  // namespace sorn::infrastructure::storage
