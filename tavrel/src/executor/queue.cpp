// Worker queues: ring admission, local pops, single and batch steals.
#include "tavrel/executor/schedule/queue.hpp"

#include <string>

#include "sorn_base/fatal.hpp"

namespace tavrel::executor::schedule {
namespace {

void check_priority(Priority priority) {
  if (priority >= kPlanes) {
    sorn_base::fatal("index out of bounds: the len is 4 but the index is " + std::to_string(priority));
  }
}

}  // namespace

WorkerQueues::WorkerQueues(std::uint64_t ring_capacity, std::array<Plane, kPlanes> thief_planes)
    : ring(ring_capacity), planes(std::move(thief_planes)) {}

WorkerQueues::~WorkerQueues() {
  // Jobs left in the ring are discarded exactly once; the planes discard
  // theirs when their last endpoint goes.
  while (auto left = ring.try_pop()) left->job.discard();
}

std::pair<WorkerQueueOwner, std::shared_ptr<WorkerQueues>> WorkerQueues::create(std::uint64_t ring_capacity,
                                                                               std::uint64_t local_capacity) {
  const std::array<std::uint64_t, kPlanes> bases = {kBasePlaneCapacity, local_capacity, kBasePlaneCapacity,
                                                    kBasePlaneCapacity};
  std::array<Plane, kPlanes> owners;
  std::array<Plane, kPlanes> thieves;
  for (std::size_t i = 0; i < kPlanes; ++i) std::tie(owners[i], thieves[i]) = Plane::create(bases[i], 0);
  auto shared = std::make_shared<WorkerQueues>(ring_capacity, std::move(thieves));
  return {WorkerQueueOwner(std::move(owners), shared, bases), shared};
}

bool WorkerQueues::try_push_external(Priority priority, const ScheduledJob& job) {
  if (!ring.try_push(PrioritizedJob{priority, job})) return false;
  // Counted after the slot is published, so a taker that sees the count can
  // find the job.
  pending.fetch_add(1, std::memory_order_seq_cst);
  return true;
}

ScheduledJob WorkerQueues::steal_one() {
  // The count is a hint; the job comes through the plane's stamps or the
  // ring's sequence (acquire), see the header's protocol.
  if (pending.load(std::memory_order_seq_cst) == 0) return {};
  for (std::size_t level = kPlanes; level-- > 0;) {
    if (auto job = planes[level].steal()) {
      pending.fetch_sub(1, std::memory_order_seq_cst);
      return *job;
    }
  }
  if (auto entry = ring.try_pop()) {
    pending.fetch_sub(1, std::memory_order_seq_cst);
    return entry->job;
  }
  return {};
}

WorkerQueueOwner::WorkerQueueOwner(std::array<Plane, kPlanes> planes, std::shared_ptr<WorkerQueues> shared,
                                   std::array<std::uint64_t, kPlanes> base_capacities)
    : planes_(std::move(planes)), shared_(std::move(shared)), base_capacities_(base_capacities) {}

ScheduledJob WorkerQueueOwner::pop_planes() {
  for (std::size_t level = kPlanes; level-- > 0;) {
    if (auto job = planes_[level].pop()) {
      shared_->pending.fetch_sub(1, std::memory_order_seq_cst);
      return *job;
    }
  }
  return {};
}

void WorkerQueueOwner::push_to_plane(Priority priority, const ScheduledJob& job) {
  check_priority(priority);
  planes_[priority].push(job);
}

ScheduledJob WorkerQueueOwner::pop_local() {
  if (shared_->pending.load(std::memory_order_seq_cst) == 0) return {};
  if (ScheduledJob job = pop_planes(); job.present()) return job;
  // Moving ring jobs onto the planes leaves `pending` unchanged: they are
  // still queued at this worker.
  while (auto entry = shared_->ring.try_pop()) push_to_plane(entry->priority, entry->job);
  return pop_planes();
}

ScheduledJob WorkerQueueOwner::steal_batch(WorkerQueues& victim) {
  if (victim.pending.load(std::memory_order_seq_cst) == 0) return {};
  for (std::size_t level = kPlanes; level-- > 0;) {
    scheduler::deque::StolenBatch<ScheduledJob> batch;
    const std::uint64_t n = victim.planes[level].steal_into(batch);
    if (n == 0) continue;
    ScheduledJob first = *batch.take();
    while (auto job = batch.take()) planes_[level].push(*job);
    // Thief raised before victim lowered: the batch is always counted somewhere.
    if (n > 1) shared_->pending.fetch_add(n - 1, std::memory_order_seq_cst);
    victim.pending.fetch_sub(n, std::memory_order_seq_cst);
    return first;
  }
  auto entry = victim.ring.try_pop();
  if (!entry) return {};
  std::uint64_t moved = 0;
  while (moved < 15) {
    auto next = victim.ring.try_pop();
    if (!next) break;
    push_to_plane(next->priority, next->job);
    ++moved;
  }
  if (moved > 0) shared_->pending.fetch_add(moved, std::memory_order_seq_cst);
  victim.pending.fetch_sub(moved + 1, std::memory_order_seq_cst);
  return entry->job;
}

void WorkerQueueOwner::shrink_drained_planes() {
  for (std::size_t level = 0; level < kPlanes; ++level) planes_[level].shrink_to(base_capacities_[level]);
}

}  // namespace tavrel::executor::schedule
