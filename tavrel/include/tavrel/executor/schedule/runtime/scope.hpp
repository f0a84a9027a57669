// Chunk jobs and scopes: how a data-parallel loop hands chunks to workers and
// waits for them safely, and the loop driver built on them.
//
// The chunks refer to the loop's body and completion state on the caller's
// stack, so the caller never returns before every submitted chunk has been
// completed exactly once, run (executed) or discarded (cancelled), and before
// it has passed once through the scope's lock, which the last completer holds
// while it signals. A loop started on a worker or inside a running chunk runs
// inline, so loops nest without waiting on workers that are busy with the
// outer loop.
//
// Protocol of a scope. The caller raises `remaining` for a chunk before the
// chunk's job is admitted; the job travels through a queue whose publication
// (release push, acquire take) carries that raise to whoever runs it. A
// completer first records its outcome (`panicked`, `cancelled`), then lowers
// `remaining` with an acq_rel compare-and-swap: the release half publishes the
// outcome and everything the chunk wrote; the waiter's acquire load that sees
// 0 pairs with it, so the caller reads the results of every chunk. The last
// completer lowers 1 -> 0 under `lock` and notifies; the caller passes through
// `lock` after seeing 0, so the completer has left the scope before the
// caller's frame goes. The drivers split a loop into at most
// `worker_count` + 1 chunks (the caller takes the first), so with no workers
// every loop runs on its caller alone and nothing is admitted.
//
// The other orders. The caller's raise of `remaining` is seq_cst, a locked
// read-modify-write on x86-64 whatever its order; what carries it to the
// chunk's runner is the queue's publication above. `cancelled` and
// `panicked` are written before the completer's release and read by the
// caller after its acquire has seen 0, so that pairing orders them and their
// own seq_cst is not needed for it; the caller's correction of `cancelled`
// after a refused admission happens on its own thread. `shutdown` is read
// seq_cst before a loop starts, as admission reads it (scheduler.hpp).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>
#include <utility>

#include "tavrel/core/error.hpp"
#include "tavrel/core/job.hpp"
#include "tavrel/executor/schedule/runtime/scheduler.hpp"

namespace tavrel::executor::schedule::runtime {

// Completion state of one loop, on the caller's stack.
struct SchedulerScopeState {
  std::atomic<std::uint64_t> remaining{0};  // submitted chunks not yet completed
  std::atomic<std::uint64_t> cancelled{0};  // chunks completed without having run
  std::mutex lock;
  std::condition_variable done;
  std::atomic<bool> panicked{false};

  // Blocks until `remaining` is 0: spins first, then sleeps on `done`.
  void wait();
};

// Completes one chunk of its scope when it goes out of scope.
class ScopedTaskCompletion {
 public:
  ScopedTaskCompletion(SchedulerScopeState& scope, bool executed) : scope_(scope), executed_(executed) {}
  ScopedTaskCompletion(const ScopedTaskCompletion&) = delete;
  ~ScopedTaskCompletion();

 private:
  SchedulerScopeState& scope_;
  bool executed_;
};

// The per-index work of a loop, type-erased: runs indices [start, end) in
// ascending order. `context` is the loop's own callable record.
struct IndexBody {
  void (*run_range)(const void* context, std::uint64_t start, std::uint64_t end);
  const void* context;

  void operator()(std::uint64_t start, std::uint64_t end) const { run_range(context, start, end); }
};

// The payload of one submitted chunk.
struct ScopedJob {
  const IndexBody* body;
  std::uint64_t start;
  std::uint64_t end;
  SchedulerScopeState* scope;
  bool executed;
};

ScheduledJob make_scoped_job(const IndexBody& body, std::uint64_t start, std::uint64_t end,
                             SchedulerScopeState& scope);
// Runs the chunk; a fatal internal error in the body is caught, sets the
// scope's `panicked` flag and makes the trampoline return false.
bool execute_scoped_inline(ScheduledJob& job);
// Completes the chunk as cancelled without running it.
void drop_inline(ScheduledJob& job) noexcept;

// Runs the caller's own chunk inside an indexed region; a fatal internal
// error becomes `SpawnFailed(Panicked)`.
std::expected<void, ExecutorError> execute_catching_panic(const IndexBody& body, std::uint64_t start,
                                                          std::uint64_t end);

// Marks the thread as inside a running loop's chunk; restores the previous
// state when it ends, also while an exception passes.
class IndexedRegionGuard {
 public:
  static IndexedRegionGuard enter();
  IndexedRegionGuard(const IndexedRegionGuard&) = delete;
  ~IndexedRegionGuard();

 private:
  IndexedRegionGuard(bool present, std::uint64_t depth) : previous_present_(present), previous_depth_(depth) {}
  bool previous_present_;
  std::uint64_t previous_depth_;
};

bool in_indexed_region() noexcept;
std::uint64_t indexed_region_depth() noexcept;

// Chunk i of n items in p parts, half-open; the first n mod p chunks hold one
// item more. p = 0 is a fatal internal error.
std::pair<std::uint64_t, std::uint64_t> indexed_chunk_bounds(std::uint64_t n, std::uint64_t p, std::uint64_t i);

// Returns when the scope's `remaining` is 0; a worker of this scheduler runs
// queued jobs meanwhile.
void drain_scope(SchedulerInner& inner, SchedulerScopeState& scope);

// The data-parallel driver over n >= 1 items: splits into at most
// workers + 1 balanced chunks, submits all but the first, runs the first on
// the caller and waits. Runs everything inline on a worker or inside a chunk.
std::expected<void, ExecutorError> for_each_indexed(const ThreadScheduler& scheduler, std::uint64_t n,
                                                    const IndexBody& body);

// Steady-clock nanoseconds (since the clock's epoch) when the last loop that
// handed chunks to workers returned, in any executor of the process; 0 when
// none has. Those workers spin from then for their spin window, so callers
// that weigh a wake-up against a hot fork-join read it as "the workers are
// awake". Relaxed: a hint that orders nothing.
std::uint64_t last_parallel_loop_end_ns() noexcept;

// How many chunks a loop of n items on `worker_count` workers is split into:
// min(worker_count + 1, n), the caller being the extra participant.
std::uint64_t participants(std::uint64_t worker_count, std::uint64_t n) noexcept;

}  // namespace tavrel::executor::schedule::runtime
