// A worker's queues: a bounded injection ring any thread may push into, and
// four priority planes (Chase-Lev deques) the worker pops and others steal.
//
// `WorkerQueues` is the shared part (ring, thief ends of the planes, the
// `pending` count); `WorkerQueueOwner` is held by the worker thread alone
// (owner ends of the planes). `pending` counts the jobs in the ring and the
// planes and is a hint kept with atomic arithmetic: it lets every taker
// return at once when a worker has nothing queued. During a batch steal the
// thief's count is raised before the victim's is lowered, so a job is never
// invisible to both.
//
// Protocol (what each atomic pairs with):
// - The job record itself is published by the structure that holds it, not
//   by `pending`: the ring's release store of a slot's sequence after the
//   value is written pairs with the taker's acquire load of that sequence
//   (ring.hpp); a plane's slot stamps do the same for pushes, pops, steals
//   and grows (chase_lev.hpp). Whoever takes a job therefore reads all of it,
//   whatever it read of `pending`.
// - `pending` is raised after the job is published (`try_push_external`:
//   push, then add) and lowered after it is taken, so a count above zero
//   always has a job behind it or one about to be taken. A taker reads it
//   first and returns when it is 0. A stale 0 costs one pass, never a job:
//   the scheduler raised its own `pending_jobs` before it placed the job, and
//   a worker that sees that count above zero neither exits nor parks but
//   looks again (the parking protocol of scheduler.hpp, which runs on
//   `pending_jobs` and the parked bits, not on this count).
// - Orders: `pending` is changed only by read-modify-writes and read by
//   loads, all seq_cst except the relaxed probe of a spinning worker
//   (worker.cpp), where a stale value costs one more round of the spin.
//   Acquire/release would be enough here, since nothing is published through
//   the count; the seq_cst is kept because on x86-64, the only target, a
//   seq_cst read-modify-write is the same locked instruction as an acq_rel
//   one and a seq_cst load the same plain load, and it keeps this count in
//   the one total order the scheduler's counters and parked bits use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "tavrel/core/job.hpp"
#include "tavrel/scheduler/deque/chase_lev.hpp"
#include "tavrel/utils/queue/ring.hpp"

namespace tavrel::executor::schedule {

using core::ScheduledJob;

// 0 .. 3; the index of the plane holding the job; 3 is served first. Every
// job the system submits has level 1.
using Priority = std::uint8_t;
inline constexpr Priority kSubmitPriority = 1;
inline constexpr std::size_t kPlanes = 4;
inline constexpr std::uint64_t kBasePlaneCapacity = 16;

struct PrioritizedJob {
  Priority priority = 0;
  ScheduledJob job;
};

using Plane = scheduler::deque::ChaseLevDeque<ScheduledJob>;

class WorkerQueueOwner;

struct alignas(128) WorkerQueues {
  alignas(128) std::atomic<std::uint64_t> pending{0};
  alignas(128) utils::queue::LockFreeQueue<PrioritizedJob> ring;
  std::array<Plane, kPlanes> planes;  // thief endpoints

  WorkerQueues(std::uint64_t ring_capacity, std::array<Plane, kPlanes> thief_planes);
  ~WorkerQueues();
  WorkerQueues(const WorkerQueues&) = delete;
  WorkerQueues& operator=(const WorkerQueues&) = delete;

  // The owner record and a second reference to the shared part.
  static std::pair<WorkerQueueOwner, std::shared_ptr<WorkerQueues>> create(std::uint64_t ring_capacity,
                                                                          std::uint64_t local_capacity);

  // Any thread. False when the ring is full; the job stays with the caller.
  bool try_push_external(Priority priority, const ScheduledJob& job);

  // Any thread: one job from the planes (highest first), else the ring.
  // An absent job (`!present()`) when there is none.
  ScheduledJob steal_one();
};

class WorkerQueueOwner {
 public:
  WorkerQueueOwner() = default;
  WorkerQueueOwner(std::array<Plane, kPlanes> planes, std::shared_ptr<WorkerQueues> shared,
                   std::array<std::uint64_t, kPlanes> base_capacities);

  // Own planes first, then everything in the ring moved onto the planes.
  ScheduledJob pop_local();

  // Up to 16 jobs from one of the victim's planes (or its ring): the oldest is
  // returned, the rest land on this worker's own planes.
  ScheduledJob steal_batch(WorkerQueues& victim);

  // Returns grown planes to their base capacity where the items fit.
  void shrink_drained_planes();

  WorkerQueues& shared() const { return *shared_; }
  const Plane& plane(std::size_t level) const { return planes_[level]; }

 private:
  ScheduledJob pop_planes();
  void push_to_plane(Priority priority, const ScheduledJob& job);

  std::array<Plane, kPlanes> planes_;
  std::shared_ptr<WorkerQueues> shared_;
  std::array<std::uint64_t, kPlanes> base_capacities_{};
};

}  // namespace tavrel::executor::schedule
