// The process-wide executor every data-parallel loop runs on.
//
// `GLOBAL_EXECUTOR` is created on the first parallel call, with one worker
// per logical processor the process may use, and never destroyed: its workers
// park when idle and live until the process ends. A process forked from one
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

// Worker count of the global executor: the topology's logical processor
// count, else the available parallelism, else 4; at least 1 and at most
// kMaxGlobalWorkers.
//
// The bound is the largest count whose workers each still get an injection
// ring of two slots out of the 8192 shared ones; a machine with more logical
// processors runs that many workers instead of failing every parallel call
// with InvalidConfiguration.
inline constexpr std::uint64_t kMaxGlobalWorkers = kTotalInjectionCapacity / 2;

std::uint64_t global_worker_count(std::optional<std::uint64_t> topology_processors,
                                  std::optional<std::uint64_t> available_parallelism);

// `quenlow::ParallelExecutor` on the global executor.
class TavrelExecutor final : public quenlow::ParallelExecutor {
 public:
  // Any failure is the fatal internal error
  // "Tavrel executor failure in Quenlow parallel driver: <debug>".
  void run_indexed(std::uint64_t n, quenlow::IndexedFn f, void* context) override;
};

}  // namespace tavrel::executor
