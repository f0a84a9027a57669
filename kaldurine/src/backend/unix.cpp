// Anonymous mappings, decommit by MADV_FREE (probed once) or MADV_DONTNEED,
// and NUMA preference through mbind.
#include "kaldurine/backend/unix.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>

#include "kaldurine/core/options.hpp"
#include "kaldurine/core/sanitize.hpp"

namespace kaldurine::backend {

// Maps, unmaps and decommits anonymous memory and keeps process-wide totals of it. Mappings made
// through map_counted enter the byte totals and leave them through unmap_counted, while
// UnixBackend::allocate maps without touching them. decommit gives up the pages but keeps the
// address range mapped, and the decay thread reads its byte counter to see whether a purge pass
// made progress. The counters are relaxed atomics, so together they form no consistent snapshot.
MappingStats MAPPING_STATS;
// 2 is not yet probed, 1 uses MADV_FREE, 0 uses MADV_DONTNEED; the first non-empty decommit
// settles it.
std::atomic<std::uint8_t> MADV_FREE_SUPPORTED{2};

namespace {

constexpr std::uint64_t kHugeHintThreshold = std::uint64_t{1} << 21;
constexpr int kMpolPreferred = 1;
constexpr int kMpolFMemsAllowed = 1 << 2;

void advise_huge(void* base, std::uint64_t length) noexcept {
  if (!core::options::ENABLE_HUGEPAGE_HINT.load(std::memory_order_relaxed)) return;
  if (::madvise(base, length, MADV_HUGEPAGE) == 0) {
    MAPPING_STATS.hugepage_hint_calls.fetch_add(1, std::memory_order_relaxed);
  }
}

// Memory nodes this process may use, asked once: -1 not yet asked.
std::atomic<int> ALLOWED_NODE_COUNT{-1};

// Counts the set bits of the allowed-node mask and caches the sum, so a later change of the
// allowed set goes unnoticed.
int allowed_node_count() noexcept {
  int count = ALLOWED_NODE_COUNT.load(std::memory_order_relaxed);
  if (count >= 0) return count;
  unsigned long mask[16] = {};  // 1024 nodes, the most the topology accepts
  int mode = 0;
  long rc = ::syscall(SYS_get_mempolicy, &mode, mask, 1024ul, nullptr, kMpolFMemsAllowed);
  count = 0;
  if (rc == 0) {
    for (unsigned long word : mask) count += std::popcount(word);
  } else {
    count = 1;  // no NUMA support in the kernel: one node
  }
  ALLOWED_NODE_COUNT.store(count, std::memory_order_relaxed);
  return count;
}

}  // namespace

void* UnixBackend::allocate(std::uint64_t length) noexcept {
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  if (length >= kHugeHintThreshold) advise_huge(base, length);
  return base;
}

void count_mapped(std::uint64_t length) noexcept {
  MAPPING_STATS.map_calls.fetch_add(1, std::memory_order_relaxed);
  // The peak is compared with the total this very call produced. A failed swap reloads `peak`, so
  // the loop ends once another thread has stored a higher one: with now = 10 and peak = 8, a
  // rival's 12 stops it.
  const std::uint64_t now = MAPPING_STATS.current_mapped_bytes.fetch_add(length, std::memory_order_relaxed) + length;
  std::uint64_t peak = MAPPING_STATS.peak_mapped_bytes.load(std::memory_order_relaxed);
  while (now > peak && !MAPPING_STATS.peak_mapped_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void* map_counted(std::uint64_t length, bool hint) noexcept {
  void* base = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  if (hint) advise_huge(base, length);
  count_mapped(length);
  return base;
}

bool unmap_counted(std::uint64_t base, std::uint64_t length) noexcept {
  MAPPING_STATS.unmap_calls.fetch_add(1, std::memory_order_relaxed);
  // Poisoned shadow must not outlive the mapping: the next mapping at this
  // address may belong to anyone.
  KALDURINE_UNPOISON(reinterpret_cast<void*>(base), length);
  // A failed munmap leaves the bytes counted as mapped, though the call itself is already counted.
  if (::munmap(reinterpret_cast<void*>(base), length) != 0) return false;
  MAPPING_STATS.current_mapped_bytes.fetch_sub(length, std::memory_order_relaxed);
  return true;
}

// After MADV_FREE a page may show its old contents or zeros until it is written, so callers can
// rely on neither.
void decommit(std::uint64_t start, std::uint64_t length) noexcept {
  if (length == 0) return;
  void* address = reinterpret_cast<void*>(start);
  std::uint8_t state = MADV_FREE_SUPPORTED.load(std::memory_order_relaxed);
  bool ok = false;
  if (state == 2) {
    // A race here only repeats the probe.
    ok = ::madvise(address, length, MADV_FREE) == 0;
    // A refused probe moves later calls to MADV_DONTNEED; this one falls back at once.
    MADV_FREE_SUPPORTED.store(ok ? 1 : 0, std::memory_order_relaxed);
    if (ok) {
      // purge_bytes counts MADV_FREE alone, decommit_bytes both kinds.
      MAPPING_STATS.purge_bytes.fetch_add(length, std::memory_order_relaxed);
    } else {
      ok = ::madvise(address, length, MADV_DONTNEED) == 0;
    }
  } else if (state == 1) {
    ok = ::madvise(address, length, MADV_FREE) == 0;
    if (ok) MAPPING_STATS.purge_bytes.fetch_add(length, std::memory_order_relaxed);
  } else {
    ok = ::madvise(address, length, MADV_DONTNEED) == 0;
  }
  if (ok) {
    MAPPING_STATS.decommit_calls.fetch_add(1, std::memory_order_relaxed);
    MAPPING_STATS.decommit_bytes.fetch_add(length, std::memory_order_relaxed);
  }
}

bool node_mask_for(std::uint32_t node, NodeMask* mask) noexcept {
  if (node >= 1024) return false;
  for (unsigned long& word : mask->words) word = 0;
  // Node 70 sets bit 6 of word 1 and gives max_node = (1 + 1) * 64 + 1 = 129.
  mask->words[node / 64] = 1ul << (node % 64);
  // The kernel reads maxnode - 1 bits: cover every word up to the node's.
  mask->max_node = (node / 64 + 1) * 64 + 1;
  return true;
}

void prefer_node(std::uint64_t start, std::uint64_t length, std::uint32_t node) noexcept {
  if (allowed_node_count() <= 1) return;
  NodeMask mask;
  if (!node_mask_for(node, &mask)) return;
  (void)::syscall(SYS_mbind, start, length, kMpolPreferred, mask.words, mask.max_node, 0u);
}

}  // namespace kaldurine::backend
