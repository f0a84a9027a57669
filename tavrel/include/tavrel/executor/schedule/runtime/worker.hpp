// The worker thread: its start record, its loop and its idle work.
//
// A worker looks for work in a fixed order (its handoff slot, its own queues,
// same-node victims, every victim), spins for `kWorkerSpinNs` when there is
// none (so that a caller's next loop finds it awake; yielding the processor
// now and then to whoever waits for it), does idle maintenance,
// then parks until a job is admitted or shutdown begins. It ends only after a
// failed placement, or once shutdown is set and no job is pending anywhere, so
// jobs admitted before shutdown still run. Nothing thrown inside the loop ever
// leaves the thread.
//
// Protocol. `pending_jobs` counts jobs announced or admitted and not yet
// taken; a job moves to `running_jobs` before it leaves `pending_jobs`, so
// the worker's exit check (shutdown set, nothing pending) never misses a job
// in flight. These counters and the parked bits are seq_cst because the
// parking decision is a store to one location followed by a load of another
// (set the parked bit, then read `pending_jobs`), which only the single total
// order of seq_cst makes safe against the submitter's mirror image (raise
// `pending_jobs`, then read the bits); see scheduler.hpp. While spinning the
// worker reads `pending_jobs` relaxed: a stale zero costs one more round of
// spinning, never a lost job, since the park that ends the spin re-reads it
// seq_cst. The spin's other probes are relaxed hints of the same kind: the
// shutdown flag (re-read seq_cst by the exit check and the park loop), this
// worker's queue count (see queue.hpp) and its handoff state (an acquire
// load, pairing with the filler's release store, scheduler.hpp).
// `completed_jobs` and `failed_jobs` are statistics that nothing orders
// against; their seq_cst read-modify-writes are the same locked instruction
// on x86-64 as relaxed ones. Start-up: the thread handle and the placement
// result are written before their release flags, which pair with the
// constructor's acquire polls.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tavrel/executor/costs.hpp"
#include "tavrel/executor/schedule/queue.hpp"
#include "tavrel/executor/schedule/runtime/scheduler.hpp"

namespace tavrel::executor::schedule::runtime {

// Pauses between two readings of the clock in the spin phase: 32 pauses are
// 0.4-1.3 us on current x86 cores, against about 20 ns per clock reading
// (measured on the development VM), so the clock costs a few percent of the
// spin and the window ends within a microsecond of kWorkerSpinNs.
inline constexpr std::uint32_t kSpinClockPeriod = 32;
// The first part of the spin phase, PAUSEs only: back-to-back loops find the
// worker on its processor (a yield under load may hand the processor to
// another process for a whole time slice: measured, yielding from the start
// took hot empty loops from 6-7 us to 15-19 us at load 20-24), while a thread
// queued behind the spinner waits at most this long.
inline constexpr std::uint64_t kPureSpinNs = 50'000;
// PAUSEs between two yields of the processor in the rest of the spin. Without
// yields, empty loops took the whole 2 ms window whenever other processes
// kept every processor busy (the thread that had to run next was queued
// behind a spinner on its processor). Measured at load 25, yielding from the
// start, for 64, 256 and 1024 pauses: hot loops 10-13, 5-31 and 5-44 us,
// parked ones 50-71, 51-102 and 71-114 us; 256 pauses (about 3 us) keep the
// yield's system call a small share of the spin.
inline constexpr std::uint32_t kSpinYieldPeriod = 256;
// Checks a spinning worker with nothing of its own waits, after it first
// sees a job pending elsewhere, before it goes stealing: 128 PAUSEs, about
// 1.5 us at the 12 ns per PAUSE measured on the development VM, several
// times what a submitter takes to place the chunks of one loop on all 7
// workers (each a ring push and a counter increment, under 100 ns). A worker
// whose own chunk arrives in that time takes it, so a loop's chunks stay on
// the same workers from call to call.
inline constexpr std::uint32_t kOwnJobGraceSpins = 128;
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
