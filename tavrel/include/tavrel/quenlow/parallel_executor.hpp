// The partition layer's view of a parallel executor: one operation that runs
// a function over indices 0 .. n - 1, and the process-wide hook through which
// an executor announces itself.
//
// The hook is set once, when the global executor is created, to an entry
// that forwards to it. It lets code below the executor reach it without a
// link-time dependency.
#pragma once

#include <atomic>
#include <cstdint>

namespace quenlow {

using IndexedFn = void (*)(std::uint64_t index, void* context);

class ParallelExecutor {
 public:
  virtual ~ParallelExecutor() = default;
  // Calls f(i, context) for every i in [0, n), possibly concurrently; returns
  // when all calls have finished.
  virtual void run_indexed(std::uint64_t n, IndexedFn f, void* context) = 0;
};

using RunIndexedEntry = void (*)(std::uint64_t n, IndexedFn f, void* context);

// Null until an executor installs itself.
extern std::atomic<RunIndexedEntry> PARALLEL_EXECUTOR;

}  // namespace quenlow
