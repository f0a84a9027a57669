// The segment allocator against glibc malloc/free on the same workloads, in
// one run, interleaved, best of several repetitions: single-thread
// small-object churn, cross-thread producer/consumer frees, and the GEMM
// packing-buffer pattern (64-byte aligned buffers of a few sizes, allocated
// and freed per tile). Prints time, the ratio and the peak resident memory
// each workload added. The machine may be shared: besides the wall time the
// process CPU time is reported, which other processes' load disturbs less.
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kaldurine/local/local_alloc.hpp"

namespace {

using kaldurine::local::ThreadAllocator;

struct Sorn {
  static void* alloc(std::size_t size, std::size_t align) { return ThreadAllocator::allocate(size, align); }
  static void release(void* p, std::size_t size, std::size_t align) { ThreadAllocator::free(p, size, align); }
};
struct Glibc {
  static void* alloc(std::size_t size, std::size_t align) {
    if (align <= 16) return std::malloc(size);
    return std::aligned_alloc(align, (size + align - 1) / align * align);
  }
  static void release(void* p, std::size_t, std::size_t) { std::free(p); }
};

std::uint64_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Run {
  double wall;
  double cpu;
  std::uint64_t rss_kib;
};

// Peak RSS during a run, sampled by a watcher thread (its own CPU time,
// a few microseconds per sample, is counted for both allocators alike).
template <class F>
Run measure(F body) {
  std::atomic<bool> done{false};
  const std::uint64_t base = rss_kib();
  std::atomic<std::uint64_t> peak{base};
  std::thread watcher([&] {
    while (!done.load()) {
      peak.store(std::max(peak.load(), rss_kib()));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  body();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  peak.store(std::max(peak.load(), rss_kib()));
  done.store(true);
  watcher.join();
  return {seconds, cpu, peak.load() > base ? peak.load() - base : 0};
}

template <class A>
void churn() {
  // A working set of 4096 live blocks of 16..1024 bytes, replaced at random.
  std::vector<std::pair<void*, std::size_t>> live(4096, {nullptr, 0});
  std::uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 4'000'000; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    auto& slot = live[x % live.size()];
    if (slot.first != nullptr) A::release(slot.first, slot.second, 16);
    const std::size_t size = 16 + (x >> 20) % 1009;
    slot = {A::alloc(size, 16), size};
    static_cast<char*>(slot.first)[0] = 1;
    asm volatile("" : : "r"(slot.first) : "memory");
  }
  for (auto& slot : live) A::release(slot.first, slot.second, 16);
}

constexpr std::size_t kRing = 1024;
struct Ring {
  std::vector<std::atomic<void*>> slots = std::vector<std::atomic<void*>>(kRing);
  alignas(64) std::atomic<std::uint64_t> head{0};
  alignas(64) std::atomic<std::uint64_t> tail{0};
};

template <class A>
void cross_thread() {
  // Two producers hand blocks to two consumers through bounded rings.
  constexpr int kPairs = 2;
  constexpr int kPerProducer = 1'000'000;
  std::vector<Ring> rings(kPairs);
  std::vector<std::thread> threads;
  for (int p = 0; p < kPairs; ++p) {
    threads.emplace_back([&, p] {
      Ring& ring = rings[p];
      for (int i = 0; i < kPerProducer; ++i) {
        const std::size_t size = 32 + (i % 8) * 48;
        void* block = A::alloc(size, 16);
        static_cast<char*>(block)[0] = static_cast<char>(i);
        const std::uint64_t t = ring.tail.load(std::memory_order_relaxed);
        while (t - ring.head.load(std::memory_order_acquire) >= kRing) std::this_thread::yield();
        ring.slots[t % kRing].store(block, std::memory_order_relaxed);
        ring.tail.store(t + 1, std::memory_order_release);
      }
    });
    threads.emplace_back([&, p] {
      Ring& ring = rings[p];
      for (int i = 0; i < kPerProducer; ++i) {
        const std::uint64_t h = ring.head.load(std::memory_order_relaxed);
        while (ring.tail.load(std::memory_order_acquire) == h) std::this_thread::yield();
        void* block = ring.slots[h % kRing].load(std::memory_order_relaxed);
        ring.head.store(h + 1, std::memory_order_release);
        A::release(block, 32 + (i % 8) * 48, 16);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

template <class A>
void packing() {
  // Per tile: one packed A panel and one packed B panel, 64-byte aligned,
  // touched once, freed at the end of the tile.
  static constexpr std::size_t kSizes[] = {64 * 256 * 4, 256 * 512 * 4, 8 * 256 * 8, 3 << 20};
  for (int tile = 0; tile < 20000; ++tile) {
    const std::size_t a = kSizes[tile % 3];
    const std::size_t b = kSizes[(tile / 3) % 4];
    void* pa = A::alloc(a, 64);
    void* pb = A::alloc(b, 64);
    std::memset(pa, 1, std::min<std::size_t>(a, 4096));
    std::memset(pb, 1, std::min<std::size_t>(b, 4096));
    // The buffers escape, so the compiler cannot drop a malloc/free pair.
    asm volatile("" : : "r"(pa), "r"(pb) : "memory");
    A::release(pb, b, 64);
    A::release(pa, a, 64);
  }
}

template <void (*SornBody)(), void (*GlibcBody)()>
void compare(const char* name) {
  Run sorn{1e30, 1e30, 0};
  Run glibc{1e30, 1e30, 0};
  for (int rep = 0; rep < 5; ++rep) {
    const Run g = measure(GlibcBody);
    const Run s = measure(SornBody);
    glibc = {std::min(glibc.wall, g.wall), std::min(glibc.cpu, g.cpu), std::max(glibc.rss_kib, g.rss_kib)};
    sorn = {std::min(sorn.wall, s.wall), std::min(sorn.cpu, s.cpu), std::max(sorn.rss_kib, s.rss_kib)};
  }
  std::printf("%-21s wall: sorn %8.2f ms  glibc %8.2f ms  ratio %5.2f | cpu: sorn %8.2f ms  glibc %8.2f ms  "
              "ratio %5.2f | peak RSS added: sorn %6llu KiB  glibc %6llu KiB\n",
              name, sorn.wall * 1e3, glibc.wall * 1e3, sorn.wall / glibc.wall, sorn.cpu * 1e3, glibc.cpu * 1e3,
              sorn.cpu / glibc.cpu, static_cast<unsigned long long>(sorn.rss_kib),
              static_cast<unsigned long long>(glibc.rss_kib));
}

}  // namespace

int main() {
  std::printf("kaldurine vs glibc malloc/free, best of 5 interleaved runs; ratio = sorn / glibc (below 1: sorn faster)\n");
  compare<churn<Sorn>, churn<Glibc>>("small-object churn");
  compare<cross_thread<Sorn>, cross_thread<Glibc>>("cross-thread frees");
  compare<packing<Sorn>, packing<Glibc>>("GEMM packing buffers");
  struct rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("process peak RSS: %ld KiB\n", usage.ru_maxrss);
  return 0;
}
