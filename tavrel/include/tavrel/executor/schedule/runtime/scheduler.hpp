// The scheduler block shared by an executor's workers and submitters, and
// the one way work enters it: `schedule_job`.
//
// Three small protocols live here. The handoff slot: one job a worker hands
// to itself, guarded by a state byte (0 empty, 1 busy with its owner, 2 full,
// 3 being emptied by a thief). The parked bitmap: a worker sets its bit before
// it re-checks `pending_jobs` and parks, and a submitter raises `pending_jobs`
// before it looks for a set bit, so a wake-up is never lost (the park token
// makes a wake-up between check and park harmless). Target choice: the first
// job into a quiet executor goes to worker 1, later ones round-robin per
// submitting thread.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavrel/core/error.hpp"
#include "tavrel/core/job.hpp"
#include "tavrel/executor/schedule/queue.hpp"

namespace tavrel::executor::schedule::runtime {

using core::ExecutorError;
using core::PlacementFailure;
using core::ScheduledJob;

// A token-based park: an unpark before the park makes the park return at
// once. Futex-backed, so a parked thread costs no processor time.
class Parker {
 public:
  void park() noexcept;
  void unpark() noexcept;

 private:
  // 1 notified, 0 empty, -1 parked.
  std::atomic<std::int32_t> state_{0};
};

enum HandoffState : std::uint8_t { kHandoffEmpty = 0, kHandoffBusy = 1, kHandoffFull = 2, kHandoffStolen = 3 };

struct alignas(128) WorkerState {
  // The worker's thread handle, published once by the worker itself; wake-ups
  // skip a worker that has not published yet.
  std::atomic<bool> thread_published{false};
  pthread_t thread{};
  Parker parker;
  std::shared_ptr<WorkerQueues> queues;
  alignas(128) std::atomic<std::uint8_t> handoff_state{kHandoffEmpty};
  ScheduledJob handoff;
  // Pinning result, written once by the worker when pinning was requested.
  std::atomic<bool> placement_published{false};
  std::optional<PlacementFailure> placement_failure;

  bool fill_handoff(const ScheduledJob& job) noexcept;
  ScheduledJob take_handoff_as_owner() noexcept;
  ScheduledJob take_handoff_as_thief() noexcept;
  bool handoff_full() const noexcept { return handoff_state.load(std::memory_order_acquire) == kHandoffFull; }

  void publish_thread() noexcept;
  bool is_calling_thread() const noexcept;
  void unpark() noexcept;
};

struct alignas(128) ParkedWord {
  std::atomic<std::uint64_t> bits{0};
};

struct alignas(128) SchedulerInner {
  alignas(128) std::atomic<std::uint64_t> pending_jobs{0};  // admitted, not yet taken
  alignas(128) std::atomic<std::uint64_t> running_jobs{0};
  alignas(128) std::atomic<std::uint64_t> completed_jobs{0};
  std::atomic<std::uint64_t> failed_jobs{0};
  std::atomic<std::uint64_t> inline_fallbacks{0};
  alignas(128) std::atomic<bool> shutdown{false};
  std::mutex worker_threads_mutex;
  std::vector<pthread_t> worker_threads;
  std::atomic<std::uint64_t> handle_count{1};
  std::mutex join_lock;
  std::condition_variable join_done;
  std::atomic<std::uint8_t> join_state{0};  // 0 not started, 1 joining, 2 joined
  std::mutex lifetime_mutex;
  std::shared_ptr<void> lifetime_owner;
  std::vector<std::shared_ptr<WorkerState>> workers;
  std::uint64_t worker_count = 1;
  std::unique_ptr<ParkedWord[]> parked;
  std::uint64_t parked_words = 0;
  std::vector<std::optional<std::uint64_t>> worker_nodes;
  std::string thread_name;

  SchedulerInner(std::uint64_t worker_count, std::vector<std::shared_ptr<WorkerState>> workers,
                 std::vector<std::optional<std::uint64_t>> worker_nodes, std::string thread_name);
  ~SchedulerInner();

  // Keeps `owner` alive as long as the block; a second installation is fatal.
  void install_lifetime_owner(std::shared_ptr<void> owner);

  void set_parked(std::uint64_t worker) noexcept;
  void clear_parked(std::uint64_t worker) noexcept;
  bool is_parked(std::uint64_t worker) const noexcept;
  // Claims the lowest parked worker below `worker_count`, clearing its bit.
  std::optional<std::uint64_t> claim_parked() noexcept;
};

// A counted handle on the scheduler block; the last one to go shuts the
// scheduler down.
class ThreadScheduler {
 public:
  // Adopts the block's first handle (`handle_count` starts at 1).
  explicit ThreadScheduler(std::shared_ptr<SchedulerInner> inner) : inner_(std::move(inner)) {}
  ThreadScheduler(const ThreadScheduler& other);
  ThreadScheduler& operator=(const ThreadScheduler&) = delete;
  ~ThreadScheduler();

  SchedulerInner& inner() const { return *inner_; }
  const std::shared_ptr<SchedulerInner>& shared() const { return inner_; }

  // Idempotent. Marks the scheduler as shutting down, wakes every worker and
  // joins them, unless called on one of them. Concurrent callers return only
  // after the join has finished.
  static void shutdown(SchedulerInner& inner);

 private:
  std::shared_ptr<SchedulerInner> inner_;
};

// Admits a job at priority 1. On failure the job has already been discarded
// through its drop function: `ShuttingDown`, or `ResourceExhausted` when the
// target worker's ring is full. An absent job is a fatal internal error.
std::expected<void, ExecutorError> schedule_job(const ThreadScheduler& scheduler, const ScheduledJob& job);
std::expected<void, ExecutorError> schedule_job(SchedulerInner& inner, const ScheduledJob& job);

// Unparks `first` and, with at least two workers, (first + distance) mod n.
std::uint64_t wake_contended_workers(SchedulerInner& inner, std::uint64_t first, std::uint64_t distance);

void unpark_worker(SchedulerInner& inner, std::uint64_t worker);

// ---- thread identity --------------------------------------------------------

// The calling thread's worker index, for a worker of any executor.
std::optional<std::uint64_t> current_worker_id() noexcept;
// The worker index when the calling thread is a worker of `inner`.
std::optional<std::uint64_t> current_worker_of(const SchedulerInner& inner) noexcept;
void set_current_worker(const SchedulerInner& inner, std::uint64_t index) noexcept;

// Draw of the thread's xorshift generator, for victim choice.
std::uint64_t next_steal_start() noexcept;

}  // namespace tavrel::executor::schedule::runtime
