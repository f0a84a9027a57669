// The global executor cell, its fork handling and the quenlow entry.
#include "tavrel/executor/global.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "barvik/topology/linux.hpp"
#include "sorn_base/fatal.hpp"
#include "tavrel/executor/schedule/runtime/scope.hpp"
#include "tavrel/executor/schedule/runtime/worker.hpp"

namespace tavrel::executor {

namespace cpu_detect = barvik::topology::cpu::detect;
using schedule::runtime::IndexBody;

namespace {

// Plain storage with trivial destructors: nothing here is torn down at exit.
constinit std::atomic<HybridExecutor*> GLOBAL_EXECUTOR{nullptr};
pthread_mutex_t CREATION_LOCK = PTHREAD_MUTEX_INITIALIZER;

// Fork: hold the creation lock across the fork so that the child never sees
// a half-built executor, and in the child forget the inherited one. Its
// worker threads do not exist there; it is abandoned on purpose, since
// tearing it down would wait for threads that will never answer. The child
// keeps a pointer to it, so it stays reachable memory rather than a leak
// (only the latest one: a grandchild abandons its parent's executor in turn).
constinit std::atomic<HybridExecutor*> ABANDONED_AT_FORK{nullptr};

// The idle-hook registry is held across the fork as well: a worker copying
// the hooks at that moment would otherwise leave its mutex locked in the
// child, where the new workers would block on it in their first idle phase.
void before_fork() {
  pthread_mutex_lock(&CREATION_LOCK);
  schedule::runtime::hooks().mutex.lock();
}
void after_fork_in_parent() {
  schedule::runtime::hooks().mutex.unlock();
  pthread_mutex_unlock(&CREATION_LOCK);
}
void after_fork_in_child() {
  schedule::runtime::hooks().mutex.unlock();
  if (HybridExecutor* inherited = GLOBAL_EXECUTOR.exchange(nullptr, std::memory_order_acq_rel)) {
    ABANDONED_AT_FORK.store(inherited, std::memory_order_release);
  }
  // The forking thread is the child's only thread and holds the lock.
  pthread_mutex_unlock(&CREATION_LOCK);
}

void quenlow_entry(std::uint64_t n, quenlow::IndexedFn f, void* context) {
  TavrelExecutor executor;
  executor.run_indexed(n, f, context);
}

// Registered when the library is loaded, before any thread can take the
// creation lock: a fork that happens while another thread is building the
// executor then waits for it instead of leaving the child a creation lock
// that no thread of its own will release. Registering them lazily, from the
// first thread to build the executor, left a window: a fork already under
// way in another thread runs the handlers it found when it began, so the
// builder could take the lock after the fork had passed its prepare step
// and the child inherited the lock held (a child that called into the
// library hung; seen once in about 20 runs of the fork test). The
// allocator's pool handlers are registered earlier still, so this lock is
// taken before the pools' (see kaldurine's arena pool).
[[maybe_unused]] const int FORK_HANDLERS =
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

// Processors of the calling thread's affinity mask, else the online count.
std::optional<std::uint64_t> mask_processors() {
  if (const std::size_t count = cpu_detect::affinity_processors().size(); count != 0) return count;
  if (const long online = sysconf(_SC_NPROCESSORS_ONLN); online > 0) return static_cast<std::uint64_t>(online);
  return std::nullopt;
}

// Sized from the creating thread's affinity mask (the workers inherit it, so
// they run only on its processors) and the control group's CPU quota.
HybridExecutor* create_global() {
  ExecutorConfig config;
  config.worker_count = worker_threads_for(mask_processors(), cpu_detect::cgroup_cpu_limit());
  config.second_count = 4;
  config.pin = false;
  auto built = HybridExecutor::create(config);
  if (!built) sorn_base::fatal_expect("initialize global Tavrel executor", built.error().debug());
  return built->release();
}

}  // namespace

std::uint64_t usable_processors(std::optional<std::uint64_t> mask_processors,
                                std::optional<std::uint64_t> quota_processors) {
  std::uint64_t usable = mask_processors ? *mask_processors : 4;
  if (quota_processors) usable = std::min(usable, *quota_processors);
  return std::max<std::uint64_t>(usable, 1);
}

std::uint64_t process_usable_processors() {
  return usable_processors(mask_processors(), cpu_detect::cgroup_cpu_limit());
}

std::uint64_t worker_threads_for(std::optional<std::uint64_t> mask_processors,
                                 std::optional<std::uint64_t> quota_processors) {
  return std::min(usable_processors(mask_processors, quota_processors) - 1, kMaxGlobalWorkers);
}

HybridExecutor& global_executor() {
  if (HybridExecutor* existing = GLOBAL_EXECUTOR.load(std::memory_order_acquire)) return *existing;
  pthread_mutex_lock(&CREATION_LOCK);
  HybridExecutor* executor = GLOBAL_EXECUTOR.load(std::memory_order_acquire);
  if (executor == nullptr) {
    try {
      executor = create_global();
    } catch (...) {
      pthread_mutex_unlock(&CREATION_LOCK);
      throw;
    }
    quenlow::PARALLEL_EXECUTOR.store(&quenlow_entry, std::memory_order_release);
    GLOBAL_EXECUTOR.store(executor, std::memory_order_release);
  }
  pthread_mutex_unlock(&CREATION_LOCK);
  return *executor;
}

void TavrelExecutor::run_indexed(std::uint64_t n, quenlow::IndexedFn f, void* context) {
  struct Call {
    quenlow::IndexedFn f;
    void* context;
  } call{f, context};
  const IndexBody body{[](const void* c, std::uint64_t start, std::uint64_t end) {
                         const Call& call = *static_cast<const Call*>(c);
                         for (std::uint64_t i = start; i < end; ++i) call.f(i, call.context);
                       },
                       &call};
  auto fail = [](const ExecutorError& error) {
    sorn_base::fatal("Tavrel executor failure in Quenlow parallel driver: " + error.debug());
  };
  const ThreadScheduler& scheduler = global_executor().scheduler();
  if (scheduler.inner().shutdown.load(std::memory_order_seq_cst)) {
    fail(ExecutorError::of(ExecutorError::Kind::ShuttingDown));
  }
  if (n == 0) return;
  if (n == 1 && !schedule::runtime::current_worker_id() && !schedule::runtime::in_indexed_region()) {
    if (auto ran = schedule::runtime::execute_catching_panic(body, 0, 1); !ran) fail(ran.error());
    return;
  }
  if (auto ran = schedule::runtime::for_each_indexed(scheduler, n, body); !ran) fail(ran.error());
}

}  // namespace tavrel::executor
