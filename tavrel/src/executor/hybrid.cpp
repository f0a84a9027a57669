// Executor construction: sizing, queues, worker threads, start-up handshake.
#include "tavrel/executor/hybrid.hpp"

#include <pthread.h>
#include <sched.h>

#include <bit>
#include <vector>

#include "tavrel/executor/schedule/runtime/worker.hpp"

namespace tavrel::executor {

using schedule::WorkerQueueOwner;
using schedule::WorkerQueues;
using schedule::runtime::Pinning;
using schedule::runtime::SchedulerInner;
using schedule::runtime::WorkerStart;
using schedule::runtime::WorkerState;

// Divides the total among the workers and rounds down to a power of two, so the rings together
// never exceed the total: 100 for 3 workers is 33 each, rounded to 32, 96 in all. A share below 2
// is refused as InvalidConfiguration. Zero workers count as one, which avoids a division by zero.
std::expected<std::uint64_t, ExecutorError> ring_capacity_for(std::uint64_t total, std::uint64_t workers) {
  const std::uint64_t q = total / std::max<std::uint64_t>(workers, 1);
  if (q < 2) return std::unexpected(ExecutorError::of(ExecutorError::Kind::InvalidConfiguration));
  return std::bit_floor(q);
}

// Rounds up, unlike ring_capacity_for, and never goes below 16: 100 becomes 128, while 0 and 5
// both become 16.
std::expected<std::uint64_t, ExecutorError> local_capacity_for(std::uint64_t requested) {
  // The plain comparison in the test below must come first: std::bit_ceil is undefined for values
  // above 2^63, and the short circuit keeps them away from it.
  constexpr std::uint64_t kLimit = (std::uint64_t{1} << 56) - 1;
  // The power of two itself must fit the deque's limit, not only the request:
  // anything above 2^55 rounds up to 2^56, one past it.
  if (requested > kLimit || std::bit_ceil(std::max<std::uint64_t>(requested, 1)) > kLimit) {
    // The error carries the caller's number, not the rounded one.
    return std::unexpected(ExecutorError::invalid_local_queue_initial_capacity(requested));
  }
  return std::max<std::uint64_t>(std::bit_ceil(std::max<std::uint64_t>(requested, 1)), 16);
}

// Linux allows 15 characters plus the terminating zero for a thread name. The cut is made at the
// end, so a long prefix costs the index: a 14-character prefix with index 12 keeps the dash and
// loses both digits.
std::string worker_thread_name(const std::string& prefix, std::uint64_t index) {
  std::string name = prefix + "-" + std::to_string(index);
  if (name.size() > 15) name.resize(15);
  return name;
}

namespace {

// Takes back ownership of the record that spawn_worker passed as a raw pointer, so it is freed
// when worker_main returns.
void* worker_entry(void* arg) {
  std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(arg));
  schedule::runtime::worker_main(std::move(*start));
  return nullptr;
}

// Starts one worker thread; false when the thread could not be created.
bool spawn_worker(SchedulerInner& inner, std::unique_ptr<WorkerStart> start, const std::string& name) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kWorkerStackBytes);
  pthread_t thread;
  // `start` still owns the record during the call, so a failed creation frees it on return. After
  // a success both sides hold the pointer for a moment; release() only forgets it and never
  // touches the record, which the new thread may already be using.
  const int rc = pthread_create(&thread, &attr, &worker_entry, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  start.release();  // the thread owns its start record now
  // A name the system refuses costs nothing but a label; never fail on it.
  pthread_setname_np(thread, name.c_str());
  std::lock_guard<std::mutex> lock(inner.worker_threads_mutex);
  inner.worker_threads.push_back(thread);
  return true;
}

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A negative count would wrap to a huge number in the unsigned cast.
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
}

}  // namespace

std::expected<std::unique_ptr<HybridExecutor>, ExecutorError> HybridExecutor::create(const ExecutorConfig& config) {
  std::optional<Pinning> pinning;
  // With zero workers there is nothing to bind, so detection, which can fail, is skipped.
  if (config.pin && config.worker_count != 0) {
    auto detected = Pinning::detect(config.worker_count);
    if (!detected) return std::unexpected(detected.error());
    pinning = std::move(*detected);
  }
  return create_placed(config, std::move(pinning));
}

