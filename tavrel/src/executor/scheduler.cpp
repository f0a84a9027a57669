// Scheduler block, handoff slots, parked bitmap, job admission, wake-ups and
// shutdown.
#include "tavrel/executor/schedule/runtime/scheduler.hpp"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

#include "sorn_base/fatal.hpp"

namespace tavrel::executor::schedule::runtime {

// ---- thread identity --------------------------------------------------------

namespace {

struct CurrentWorker {
  const SchedulerInner* scheduler = nullptr;
  std::uint64_t index = 0;
  bool set = false;
};

constinit thread_local CurrentWorker CURRENT_WORKER;
constinit thread_local std::uint64_t TICKET = 0;
constinit thread_local std::uint64_t RNG = 0;

}  // namespace

std::optional<std::uint64_t> current_worker_id() noexcept {
  if (!CURRENT_WORKER.set) return std::nullopt;
  return CURRENT_WORKER.index;
}

std::optional<std::uint64_t> current_worker_of(const SchedulerInner& inner) noexcept {
  if (!CURRENT_WORKER.set || CURRENT_WORKER.scheduler != &inner) return std::nullopt;
  return CURRENT_WORKER.index;
}

void set_current_worker(const SchedulerInner& inner, std::uint64_t index) noexcept {
  CURRENT_WORKER = CurrentWorker{&inner, index, true};
}

std::uint64_t next_steal_start() noexcept {
  std::uint64_t x = RNG;
  // Seeded per thread by the address of its own state: non-zero and distinct.
  if (x == 0) x = reinterpret_cast<std::uintptr_t>(&RNG) + 1;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  RNG = x;
  return x;
}

// ---- parking ------------------------------------------------------------------

namespace {

void futex_wait(std::atomic<std::int32_t>& word, std::int32_t expected) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}
void futex_wake_one(std::atomic<std::int32_t>& word) noexcept {
  ::syscall(SYS_futex, reinterpret_cast<std::int32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

constexpr std::int32_t kParked = -1;
constexpr std::int32_t kEmpty = 0;
constexpr std::int32_t kNotified = 1;

}  // namespace

void Parker::park() noexcept {
  // Notified -> empty and return; empty -> parked and sleep. Acquire on both
  // read-modify-writes that consume the token: pairs with the release
  // exchange in `unpark`.
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  while (true) {
    futex_wait(state_, kParked);
    std::int32_t expected = kNotified;
    if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return;
    // Spurious wake-up: still parked.
  }
}

void Parker::unpark() noexcept {
  // Release: pairs with the acquire that consumes the token in `park`.
  if (state_.exchange(kNotified, std::memory_order_release) == kParked) futex_wake_one(state_);
}

// ---- worker state -------------------------------------------------------------

bool WorkerState::fill_handoff(const ScheduledJob& job) noexcept {
  std::uint8_t expected = kHandoffEmpty;
  if (!handoff_state.compare_exchange_strong(expected, kHandoffBusy, std::memory_order_acquire)) return false;
  handoff = job;
  handoff_state.store(kHandoffFull, std::memory_order_release);
  return true;
}

ScheduledJob WorkerState::take_handoff_as_owner() noexcept {
  std::uint8_t expected = kHandoffFull;
  if (!handoff_state.compare_exchange_strong(expected, kHandoffBusy, std::memory_order_acquire)) return {};
  ScheduledJob job = handoff;
  handoff_state.store(kHandoffEmpty, std::memory_order_release);
  return job;
}

ScheduledJob WorkerState::take_handoff_as_thief() noexcept {
  std::uint8_t expected = kHandoffFull;
  if (!handoff_state.compare_exchange_strong(expected, kHandoffStolen, std::memory_order_acquire)) return {};
  ScheduledJob job = handoff;
  handoff_state.store(kHandoffEmpty, std::memory_order_release);
  return job;
}

void WorkerState::publish_thread() noexcept {
  thread = pthread_self();
  thread_published.store(true, std::memory_order_release);
}

bool WorkerState::is_calling_thread() const noexcept {
  return thread_published.load(std::memory_order_acquire) && pthread_equal(thread, pthread_self());
}

void WorkerState::unpark() noexcept {
  if (thread_published.load(std::memory_order_acquire)) parker.unpark();
}

// ---- scheduler block ----------------------------------------------------------

SchedulerInner::SchedulerInner(std::uint64_t count, std::vector<std::shared_ptr<WorkerState>> worker_states,
                               std::vector<std::optional<std::uint64_t>> nodes, std::string name)
    : workers(std::move(worker_states)),
      worker_count(count),
      parked_words((count + 63) / 64),
      worker_nodes(std::move(nodes)),
      thread_name(std::move(name)) {
  parked = std::make_unique<ParkedWord[]>(parked_words);
  worker_threads.reserve(count);
}

SchedulerInner::~SchedulerInner() {
  // Threads that were never joined (a shutdown started on a worker) must not
  // stay joinable forever: let them release their resources on exit.
  for (pthread_t thread : worker_threads) pthread_detach(thread);
}

void SchedulerInner::install_lifetime_owner(std::shared_ptr<void> owner) {
  std::lock_guard<std::mutex> lock(lifetime_mutex);
  if (lifetime_owner) sorn_base::fatal("invariant: scheduler lifetime owner is installed once");
  lifetime_owner = std::move(owner);
}

// The bitmap's operations are seq_cst: setting a bit is the worker's half of
// the parking protocol (set, then load `pending_jobs`), scanning and claiming
// the submitter's half (raise `pending_jobs`, then load the bits); see the
// header. The claiming compare-and-swap also makes each parked worker
// claimed, and so unparked, by one waker only.
void SchedulerInner::set_parked(std::uint64_t worker) noexcept {
  parked[worker / 64].bits.fetch_or(std::uint64_t{1} << (worker % 64), std::memory_order_seq_cst);
}

void SchedulerInner::clear_parked(std::uint64_t worker) noexcept {
  parked[worker / 64].bits.fetch_and(~(std::uint64_t{1} << (worker % 64)), std::memory_order_seq_cst);
}

bool SchedulerInner::is_parked(std::uint64_t worker) const noexcept {
  return (parked[worker / 64].bits.load(std::memory_order_seq_cst) >> (worker % 64)) & 1;
}

std::optional<std::uint64_t> SchedulerInner::claim_parked() noexcept {
  for (std::uint64_t word = 0; word < parked_words; ++word) {
    std::uint64_t bits = parked[word].bits.load(std::memory_order_seq_cst);
    while (bits != 0) {
      const std::uint64_t bit = static_cast<std::uint64_t>(__builtin_ctzll(bits));
      const std::uint64_t worker = word * 64 + bit;
      if (worker >= worker_count) break;  // bits past the last worker are never claimed
      if (parked[word].bits.compare_exchange_weak(bits, bits & ~(std::uint64_t{1} << bit),
                                                  std::memory_order_seq_cst)) {
        return worker;
      }
    }
  }
  return std::nullopt;
}

// ---- handles and shutdown -----------------------------------------------------

ThreadScheduler::ThreadScheduler(const ThreadScheduler& other) : inner_(other.inner_) {
  inner_->handle_count.fetch_add(1, std::memory_order_seq_cst);
}

ThreadScheduler::~ThreadScheduler() {
  if (inner_ && inner_->handle_count.fetch_sub(1, std::memory_order_seq_cst) == 1) shutdown(*inner_);
}

namespace {

// Joins every thread of the list but the caller's own, newest first; a thread
// that is the caller is detached.
void join_other_threads(std::vector<pthread_t>& threads) {
  while (!threads.empty()) {
    pthread_t thread = threads.back();
    threads.pop_back();
    if (pthread_equal(thread, pthread_self())) {
      pthread_detach(thread);
      continue;
    }
    // The thread's own result carries nothing: worker entries catch every
    // exception, so a failed worker is joined like any other.
    if (int rc = pthread_join(thread, nullptr); rc != 0) {
      sorn_base::fatal("failed to join an executor thread (error code " + std::to_string(rc) + ")");
    }
  }
}

}  // namespace

void ThreadScheduler::shutdown(SchedulerInner& inner) {
  if (!inner.shutdown.exchange(true, std::memory_order_seq_cst)) {
    for (std::uint64_t w = 0; w < inner.worker_count; ++w) inner.workers[w]->unpark();
  }
  // A worker never joins the executor it belongs to.
  for (const auto& worker : inner.workers) {
    if (worker->is_calling_thread()) return;
  }
  std::uint8_t expected = 0;
  if (inner.join_state.compare_exchange_strong(expected, 1, std::memory_order_seq_cst)) {
    std::vector<pthread_t> threads;
    {
      std::lock_guard<std::mutex> lock(inner.worker_threads_mutex);
      threads.swap(inner.worker_threads);
    }
    join_other_threads(threads);
    {
      std::lock_guard<std::mutex> lock(inner.join_lock);
      inner.join_state.store(2, std::memory_order_seq_cst);
    }
    inner.join_done.notify_all();
    return;
  }
  std::unique_lock<std::mutex> lock(inner.join_lock);
  inner.join_done.wait(lock, [&] { return inner.join_state.load(std::memory_order_seq_cst) == 2; });
}

// ---- admission ----------------------------------------------------------------

void unpark_worker(SchedulerInner& inner, std::uint64_t worker) { inner.workers[worker]->unpark(); }

void note_submitter_processor(SchedulerInner& inner) noexcept {
  const std::int32_t processor = sched_getcpu();
  // Written only when it changes, so that a caller that stays on one
  // processor does not take the line away from the spinning workers.
  if (inner.submitter_processor.load(std::memory_order_relaxed) != processor) {
    inner.submitter_processor.store(processor, std::memory_order_relaxed);
  }
}

bool on_submitter_processor(const SchedulerInner& inner) noexcept {
  const std::int32_t processor = inner.submitter_processor.load(std::memory_order_relaxed);
  return processor >= 0 && processor == sched_getcpu();
}

namespace {

std::uint64_t choose_target(SchedulerInner& inner) noexcept {
  std::uint64_t ticket;
  // Plain reads of the counters: a stale value only changes which worker gets
  // the job, never whether it runs.
  if (inner.pending_jobs.load(std::memory_order_relaxed) == 0 &&
      inner.running_jobs.load(std::memory_order_relaxed) < 2) {
    ticket = 1;  // a quiet executor: always worker 1, the ticket stays put
  } else {
    ticket = ++TICKET;
  }
  return ticket % inner.worker_count;
}

// Raises `pending_jobs` for `count` jobs. seq_cst: the parking protocol's
// submitter half (the raise must precede the parked-bit scan that follows in
// the single total order; pairs with `set_parked` then the load of
// `pending_jobs` in the worker's park).
std::uint64_t raise_pending(SchedulerInner& inner, std::uint64_t count) noexcept {
  return inner.pending_jobs.fetch_add(count, std::memory_order_seq_cst);
}

std::expected<void, ExecutorError> refuse(SchedulerInner& inner, const ScheduledJob& job, ExecutorError error) {
  withdraw_announced(inner, 1);
  ScheduledJob discarded = job;
  discarded.discard();
  return std::unexpected(std::move(error));
}

ExecutorError ring_full(std::uint64_t target) {
  return ExecutorError::resource_exhausted("worker " + std::to_string(target) + " scheduler admission queue is full");
}

// Places a counted job with `target`: its own handoff slot when the caller is
// that worker and the slot is free, else the target's injection ring.
bool place(SchedulerInner& inner, std::uint64_t target, const ScheduledJob& job) {
  WorkerState& worker = *inner.workers[target];
  if (current_worker_of(inner) == target && worker.fill_handoff(job)) return true;
  return worker.queues->try_push_external(kSubmitPriority, job);
}

// Shutdown, an absent job or no worker to take it: the checks every admission
// makes after its count is raised. The shutdown flag is read seq_cst so that a
// shutdown that began before the count was raised is seen here, while the
// workers' exit check (shutdown set and nothing pending) sees the count.
std::expected<void, ExecutorError> admissible(SchedulerInner& inner, const ScheduledJob& job) {
  if (inner.shutdown.load(std::memory_order_seq_cst)) {
    return refuse(inner, job, ExecutorError::of(ExecutorError::Kind::ShuttingDown));
  }
  if (!job.present()) {
    // Take the count back first: a count that no job backs would keep every
    // idle worker from parking.
    withdraw_announced(inner, 1);
    sorn_base::fatal("invariant: job is present before admission");
  }
  if (inner.worker_count == 0) {
    return refuse(inner, job, ExecutorError::resource_exhausted("scheduler has no workers"));
  }
  return {};
}

}  // namespace

void withdraw_announced(SchedulerInner& inner, std::uint64_t count) noexcept {
  // seq_cst like every change of the count: a worker deciding to park reads
  // it in the same total order.
  if (count != 0) inner.pending_jobs.fetch_sub(count, std::memory_order_seq_cst);
}

std::uint64_t announce_jobs(SchedulerInner& inner, std::uint64_t count, std::span<std::uint64_t> claimed,
                            std::uint64_t& beyond) {
  beyond = 0;
  if (count == 0) return 0;
  raise_pending(inner, count);
  // After the raise in the single total order: a spinner counted here leaves
  // its spin (a seq_cst decrement) only after this load, and reads
  // `pending_jobs` after that before it parks.
  const std::uint64_t idle = inner.idle_spinners.load(std::memory_order_seq_cst);
  beyond = count > idle ? count - idle : 0;
  // Claimed only: the wake-ups wait until the jobs are placed. A woken worker
  // often lands on the submitter's own processor and preempts it; woken
  // before the jobs exist, it would spin on a count it cannot serve while the
  // submitter, holding the jobs, waits for the next scheduler tick.
  std::uint64_t taken = 0;
  while (taken < beyond && taken < claimed.size()) {
    const std::optional<std::uint64_t> worker = inner.claim_parked();
    if (!worker) break;
    claimed[taken++] = *worker;
  }
  return taken;
}

void wake_claimed(SchedulerInner& inner, std::span<const std::uint64_t> claimed, std::uint64_t more) {
  // Back to back: the sleeping processors come back in parallel.
  for (std::uint64_t worker : claimed) unpark_worker(inner, worker);
  for (std::uint64_t i = 0; i < more; ++i) {
    const std::optional<std::uint64_t> worker = inner.claim_parked();
    if (!worker) break;
    unpark_worker(inner, *worker);
  }
}

std::expected<void, ExecutorError> admit_announced(SchedulerInner& inner, const ScheduledJob& job,
                                                   std::optional<std::uint64_t> target) {
  if (auto ok = admissible(inner, job); !ok) return ok;
  const std::uint64_t t = target && *target < inner.worker_count ? *target : ++TICKET % inner.worker_count;
  if (!place(inner, t, job)) return refuse(inner, job, ring_full(t));
  return {};
}

std::expected<void, ExecutorError> schedule_job(const ThreadScheduler& scheduler, const ScheduledJob& job) {
  return schedule_job(scheduler.inner(), job);
}

std::expected<void, ExecutorError> schedule_job(SchedulerInner& inner, const ScheduledJob& job) {
  const std::uint64_t target = inner.worker_count == 0 ? 0 : choose_target(inner);
  raise_pending(inner, 1);
  if (auto ok = admissible(inner, job); !ok) return ok;
  if (!place(inner, target, job)) return refuse(inner, job, ring_full(target));
  // One parked worker is woken for the job. A worker that is not parked needs
  // no wake-up: it is running, spinning, or about to park, and then re-reads
  // `pending_jobs` after the count raised above (the parking protocol).
  if (auto parked = inner.claim_parked()) unpark_worker(inner, *parked);
  return {};
}

}  // namespace tavrel::executor::schedule::runtime
