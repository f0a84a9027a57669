// Busy-wait primitives: one PAUSE, and the PAUSE-then-yield backoff used by
// every bounded spin in the executor.
#pragma once

#include <sched.h>

#include <cstdint>

namespace tavrel::core {

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  __asm__ __volatile__("" ::: "memory");
#endif
}

// Spins `limit` PAUSEs between yields of the processor.
class Backoff {
 public:
  explicit Backoff(std::uint32_t limit) : limit_(limit) {}
  void wait() noexcept {
    if (count_ < limit_) {
      ++count_;
      cpu_relax();
    } else {
      count_ = 0;
      sched_yield();
    }
  }

 private:
  std::uint32_t limit_;
  std::uint32_t count_ = 0;
};

}  // namespace tavrel::core
