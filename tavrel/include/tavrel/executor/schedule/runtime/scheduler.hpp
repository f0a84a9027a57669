// The scheduler block shared by an executor's workers and submitters, and
// the ways work enters it: `schedule_job` for one job, and the announced
// batch (`announce_jobs`, `admit_announced`) a data-parallel loop uses.
//
// Protocols (every atomic below is named with what it pairs with):
// - Handoff slot: one job a worker hands to itself, guarded by a state byte
//   (0 empty, 1 busy with its owner, 2 full, 3 being emptied by a thief). The
//   filler's release store of 2 pairs with the acquire compare-and-swap of
//   the taker that moves it on; the taker's release store of 0 pairs with the
//   filler's acquire compare-and-swap, so the slot is reused only after the
//   job record has been read out.
// - Parking (no lost wake-up): a worker sets its parked bit and then re-reads
//   `pending_jobs`; a submitter raises `pending_jobs` and then scans the bits.
//   Both sides are seq_cst read-modify-writes followed by seq_cst loads, which
//   acquire/release cannot order (a store followed by a load of another
//   location); in the single total order one of the two sees the other, so
//   either the worker stays awake or the submitter finds and wakes it. The
//   park token makes a wake-up that lands between the check and the sleep
//   harmless.
// - Batches: a loop that hands out k chunks raises `pending_jobs` by k before
//   it places any, claims up to k parked workers, places the chunks with the
//   claimed workers first, and then wakes all of them at once, so that each
//   finds its chunk in its own queue the moment it runs. A claimed worker
//   that has not gone to sleep yet finds `pending_jobs` above zero, or the
//   wake-up token, and does not sleep. A chunk that claimed no worker goes to
//   a fixed one (chunk i to worker i - 1), so that a repeated loop keeps its
//   slices on the same cores.
// - Target choice for single jobs: the first job into a quiet executor goes
//   to worker 1, later ones round-robin per submitting thread.
// - Wake-up token (`Parker`): `unpark`'s release exchange pairs with `park`'s
//   acquire read-modify-writes, so what the waker wrote before the wake-up is
//   visible to the woken worker.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
  // The processor the thread that last submitted a batch ran on (-1: none
  // yet). The kernel often wakes a parked worker onto its waker's processor;
  // a worker that finds itself there gives the processor back to the
  // submitter instead of spinning on it (see worker.cpp). Relaxed
  // everywhere: a placement hint that orders nothing, and a stale value only
  // costs one spin or one yield. Its own line: every batch may write it while
  // spinning workers read it.
  alignas(128) std::atomic<std::int32_t> submitter_processor{-1};
  // Workers inside their spin phase: out of work and looking for more, not
  // parked. A loop's submitter leaves as many of its chunks to them as they
  // number and wakes parked workers only for the rest (announce_jobs).
  // seq_cst, its own line: each worker changes it on every entry to and exit
  // from the spin.
  alignas(128) std::atomic<std::uint64_t> idle_spinners{0};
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
  std::uint64_t worker_count = 0;  // worker threads; 0 runs every loop on its caller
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

// Admits a job at priority 1 and wakes one parked worker for it, if any is
// parked (a worker that is not parked finds the job without help). On failure
// the job has already been discarded through its drop function:
// `ShuttingDown`, or `ResourceExhausted` when the target worker's ring is full
// or the scheduler has no workers. An absent job is a fatal internal error.
std::expected<void, ExecutorError> schedule_job(const ThreadScheduler& scheduler, const ScheduledJob& job);
std::expected<void, ExecutorError> schedule_job(SchedulerInner& inner, const ScheduledJob& job);

// Announces `count` jobs about to be admitted with `admit_announced`: raises
// `pending_jobs` by `count`, then reads how many workers spin idle and
// claims parked workers (as many as `claimed` holds) only for the jobs
// beyond them, without waking them yet. Returns how many it claimed;
// `beyond` receives how many jobs were left for parked workers (those
// claimed, and those that `wake_claimed` must still claim and wake). Every
// worker claimed must be handed to `wake_claimed`, on every path: its parked
// bit is cleared, so nothing else would ever wake it. Every spinner counted
// reads the raised count before it could sleep, so it takes a job or keeps
// looking while any is pending: with one counted, no job is left without a
// worker to run it.
std::uint64_t announce_jobs(SchedulerInner& inner, std::uint64_t count, std::span<std::uint64_t> claimed,
                            std::uint64_t& beyond);

// Wakes the claimed workers at once, once their jobs are placed, then claims
// and wakes up to `more` further parked workers (jobs that had no claimed
// worker to go to).
void wake_claimed(SchedulerInner& inner, std::span<const std::uint64_t> claimed, std::uint64_t more);

// Places one announced job at priority 1 with worker `target`, or with the
// submitting thread's round-robin target when absent; wakes nobody. On
// failure (`ShuttingDown`, or `ResourceExhausted` for a full ring) the job is
// discarded and its announcement withdrawn. An absent job withdraws its
// announcement and is a fatal internal error.
std::expected<void, ExecutorError> admit_announced(SchedulerInner& inner, const ScheduledJob& job,
                                                   std::optional<std::uint64_t> target);

// Takes back announcements that will not be admitted: a count no job backs
// would keep every idle worker from parking.
void withdraw_announced(SchedulerInner& inner, std::uint64_t count) noexcept;

void unpark_worker(SchedulerInner& inner, std::uint64_t worker);

// Records the calling thread's processor as the submitter's, before a batch
// is placed (see `submitter_processor`).
void note_submitter_processor(SchedulerInner& inner) noexcept;
// Whether the calling thread runs on the processor of the last submitter.
bool on_submitter_processor(const SchedulerInner& inner) noexcept;

// ---- thread identity --------------------------------------------------------

// The calling thread's worker index, for a worker of any executor.
std::optional<std::uint64_t> current_worker_id() noexcept;
// The worker index when the calling thread is a worker of `inner`.
std::optional<std::uint64_t> current_worker_of(const SchedulerInner& inner) noexcept;
void set_current_worker(const SchedulerInner& inner, std::uint64_t index) noexcept;

// Draw of the thread's xorshift generator, for victim choice.
std::uint64_t next_steal_start() noexcept;

}  // namespace tavrel::executor::schedule::runtime