// Sizes and assignments are checked before any thread exists, so those early returns need no
// cleanup. Once the first worker runs, each error path must call shutdown itself, because no
// HybridExecutor exists yet whose destructor would do it.
std::expected<std::unique_ptr<HybridExecutor>, ExecutorError> HybridExecutor::create_placed(
    const ExecutorConfig& config, std::optional<Pinning> pinning) {
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t n = config.worker_count;
  auto ring_capacity = ring_capacity_for(config.total_injection_capacity, n);
  if (!ring_capacity) return std::unexpected(ring_capacity.error());
  auto local_capacity = local_capacity_for(config.local_queue_capacity);
  if (!local_capacity) return std::unexpected(local_capacity.error());
  // The loops below index `assignments` by worker, so it must hold at least n entries; surplus
  // ones are ignored.
  if (pinning && pinning->assignments.size() < n) {
    return std::unexpected(ExecutorError::of(ExecutorError::Kind::InvalidConfiguration));
  }

  std::vector<WorkerQueueOwner> owners;
  std::vector<std::shared_ptr<WorkerState>> states;
  owners.reserve(n);
  states.reserve(n);
  for (std::uint64_t i = 0; i < n; ++i) {
    // Each queue set comes in two parts: the owner moves into its worker's start record, and the
    // shared part goes into the state reachable through `inner`.
    auto [owner, shared] = WorkerQueues::create(*ring_capacity, *local_capacity);
    auto state = std::make_shared<WorkerState>();
    state->queues = std::move(shared);
    owners.push_back(std::move(owner));
    states.push_back(std::move(state));
  }
  auto inner = std::make_shared<SchedulerInner>(n, std::move(states),
                                                schedule::runtime::build_worker_nodes(pinning, n),
                                                config.thread_name_prefix);

  for (std::uint64_t i = 0; i < n; ++i) {
    auto start = std::make_unique<WorkerStart>();
    if (pinning) start->pin = pinning->assignments[i].processor;
    start->scheduler = inner;
    start->owner = std::move(owners[i]);
    start->index = i;
    if (!spawn_worker(*inner, std::move(start), worker_thread_name(config.thread_name_prefix, i))) {
      ThreadScheduler::shutdown(*inner);  // stops and joins the workers already running
      return std::unexpected(ExecutorError::of(ExecutorError::Kind::ThreadPoolCreationFailed));
    }
  }
  // Construction returns only once every worker can be woken.
  for (std::uint64_t i = 0; i < n; ++i) {
    while (!inner->workers[i]->thread_published.load(std::memory_order_acquire)) sched_yield();
  }
  // The acquire load that sees `placement_published` set makes the worker's earlier write of
  // `placement_failure` visible, so the field must not be read before that.
  if (pinning) {
    for (std::uint64_t i = 0; i < n; ++i) {
      while (!inner->workers[i]->placement_published.load(std::memory_order_acquire)) sched_yield();
    }
    // If several bindings failed, the one with the lowest worker index is reported.
    for (std::uint64_t i = 0; i < n; ++i) {
      if (const auto& failure = inner->workers[i]->placement_failure) {
        ThreadScheduler::shutdown(*inner);
        return std::unexpected(
            ExecutorError::worker_placement_failed(i, pinning->assignments[i].processor, *failure));
      }
    }
  }

  auto metrics = std::make_shared<ExecutorMetrics>();
  // `started` was taken on entry, so the construction time includes building the queues and
  // waiting for the workers.
  metrics->start = started;
  metrics->worker_count = n;
  inner->install_lifetime_owner(metrics);
  metrics->construction_ns = elapsed_ns(started);
  ExecutorConfig kept = config;
  kept.worker_count = n;
  return std::unique_ptr<HybridExecutor>(new HybridExecutor(std::move(kept), ThreadScheduler(inner), metrics));
}

HybridExecutor::~HybridExecutor() {
  shutdown_->store(true, std::memory_order_seq_cst);
  ThreadScheduler::shutdown(scheduler_.inner());
}

std::expected<std::unique_ptr<HybridExecutor>, ExecutorError> ExecutorBuilder::build() const {
  ExecutorConfig config;
  // The builder raises a count of 0 to 1, while create accepts 0 and starts no threads.
  config.worker_count = std::max<std::uint64_t>(worker_count, 1);
  config.second_count = second_count;
  config.pin = pin;
  return HybridExecutor::create(config);
}

}  // namespace tavrel::executor
