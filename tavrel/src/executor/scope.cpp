// Scopes, chunk trampolines, the indexed-region marker, helping waits and the
// data-parallel driver.
#include "tavrel/executor/schedule/runtime/scope.hpp"

#include <sched.h>

#include <array>
#include <atomic>
#include <chrono>

#include "sorn_base/fatal.hpp"
#include "tavrel/core/spin.hpp"
#include "tavrel/executor/schedule/runtime/worker.hpp"

namespace tavrel::executor::schedule::runtime {

using core::TaskError;

namespace {

constexpr std::uint32_t kScopeWaitSpins = 131072;
// PAUSEs between two yields in the caller's wait: 64 are under 1 us, about
// the cost of the yield itself, so a wait that needs no yield loses little.
constexpr std::uint32_t kScopeWaitYieldPeriod = 64;
// Checks before the first yield: 4096 PAUSEs, about 50 us at the 12 ns per
// PAUSE measured on the VM, the worker's pure spin (kPureSpinNs) as well.
constexpr std::uint32_t kScopeWaitPureSpins = 4096;
// Parked workers claimed and handed a chunk directly; with more, the rest of
// the chunks go round-robin and further parked workers are woken for them.
constexpr std::size_t kDirectTargets = 64;
constexpr std::uint32_t kFruitlessPasses = 64;
// Yields a caller makes, at most, while chunks of its loop wait untaken after
// its own share: each is a sub-microsecond system call when nothing else
// wants the processor, so 64 of them stay below the wake-up they make room
// for.
constexpr std::uint32_t kUntakenYields = 64;
// PAUSEs before the first of those yields: about 3 us, in which a spinning
// worker has long taken its chunk. Yielding at once cost back-to-back empty
// loops 2 us (6.4-7.0 us against 4.5-4.7 us, load 41-44).
constexpr std::uint32_t kUntakenPureChecks = 256;
constexpr auto kHelpingTimedWait = std::chrono::microseconds(50);

struct RegionDepth {
  bool present = false;
  std::uint64_t depth = 0;
};
constinit thread_local RegionDepth INDEXED_REGION;

ExecutorError panicked() { return ExecutorError::spawn_failed(TaskError::of(TaskError::Kind::Panicked)); }

}  // namespace

// ---- scope --------------------------------------------------------------------

void SchedulerScopeState::wait() {
  // Spins with a yield of the processor every kScopeWaitYieldPeriod checks: a
  // worker that runs (or must still take) one of this loop's chunks may be
  // queued on the caller's own processor, and a pure spin would keep it off
  // until the spin ends (131072 PAUSEs, about 2 ms: measured, empty loops
  // after an idle period took exactly that long whenever other processes
  // kept every processor busy).
  // The first checks are pure PAUSEs: a loop on hot workers ends within
  // them, and a yield there could hand the processor to another process.
  core::Backoff backoff(kScopeWaitYieldPeriod);
  for (std::uint32_t i = 0; i < kScopeWaitSpins; ++i) {
    if (remaining.load(std::memory_order_acquire) == 0) break;
    if (i < kScopeWaitPureSpins) {
      core::cpu_relax();
    } else {
      backoff.wait();
    }
  }
  // Taken even when nothing remains: the last completer notifies under this
  // lock, so passing through it means that completer has left the scope and
  // the caller's frame may go.
  std::unique_lock<std::mutex> guard(lock);
  done.wait(guard, [&] { return remaining.load(std::memory_order_acquire) == 0; });
}

ScopedTaskCompletion::~ScopedTaskCompletion() {
  if (!executed_) scope_.cancelled.fetch_add(1, std::memory_order_seq_cst);
  std::uint64_t current = scope_.remaining.load(std::memory_order_acquire);
  while (true) {
    if (current != 1) {
      if (scope_.remaining.compare_exchange_weak(current, current - 1, std::memory_order_acq_rel)) return;
      continue;
    }
    // Possibly the last: meet the waiter under the lock.
    std::lock_guard<std::mutex> guard(scope_.lock);
    std::uint64_t one = 1;
    if (scope_.remaining.compare_exchange_strong(one, 0, std::memory_order_acq_rel)) {
      scope_.done.notify_all();
      return;
    }
    current = one;
  }
}

// ---- trampolines --------------------------------------------------------------

ScheduledJob make_scoped_job(const IndexBody& body, std::uint64_t start, std::uint64_t end,
                             SchedulerScopeState& scope) {
  return ScheduledJob::make(ScopedJob{&body, start, end, &scope, false}, &execute_scoped_inline, &drop_inline);
}

bool execute_scoped_inline(ScheduledJob& job) {
  const ScopedJob chunk = job.payload_as<ScopedJob>();
  bool outcome = true;
  try {
    (*chunk.body)(chunk.start, chunk.end);
  } catch (...) {
    // The message was reported where it was raised; only the occurrence is
    // kept, and the loop reports it once every chunk has finished.
    chunk.scope->panicked.store(true, std::memory_order_seq_cst);
    outcome = false;
  }
  ScopedTaskCompletion completion(*chunk.scope, true);
  return outcome;
}

void drop_inline(ScheduledJob& job) noexcept {
  const ScopedJob chunk = job.payload_as<ScopedJob>();
  ScopedTaskCompletion completion(*chunk.scope, chunk.executed);
}

std::expected<void, ExecutorError> execute_catching_panic(const IndexBody& body, std::uint64_t start,
                                                          std::uint64_t end) {
  try {
    IndexedRegionGuard region = IndexedRegionGuard::enter();
    body(start, end);
  } catch (...) {
    return std::unexpected(panicked());
  }
  return {};
}

// ---- indexed region -----------------------------------------------------------

IndexedRegionGuard IndexedRegionGuard::enter() {
  const RegionDepth previous = INDEXED_REGION;
  const std::uint64_t depth = previous.present ? previous.depth : 0;
  if (depth == UINT64_MAX) sorn_base::fatal("invariant: indexed-region nesting depth fits usize");
  INDEXED_REGION = RegionDepth{true, depth + 1};
  return IndexedRegionGuard(previous.present, previous.depth);
}

IndexedRegionGuard::~IndexedRegionGuard() { INDEXED_REGION = RegionDepth{previous_present_, previous_depth_}; }

bool in_indexed_region() noexcept { return INDEXED_REGION.present && INDEXED_REGION.depth != 0; }
std::uint64_t indexed_region_depth() noexcept { return INDEXED_REGION.present ? INDEXED_REGION.depth : 0; }

std::pair<std::uint64_t, std::uint64_t> indexed_chunk_bounds(std::uint64_t n, std::uint64_t p, std::uint64_t i) {
  if (p == 0) sorn_base::fatal("attempt to divide by zero");
  const std::uint64_t q = n / p;
  const std::uint64_t r = n % p;
  const std::uint64_t start = i * q + std::min(i, r);
  return {start, start + q + (i < r ? 1 : 0)};
}

std::uint64_t participants(std::uint64_t worker_count, std::uint64_t n) noexcept {
  const std::uint64_t with_caller = worker_count == UINT64_MAX ? worker_count : worker_count + 1;
  return std::min(with_caller, n);
}

// ---- helping wait -------------------------------------------------------------

namespace {

// One job from the worker's own slot or queues, else from a victim.
ScheduledJob find_helping_job(SchedulerInner& inner, std::uint64_t self) {
  WorkerState& own = *inner.workers[self];
  if (ScheduledJob job = own.take_handoff_as_owner(); job.present()) return job;
  // The owner end belongs to this worker's suspended loop further up the
  // stack, so only the shared end is used here.
  if (ScheduledJob job = own.queues->steal_one(); job.present()) return job;
  const std::uint64_t n = inner.worker_count;
  const std::uint64_t r = next_steal_start();
  for (std::uint64_t j = 0; j < n; ++j) {
    const std::uint64_t victim = (r + j) % n;
    if (victim == self) continue;
    if (ScheduledJob job = inner.workers[victim]->queues->steal_one(); job.present()) return job;
    if (ScheduledJob job = inner.workers[victim]->take_handoff_as_thief(); job.present()) return job;
  }
  return {};
}

}  // namespace

void drain_scope(SchedulerInner& inner, SchedulerScopeState& scope) {
  const std::optional<std::uint64_t> self = current_worker_of(inner);
  const bool helps = self && *self < inner.worker_count && inner.workers[*self]->is_calling_thread();
  if (!helps) {
    // The caller's own share is done while jobs are still untaken: the
    // worker meant to take them is not running, most often because the
    // kernel woke it onto this very processor, where a spinning wait would
    // keep it off for the whole pure-spin phase. Relaxed: a hint; the wait
    // below decides.
    for (std::uint32_t i = 0; i < kUntakenPureChecks + kUntakenYields &&
                              scope.remaining.load(std::memory_order_acquire) != 0 &&
                              inner.pending_jobs.load(std::memory_order_relaxed) != 0;
         ++i) {
      if (i < kUntakenPureChecks) {
        core::cpu_relax();
      } else {
        sched_yield();
      }
    }
  }
  if (helps) {
    std::uint32_t idle = 0;
    while (scope.remaining.load(std::memory_order_acquire) != 0) {
      ScheduledJob job = find_helping_job(inner, *self);
      if (job.present()) {
        execute_job_with_counters(inner, *self, job, inner.pending_jobs, inner.running_jobs);
        idle = 0;
      } else if (idle < kFruitlessPasses) {
        ++idle;
        core::cpu_relax();
      } else {
        std::unique_lock<std::mutex> guard(scope.lock);
        if (scope.remaining.load(std::memory_order_acquire) != 0) scope.done.wait_for(guard, kHelpingTimedWait);
        idle = 0;
      }
    }
  }
  scope.wait();
}

// ---- the driver ---------------------------------------------------------------

namespace {

struct SubmissionOutcome {
  bool stopped = false;                         // the caller's own chunk must not run
  std::optional<ExecutorError> kept_error;      // first chunk refused for shutdown
  bool caller_panicked = false;                 // an inline-run chunk failed
};

// Announces every chunk first and claims parked workers for the chunks
// that the workers spinning idle do not cover; the chunks for idle workers
// go to their fixed workers, the rest to the claimed workers, each into its
// own queue, and only then are those woken, all at once. Claiming parked
// workers for every chunk woke workers that the spinners then beat to their
// chunks: QR of order 256 in a loop, whose block products split into 1 to 4
// strips, made 11 wake-up calls per factorization, a tenth of the calling
// thread's time.
SubmissionOutcome submit_chunks(SchedulerInner& inner, std::uint64_t n, std::uint64_t p, const IndexBody& body,
                                SchedulerScopeState& scope) {
  SubmissionOutcome outcome;
  note_submitter_processor(inner);
  std::array<std::uint64_t, kDirectTargets> claimed{};
  std::uint64_t beyond = 0;
  const std::uint64_t direct = announce_jobs(inner, p - 1, claimed, beyond);
  const std::uint64_t to_idle = p - 1 - beyond;
  // On every way out, a fatal internal error included: announcements not yet
  // handed to `admit_announced` are withdrawn, and every claimed worker is
  // woken (its parked bit is gone, so nothing else would wake it).
  struct Unadmitted {
    SchedulerInner& inner;
    std::uint64_t count;
    std::span<const std::uint64_t> claimed;
    std::uint64_t unclaimed;
    ~Unadmitted() {
      withdraw_announced(inner, count);
      wake_claimed(inner, claimed, unclaimed);
    }
  } unadmitted{inner, p - 1, std::span<const std::uint64_t>(claimed.data(), direct), beyond - direct};
  for (std::uint64_t i = 1; i < p; ++i) {
    const auto [start, end] = indexed_chunk_bounds(n, p, i);
    scope.remaining.fetch_add(1, std::memory_order_seq_cst);
    // A chunk with no claimed worker goes to worker i - 1, the worker a
    // wake-up from all parked claims for it too: a loop repeated over the same
    // data (a norm, a product's static split) finds each slice in the cache of
    // the worker that read it last time, instead of a rotating ticket moving
    // every slice to another core on every call. The chunks left to idle
    // spinners come first, so a loop repeated with the same split finds its
    // workers spinning and keeps them.
    const std::uint64_t c = i - 1;
    const std::uint64_t target = c >= to_idle && c - to_idle < direct ? claimed[c - to_idle] : c % inner.worker_count;
    --unadmitted.count;  // admitted, or withdrawn by the refusal
    auto admitted = admit_announced(inner, make_scoped_job(body, start, end, scope), target);
    if (admitted) continue;
    // The discarded job completed itself as cancelled; it was not, really.
    scope.cancelled.fetch_sub(1, std::memory_order_seq_cst);
    const ExecutorError& error = admitted.error();
    const bool run_here = error.kind == ExecutorError::Kind::ResourceExhausted ||
                          (error.kind == ExecutorError::Kind::ShuttingDown && i > 1);
    if (!run_here) {
      outcome.kept_error = error;
      outcome.stopped = true;
      return outcome;
    }
    inner.inline_fallbacks.fetch_add(1, std::memory_order_seq_cst);
    try {
      body(start, end);
    } catch (...) {
      outcome.caller_panicked = true;
      outcome.stopped = true;
      return outcome;
    }
  }
  return outcome;
}

}  // namespace

namespace {
std::atomic<std::uint64_t> LAST_PARALLEL_LOOP_END_NS{0};
}  // namespace

std::uint64_t last_parallel_loop_end_ns() noexcept {
  return LAST_PARALLEL_LOOP_END_NS.load(std::memory_order_relaxed);
}

std::expected<void, ExecutorError> for_each_indexed(const ThreadScheduler& scheduler, std::uint64_t n,
                                                    const IndexBody& body) {
  SchedulerInner& inner = scheduler.inner();
  if (inner.shutdown.load(std::memory_order_seq_cst)) {
    return std::unexpected(ExecutorError::of(ExecutorError::Kind::ShuttingDown));
  }
  if (current_worker_id() || in_indexed_region()) {
    try {
      body(0, n);
    } catch (...) {
      return std::unexpected(panicked());
    }
    return {};
  }
  const std::uint64_t p = participants(inner.worker_count, n);
  SchedulerScopeState scope;
  SubmissionOutcome submission;
  try {
    submission = submit_chunks(inner, n, p, body, scope);
  } catch (...) {
    // A broken invariant while submitting: no submitted chunk may outlive
    // this frame, then the same error continues.
    drain_scope(inner, scope);
    throw;
  }
  bool caller_failed = submission.caller_panicked;
  if (!submission.stopped) {
    const auto [start, end] = indexed_chunk_bounds(n, p, 0);
    caller_failed = !execute_catching_panic(body, start, end).has_value();
  }
  drain_scope(inner, scope);
  if (p > 1) {
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    LAST_PARALLEL_LOOP_END_NS.store(
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()),
        std::memory_order_relaxed);
  }
  if (caller_failed || scope.panicked.load(std::memory_order_seq_cst)) return std::unexpected(panicked());
  if (submission.kept_error) return std::unexpected(*submission.kept_error);
  if (scope.cancelled.load(std::memory_order_seq_cst) != 0) {
    return std::unexpected(ExecutorError::spawn_failed(TaskError::of(TaskError::Kind::Cancelled)));
  }
  return {};
}

}  // namespace tavrel::executor::schedule::runtime
