// The worker thread: its start record, its loop and its idle work.
//
// A worker looks for work in a fixed order (its handoff slot, its own queues,
// same-node victims, every victim), spins briefly when there is none, does
// idle maintenance, then parks until a job is admitted or shutdown begins.
// It ends only after a failed placement, or once shutdown is set and no job
// is pending anywhere, so jobs admitted before shutdown still run. Nothing
// thrown inside the loop ever leaves the thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tavrel/executor/schedule/queue.hpp"
#include "tavrel/executor/schedule/runtime/scheduler.hpp"

namespace tavrel::executor::schedule::runtime {

inline constexpr std::uint32_t kSpinBudget = 8192;
inline constexpr std::uint32_t kProbePeriod = 32;
inline constexpr std::uint64_t kProbeWidth = 8;
inline constexpr std::uint64_t kMaintenanceIntervalNs = 500'000'000;

// What a worker thread is started with.
struct WorkerStart {
  std::optional<std::uint32_t> pin;  // processor to bind to, when placement is on
  std::shared_ptr<SchedulerInner> scheduler;
  WorkerQueueOwner owner;
  std::uint64_t index = 0;
};

// The body of a worker thread. Never throws.
void worker_main(WorkerStart start) noexcept;

// Runs one taken job and keeps the counts: the job moves from `pending` to
// `running` for the duration, and its outcome is counted as completed or
// failed. Returns the job's outcome.
bool execute_job_with_counters(SchedulerInner& inner, std::uint64_t worker, ScheduledJob& job,
                               std::atomic<std::uint64_t>& pending, std::atomic<std::uint64_t>& running);

// Periodic maintenance of the calling thread's allocator, at most once per
// 0.5 s and only on threads that have allocator state.
void run_idle_memory_maintenance() noexcept;

// Process-wide idle hooks: 16 optional functions idle workers call.
using IdleHook = void (*)();
struct HookRegistry {
  std::mutex mutex;
  std::array<IdleHook, 16> hooks{};
};
HookRegistry& hooks();
void run_idle_hooks();

}  // namespace tavrel::executor::schedule::runtime
