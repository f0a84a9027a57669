// The worker loop, job execution with counters, and idle work.
#include "tavrel/executor/schedule/runtime/worker.hpp"

#include <sched.h>
#include <time.h>

#include "kaldurine/local/local_alloc.hpp"
#include "tavrel/core/spin.hpp"
#include "tavrel/executor/schedule/runtime/placement.hpp"

namespace tavrel::executor::schedule::runtime {

// ---- running jobs -------------------------------------------------------------

bool execute_job_with_counters(SchedulerInner& inner, std::uint64_t, ScheduledJob& job,
                               std::atomic<std::uint64_t>& pending, std::atomic<std::uint64_t>& running) {
  // Running first, then pending: the job is always counted in one of them.
  // seq_cst: `pending` is the count the parking protocol reads (worker.hpp).
  running.fetch_add(1, std::memory_order_seq_cst);
  pending.fetch_sub(1, std::memory_order_seq_cst);
  bool outcome = false;
  try {
    outcome = job.run();
  } catch (...) {
    // Trampolines catch their own failures; this is the last line that keeps
    // an exception from ending a worker thread.
    outcome = false;
  }
  (outcome ? inner.completed_jobs : inner.failed_jobs).fetch_add(1, std::memory_order_seq_cst);
  running.fetch_sub(1, std::memory_order_seq_cst);
  return outcome;
}

// ---- idle work ----------------------------------------------------------------

namespace {

constinit thread_local bool HAS_MAINTAINED = false;
constinit thread_local std::uint64_t LAST_MAINTENANCE_NS = 0;

std::uint64_t monotonic_ns() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

void run_idle_memory_maintenance() noexcept {
  kaldurine::local::LocalAllocatorSlot* slot = kaldurine::local::CACHED_SLOT_PTR;
  if (slot == nullptr) return;  // never allocated: nothing to maintain
  const std::uint64_t now = monotonic_ns();
  if (HAS_MAINTAINED && (now < LAST_MAINTENANCE_NS || now - LAST_MAINTENANCE_NS < kMaintenanceIntervalNs)) return;
  HAS_MAINTAINED = true;
  LAST_MAINTENANCE_NS = now;
  if (slot->allocator.busy != 0) return;
  slot->allocator.busy = 1;
  slot->allocator.run_periodic_defragmentation();
  slot->allocator.busy = 0;
}

HookRegistry& hooks() {
  // Created once and never destroyed: workers may still call hooks while the
  // process exits.
  static HookRegistry* const HOOKS = new HookRegistry;
  return *HOOKS;
}

void run_idle_hooks() {
  HookRegistry& registry = hooks();
  std::array<IdleHook, 16> copy;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    copy = registry.hooks;
  }
  // Called outside the lock so that a hook may use the registry.
  for (IdleHook hook : copy) {
    if (hook != nullptr) hook();
  }
}

// ---- the loop -----------------------------------------------------------------

namespace {

class WorkerLoop {
 public:
  explicit WorkerLoop(WorkerStart& start)
      : inner_(*start.scheduler), owner_(start.owner), self_(start.index), state_(*inner_.workers[self_]) {}

  void run() {
    while (true) {
      if (ScheduledJob job = find_job(); job.present()) {
        execute_job_with_counters(inner_, self_, job, inner_.pending_jobs, inner_.running_jobs);
        continue;
      }
      if (should_exit()) return;
      if (spin()) continue;
      run_idle_memory_maintenance();
      owner_.shrink_drained_planes();
      run_idle_hooks();
      park();
    }
  }

 private:
  ScheduledJob find_job() {
    if (ScheduledJob job = state_.take_handoff_as_owner(); job.present()) return job;
    if (ScheduledJob job = owner_.pop_local(); job.present()) return job;
    const std::optional<std::uint64_t> own_node =
        self_ < inner_.worker_nodes.size() ? inner_.worker_nodes[self_] : std::nullopt;
    if (own_node) {
      if (ScheduledJob job = steal_pass(own_node); job.present()) return job;
    }
    return steal_pass(std::nullopt);
  }

  // Walks every other worker from a random start; with `node`, only workers
  // of that node.
  ScheduledJob steal_pass(std::optional<std::uint64_t> node) {
    const std::uint64_t n = inner_.worker_count;
    const std::uint64_t r = next_steal_start();
    for (std::uint64_t j = 0; j < n; ++j) {
      const std::uint64_t victim = (r + j) % n;
      if (victim == self_) continue;
      if (node) {
        const auto& victim_node = victim < inner_.worker_nodes.size() ? inner_.worker_nodes[victim] : std::nullopt;
        if (victim_node != node) continue;
      }
      WorkerState& other = *inner_.workers[victim];
      if (ScheduledJob job = owner_.steal_batch(*other.queues); job.present()) return job;
      if (ScheduledJob job = other.take_handoff_as_thief(); job.present()) return job;
    }
    return {};
  }

  // seq_cst loads: pair with the seq_cst exchange that sets `shutdown` and
  // with the counters' read-modify-writes, so a job admitted before the
  // shutdown is seen pending and still run.
  bool should_exit() const {
    return inner_.shutdown.load(std::memory_order_seq_cst) && inner_.pending_jobs.load(std::memory_order_seq_cst) == 0;
  }

  bool has_work(const WorkerState& worker) const {
    return worker.queues->pending.load(std::memory_order_relaxed) != 0 || worker.handoff_full();
  }

