// The process-wide executor every data-parallel loop runs on.
//
// `GLOBAL_EXECUTOR` is created on the first parallel call and never
// destroyed: its workers park when idle and live until the process ends. It
// is sized so that a loop never runs more threads than the processors the
// process may use: the caller takes part in every loop, so with N usable
// processors there are N - 1 workers, and with one there are none and every
// loop runs on its caller. A process forked from one
// that already had it inherits the cell but none of the worker threads, so the
// child forgets the inherited executor and builds its own on first use.
#pragma once

#include <cstdint>
#include <optional>

#include "tavrel/executor/hybrid.hpp"
#include "tavrel/quenlow/parallel_executor.hpp"

namespace tavrel::executor {

// The global executor, created on first use. A failure to create it is the
// fatal internal error "initialize global Tavrel executor: <debug>".
HybridExecutor& global_executor();

// The largest worker count whose workers each still get an injection ring
// of two slots out of the 8192 shared ones; a machine with more processors
// runs that many workers instead of failing every parallel call with
// InvalidConfiguration.
inline constexpr std::uint64_t kMaxGlobalWorkers = kTotalInjectionCapacity / 2;

// Processors a process may use: the processors of its affinity mask (4 when
// the mask and the online count are both unknown), lowered by its CPU quota
// in whole processors when one is set; at least 1.
std::uint64_t usable_processors(std::optional<std::uint64_t> mask_processors,
                                std::optional<std::uint64_t> quota_processors);

// The usable processors of this process, as the global executor is sized
// from them: the creating thread's affinity mask (else the online count) and
// the control group's CPU quota. Read afresh on every call (it reads the
// cgroup files: callers on a hot path keep the answer); asking does not
// start the executor.
std::uint64_t process_usable_processors();

// Worker threads for that many usable processors: one fewer, since the
// caller is the remaining participant of every loop (0 for one processor);
// at most kMaxGlobalWorkers.
std::uint64_t worker_threads_for(std::optional<std::uint64_t> mask_processors,
                                 std::optional<std::uint64_t> quota_processors);

// `quenlow::ParallelExecutor` on the global executor.
class TavrelExecutor final : public quenlow::ParallelExecutor {
 public:
  // Any failure is the fatal internal error
  // "Tavrel executor failure in Quenlow parallel driver: <debug>".
  void run_indexed(std::uint64_t n, quenlow::IndexedFn f, void* context) override;
};

}  // namespace tavrel::executor
