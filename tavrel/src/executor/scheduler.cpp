// Scheduler block, handoff slots, parked bitmap, job admission, wake-ups and
// shutdown.
#include "tavrel/executor/schedule/runtime/scheduler.hpp"

#include <linux/futex.h>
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
  // Notified -> empty and return; empty -> parked and sleep.
  if (state_.fetch_sub(1, std::memory_order_acquire) == kNotified) return;
  while (true) {
    futex_wait(state_, kParked);
    std::int32_t expected = kNotified;
    if (state_.compare_exchange_strong(expected, kEmpty, std::memory_order_acquire)) return;
    // Spurious wake-up: still parked.
  }
}

void Parker::unpark() noexcept {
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

std::uint64_t wake_contended_workers(SchedulerInner& inner, std::uint64_t first, std::uint64_t distance) {
  unpark_worker(inner, first);
  if (inner.worker_count < 2) return 1;
  unpark_worker(inner, (first + distance) % inner.worker_count);
  return 2;
}

namespace {

std::uint64_t choose_target(SchedulerInner& inner) noexcept {
  std::uint64_t ticket;
  if (inner.pending_jobs.load(std::memory_order_seq_cst) == 0 &&
      inner.running_jobs.load(std::memory_order_seq_cst) < 2) {
    ticket = 1;  // a quiet executor: always worker 1, the ticket stays put
  } else {
    ticket = ++TICKET;
  }
  return ticket % inner.worker_count;
}

void wake_after_admission(SchedulerInner& inner, std::uint64_t target, std::uint64_t previous) {
  if (auto parked = inner.claim_parked()) {
    unpark_worker(inner, *parked);
    return;
  }
  if (previous == 0) {
    unpark_worker(inner, target);
  } else if (previous < inner.worker_count) {
    wake_contended_workers(inner, target, previous);
  } else {
    unpark_worker(inner, (target + previous) % inner.worker_count);
  }
}

}  // namespace

std::expected<void, ExecutorError> schedule_job(const ThreadScheduler& scheduler, const ScheduledJob& job) {
  return schedule_job(scheduler.inner(), job);
}

std::expected<void, ExecutorError> schedule_job(SchedulerInner& inner, const ScheduledJob& job) {
  const std::uint64_t target = choose_target(inner);
  const std::uint64_t previous = inner.pending_jobs.fetch_add(1, std::memory_order_seq_cst);
  if (inner.shutdown.load(std::memory_order_seq_cst)) {
    inner.pending_jobs.fetch_sub(1, std::memory_order_seq_cst);
    ScheduledJob discarded = job;
    discarded.discard();
    return std::unexpected(ExecutorError::of(ExecutorError::Kind::ShuttingDown));
  }
  if (!job.present()) {
    // Take the count back first: a count that no job backs would keep every
    // idle worker from parking.
    inner.pending_jobs.fetch_sub(1, std::memory_order_seq_cst);
    sorn_base::fatal("invariant: job is present before admission");
  }
  WorkerState& worker = *inner.workers[target];
  bool placed;
  if (current_worker_of(inner) == target) {
    placed = worker.fill_handoff(job) || worker.queues->try_push_external(kSubmitPriority, job);
  } else {
    placed = worker.queues->try_push_external(kSubmitPriority, job);
  }
  if (!placed) {
    inner.pending_jobs.fetch_sub(1, std::memory_order_seq_cst);
    ScheduledJob discarded = job;
    discarded.discard();
    return std::unexpected(ExecutorError::resource_exhausted(
        "worker " + std::to_string(target) + " scheduler admission queue is full"));
  }
  wake_after_admission(inner, target, previous);
  return {};
}

}  // namespace tavrel::executor::schedule::runtime