  // True when work (or the end) showed up within the spin window. Work in
  // this worker's own slot or queues ends the spin at once; a pending job
  // elsewhere only after kOwnJobGraceSpins more checks, because a loop's
  // submitter raises `pending_jobs` for all its chunks before it places
  // them one by one, and a worker that stole its neighbour's chunk in that
  // gap would leave its own to be stolen in turn: the chunks would land on
  // other cores from one call to the next, and their data with them.
  bool spin() {
    // Counted idle while it spins (see SchedulerInner::idle_spinners), except
    // on the submitter's processor, where a chunk left to it would wait for
    // the submitter; every decrement precedes this worker's park, which
    // re-reads the count of pending jobs.
    struct Idle {
      std::atomic<std::uint64_t>& spinners;
      bool counted = false;
      void count(bool yes) {
        if (yes == counted) return;
        counted = yes;
        if (yes) {
          spinners.fetch_add(1, std::memory_order_seq_cst);
        } else {
          spinners.fetch_sub(1, std::memory_order_seq_cst);
        }
      }
      ~Idle() { count(false); }
    } idle{inner_.idle_spinners};
    const std::uint64_t started = monotonic_ns();
    // Pure PAUSEs first, for back-to-back loops; then a yield now and then,
    // so that a thread queued on this processor (the caller of a loop, or a
    // worker holding a chunk) is not kept off it for the rest of the window
    // when other processes load every processor. On the submitter's own
    // processor the spinner yields at every check from the start: the
    // submitter is runnable there (it is running its own chunk or waiting
    // for the others), and every PAUSE is taken from it.
    bool yielding = false;
    bool on_submitter = on_submitter_processor(inner_);
    idle.count(!on_submitter);
    core::Backoff backoff(kSpinYieldPeriod);
    std::uint32_t pending_seen = 0;
    for (std::uint32_t k = 1;; ++k) {
      if (on_submitter) {
        sched_yield();
      } else if (yielding) {
        backoff.wait();
      } else {
        core::cpu_relax();
      }
      // Relaxed: hints, re-read seq_cst before parking (see the header); the
      // job itself is taken through the queues' own synchronisation.
      if (has_work(state_) || inner_.shutdown.load(std::memory_order_relaxed)) return true;
      if (inner_.pending_jobs.load(std::memory_order_relaxed) == 0) {
        pending_seen = 0;  // taken by others: a later job gets its own grace
      } else if (pending_seen == 0) {
        pending_seen = k;
      } else if (k - pending_seen >= kOwnJobGraceSpins) {
        return true;
      }
      if (k % kSpinClockPeriod != 0) continue;
      const std::uint64_t spun = monotonic_ns() - started;
      if (spun >= kWorkerSpinNs) return false;
      yielding = spun >= kPureSpinNs;
      on_submitter = on_submitter_processor(inner_);
      idle.count(!on_submitter);
    }
  }

  void park() {
    // The bit goes up before `pending_jobs` is re-read; a submitter raises
    // `pending_jobs` before it looks for bits. Both seq_cst (a store then a
    // load of another location): pairs with `raise_pending` followed by
    // `claim_parked` in scheduler.cpp; one of the two sees the other.
    inner_.set_parked(self_);
    bool slept = false;
    while (inner_.pending_jobs.load(std::memory_order_seq_cst) == 0 &&
           !inner_.shutdown.load(std::memory_order_seq_cst)) {
      state_.parker.park();
      slept = true;
      inner_.set_parked(self_);  // a waker may have claimed it
    }
    inner_.clear_parked(self_);
    // The kernel tends to wake a sleeping thread onto its waker's processor
    // when it sees no idle one (under load, and on virtual machines whose
    // halted processors do not count as idle), and the woken thread then
    // preempts its waker. Measured at load 40 on the 8-processor VM: the
    // first woken worker landed on the submitter's processor in 296 of 300
    // loops, and the submitter got back to its own wake-ups and its own chunk
    // only after that worker had spun out its pure PAUSE phase (63 us of a
    // 77 us empty loop). Giving the processor straight back lets the
    // submitter finish its wake-ups and start its chunk; this worker's chunk
    // waits in its queue, where the others steal it if they get there first.
    if (slept && on_submitter_processor(inner_)) sched_yield();
  }

  SchedulerInner& inner_;
  WorkerQueueOwner& owner_;
  const std::uint64_t self_;
  WorkerState& state_;
};

}  // namespace

void worker_main(WorkerStart start) noexcept {
  try {
    SchedulerInner& inner = *start.scheduler;
    WorkerState& state = *inner.workers[start.index];
    set_current_worker(inner, start.index);
    state.publish_thread();
    if (start.pin) {
      auto bound = bind_current_thread(*start.pin);
      if (!bound) state.placement_failure = bound.error();
      state.placement_published.store(true, std::memory_order_release);
      if (!bound) return;  // the constructor reports it; this worker never runs a job
    }
  } catch (...) {
    return;  // nothing may leave a thread function
  }
  // A failure escaping the loop (a broken invariant in the queues) must not
  // end the worker either: jobs may already be targeted at it, and a missing
  // worker would leave them waiting. A fatal internal error has already
  // written its report where it was raised; resume the loop.
  while (true) {
    try {
      WorkerLoop(start).run();
      return;
    } catch (...) {
    }
  }
}

}  // namespace tavrel::executor::schedule::runtime
