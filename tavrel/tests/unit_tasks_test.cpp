// Tests of the data-parallel loops on the global executor: its workers
// (count, names, stacks), coverage of every index, who runs which chunk,
// nesting, failure reporting after all chunks (under the loop's own name for
// the named index loop), the unit-range loop, the quenlow entry, the fallback for a full ring, stresses of many
// small loops from several threads, and forked children (sizing by the
// affinity mask, one executor for concurrent first calls, exit with loops
// running, a fresh executor after fork).
#include "tavrel/parallel/ops/unit_tasks.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "barvik/topology/linux.hpp"
#include "test_jobs.hpp"

namespace tavrel::parallel {
namespace {

using executor::global_executor;
using executor::schedule::runtime::indexed_chunk_bounds;
using executor::schedule::runtime::participants;
using executor::schedule::runtime::SchedulerInner;

SchedulerInner& global_inner() { return global_executor().scheduler().inner(); }

// A loop returns as soon as its last chunk has completed its scope, a moment
// before the worker that ran it updates the statistics counters. Waits until
// no job is admitted or running, so that counters read afterwards are final.
void settle(SchedulerInner& inner) {
  ASSERT_TRUE(testing::wait_until(
      [&] { return inner.pending_jobs.load() == 0 && inner.running_jobs.load() == 0; }));
}

// The caller takes part in every loop, so the executor has one worker fewer
// than the processors the process may use (its affinity mask, lowered by a
// CPU quota), and none for a single processor.
TEST(UnitTasksTest, GlobalExecutorLeavesOneUsableProcessorToTheCaller) {
  const auto usable = barvik::topology::cpu::detect::available_parallelism();
  ASSERT_TRUE(usable);
  EXPECT_EQ(global_inner().worker_count, *usable - 1);
  EXPECT_EQ(worker_count(), *usable - 1);
  EXPECT_EQ(&global_executor(), &global_executor());
  using Count = std::optional<std::uint64_t>;
  const std::tuple<Count, Count, std::uint64_t> cases[] = {
      {1, std::nullopt, 0}, {2, std::nullopt, 1}, {8, std::nullopt, 7}, {8, 2, 1}, {8, 1, 0}, {2, 8, 1},
      {3, 3, 2},            {std::nullopt, std::nullopt, 3},             {std::nullopt, 2, 1}, {0, std::nullopt, 0},
      // Past the ring budget the count is clamped, and that many workers build.
      {4097, std::nullopt, 4096}, {100000, std::nullopt, 4096}, {100000, 4097, 4096}, {100000, 4096, 4095}};
  for (const auto& [mask, quota, workers] : cases) {
    EXPECT_EQ(executor::worker_threads_for(mask, quota), workers)
        << "mask " << mask.value_or(0) << " quota " << quota.value_or(0);
  }
  EXPECT_TRUE(executor::ring_capacity_for(executor::kTotalInjectionCapacity,
                                          executor::worker_threads_for(5000, std::nullopt)));
}

// Every worker of the global executor carries its indexed name, truncated to
// the 15 bytes a thread name holds, and runs on a 2 MiB stack.
TEST(UnitTasksTest, GlobalWorkersAreNamedAndHaveTwoMebibyteStacks) {
  SchedulerInner& inner = global_inner();
  for (std::uint64_t i = 0; i < inner.worker_count; ++i) {
    const auto& worker = *inner.workers[i];
    ASSERT_TRUE(worker.thread_published.load());
    char name[32] = {};
    ASSERT_EQ(pthread_getname_np(worker.thread, name, sizeof name), 0);
    const std::string expected = "tavrel-worker-" + std::to_string(i);
    EXPECT_EQ(std::string(name), expected.substr(0, 15)) << "worker " << i;
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(worker.thread, &attr), 0);
    std::size_t stack = 0;
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(stack, std::size_t{2} << 20) << "worker " << i;
  }
}

TEST(UnitTasksTest, EveryIndexExactlyOnce) {
  for (std::uint64_t n : {0u, 1u, 5u, 1023u, 1024u, 5000u, 100000u}) {
    for (LoopPolicy policy : {LoopPolicy::Adaptive, LoopPolicy::Parallel}) {
      std::vector<std::atomic<int>> hits(n);
      for_each_index_with(n, [&](std::uint64_t i) { hits[i].fetch_add(1); }, policy);
      for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(hits[i].load(), 1) << "n " << n << " index " << i;
    }
  }
}

TEST(UnitTasksTest, AdaptiveLoopsUpToTheLimitStayOnTheCaller) {
  settle(global_inner());
  const std::uint64_t before = global_inner().completed_jobs.load();
  std::vector<std::uint64_t> order;
  const auto caller = std::this_thread::get_id();
  for_each_index_with(1023, [&](std::uint64_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  ASSERT_EQ(order.size(), 1023u);
  for (std::uint64_t i = 0; i < 1023; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(global_inner().completed_jobs.load(), before);
}

TEST(UnitTasksTest, CallerRunsTheFirstChunkAndWorkersTheRest) {
  SchedulerInner& inner = global_inner();
  for (std::uint64_t n : {2u, 1024u, 4099u}) {
    const std::uint64_t p = participants(inner.worker_count, n);
    const auto caller = std::this_thread::get_id();
    std::vector<std::thread::id> ran_on(n);
    settle(inner);
    const std::uint64_t completed = inner.completed_jobs.load();
    const std::uint64_t fallbacks = inner.inline_fallbacks.load();
    for_each_index_with(n, [&](std::uint64_t i) { ran_on[i] = std::this_thread::get_id(); }, LoopPolicy::Parallel);
    settle(inner);
    const auto [first_start, first_end] = indexed_chunk_bounds(n, p, 0);
    for (std::uint64_t i = 0; i < n; ++i) {
      const bool in_first = i >= first_start && i < first_end;
      ASSERT_EQ(ran_on[i] == caller, in_first) << "n " << n << " index " << i;
    }
    EXPECT_EQ(inner.inline_fallbacks.load(), fallbacks);
    EXPECT_EQ(inner.completed_jobs.load() - completed, p - 1);
  }
}

// A loop that hands chunks to workers stamps its end (the workers spin from
// there); a loop that runs on its caller alone stamps nothing.
TEST(UnitTasksTest, LoopsThatUseWorkersStampTheirEnd) {
  SchedulerInner& inner = global_inner();
  const auto stamp = [] { return executor::schedule::runtime::last_parallel_loop_end_ns(); };
  const std::uint64_t before = stamp();
  for_each_index_with(1, [](std::uint64_t) {}, LoopPolicy::Parallel);
  {
    const auto region = executor::schedule::runtime::IndexedRegionGuard::enter();
    for_each_index_with(64, [](std::uint64_t) {}, LoopPolicy::Parallel);
  }
  EXPECT_EQ(stamp(), before);
  const auto start = std::chrono::steady_clock::now().time_since_epoch();
  for_each_index_with(64, [](std::uint64_t) {}, LoopPolicy::Parallel);
  if (inner.worker_count == 0) {
    EXPECT_EQ(stamp(), before);
  } else {
    EXPECT_GE(stamp(), static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(start).count()));
  }
}

TEST(UnitTasksTest, NestedLoopsRunInlineInOrder) {
  constexpr std::uint64_t kOuter = 2000, kInner = 1500;
  std::vector<std::atomic<int>> inner_hits(kOuter * kInner);
  std::atomic<int> out_of_order{0};
  for_each_index_with(kOuter, [&](std::uint64_t o) {
    const auto thread = std::this_thread::get_id();
    std::uint64_t expected = 0;
    for_each_index_with(kInner, [&](std::uint64_t i) {
      if (std::this_thread::get_id() != thread || i != expected++) out_of_order.fetch_add(1);
      inner_hits[o * kInner + i].fetch_add(1);
    });
  });
  EXPECT_EQ(out_of_order.load(), 0);
  for (auto& h : inner_hits) ASSERT_EQ(h.load(), 1);
}

TEST(UnitTasksTest, FailureIsReportedOnceAfterEveryChunkFinished) {
  SchedulerInner& inner = global_inner();
  for (std::uint64_t failing : {5u, 3000u, 3999u}) {
    constexpr std::uint64_t n = 4000;
    const std::uint64_t p = participants(inner.worker_count, n);
    std::uint64_t chunk = 0;
    while (indexed_chunk_bounds(n, p, chunk).second <= failing) ++chunk;
    const auto [chunk_start, chunk_end] = indexed_chunk_bounds(n, p, chunk);
    std::vector<std::atomic<int>> hits(n);
    try {
      for_each_index_with(n, [&](std::uint64_t i) {
        if (i == failing) sorn_base::fatal("index failure");
        hits[i].fetch_add(1);
      });
      ADD_FAILURE() << "expected a fatal error";
    } catch (const sorn_base::FatalError& e) {
      EXPECT_EQ(e.message(), "tavrel global executor: for_each_index_with: SpawnFailed(Panicked)");
    }
    // Read right after the error: every other chunk has already finished.
    for (std::uint64_t i = 0; i < n; ++i) {
      const int expected = (i >= failing && i < chunk_end) ? 0 : 1;
      ASSERT_EQ(hits[i].load(), expected) << "failing " << failing << " index " << i << " chunk " << chunk_start;
    }
  }
}

TEST(UnitTasksTest, UnitRangeLoopCoversEveryUnitInBlocks) {
  struct Case {
    std::uint64_t total, grain;
    std::set<std::pair<std::uint64_t, std::uint64_t>> blocks;
  } cases[] = {{10, 4, {{0, 4}, {4, 4}, {8, 2}}},
               {3, 1, {{0, 1}, {1, 1}, {2, 1}}},
               {0, 5, {}},
               {7, 7, {{0, 7}}},
               {5, 100, {{0, 5}}}};
  for (const Case& c : cases) {
    std::mutex lock;
    std::set<std::pair<std::uint64_t, std::uint64_t>> blocks;
    for_each_unit_task_range_with(c.total, c.grain, [&](std::uint64_t start, std::uint64_t count) {
      std::lock_guard<std::mutex> guard(lock);
      blocks.insert({start, count});
    });
    EXPECT_EQ(blocks, c.blocks);
  }
  std::vector<std::atomic<int>> hits(100000);
  for_each_unit_task_range_with(hits.size(), 5461, [&](std::uint64_t start, std::uint64_t count) {
    for (std::uint64_t u = start; u < start + count; ++u) hits[u].fetch_add(1);
  });
  for (auto& h : hits) ASSERT_EQ(h.load(), 1);
}

TEST(UnitTasksTest, LoopFailuresCarryTheLoopsName) {
  struct Case {
    std::function<void()> loop;
    std::string message;
  };
  const Case cases[] = {
      {[] {
         for_each_index_as("an operation's own loop", 20000, [](std::uint64_t i) {
           if (i == 5461) sorn_base::fatal("index failure");
         });
       },
       "an operation's own loop: SpawnFailed(Panicked)"},
      {[] {
         for_each_unit_task_range_with(100, 10, [](std::uint64_t start, std::uint64_t) {
           if (start == 0) throw std::runtime_error("not ours, caught all the same");
         });
       },
       "tavrel global executor: for_each_unit_task_range_with: SpawnFailed(Panicked)"},
  };
  for (const Case& c : cases) {
    try {
      c.loop();
      ADD_FAILURE() << c.message;
    } catch (const sorn_base::FatalError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  // A single direct call lets the error through unchanged.
  try {
    for_each_index_with(3, [](std::uint64_t) { sorn_base::fatal("direct"); });
  } catch (const sorn_base::FatalError& e) {
    EXPECT_EQ(e.message(), "direct");
  }
}

TEST(UnitTasksTest, QuenlowEntryRunsEveryIndex) {
  global_executor();
  quenlow::RunIndexedEntry entry = quenlow::PARALLEL_EXECUTOR.load();
  ASSERT_NE(entry, nullptr);
  for (std::uint64_t n : {0u, 1u, 2u, 3000u}) {
    std::vector<std::atomic<int>> hits(n);
    entry(n, [](std::uint64_t i, void* c) { (*static_cast<std::vector<std::atomic<int>>*>(c))[i].fetch_add(1); },
          &hits);
    for (auto& h : hits) ASSERT_EQ(h.load(), 1);
  }
  try {
    executor::TavrelExecutor().run_indexed(
        100, [](std::uint64_t i, void*) { if (i == 99) sorn_base::fatal("quenlow failure"); }, nullptr);
    ADD_FAILURE();
  } catch (const sorn_base::FatalError& e) {
    EXPECT_EQ(e.message(), "Tavrel executor failure in Quenlow parallel driver: SpawnFailed(Panicked)");
  }
}

TEST(UnitTasksTest, ChunkRefusedByAFullRingRunsOnTheCaller) {
  executor::ExecutorConfig config;
  config.worker_count = 1;
  config.total_injection_capacity = 2;
  auto built = executor::HybridExecutor::create(config);
  ASSERT_TRUE(built);
  const auto& scheduler = (*built)->scheduler();
  // Keep the only worker busy and fill its ring.
  std::atomic<bool> release{false};
  std::atomic<bool> blocking{false};
  struct Gate {
    std::atomic<bool>* release;
    std::atomic<bool>* blocking;
  };
  auto blocker = core::ScheduledJob::make(
      Gate{&release, &blocking},
      [](core::ScheduledJob& job) {
        Gate gate = job.payload_as<Gate>();
        gate.blocking->store(true);
        testing::wait_until([&] { return gate.release->load(); });
        return true;
      },
      [](core::ScheduledJob&) {});
  ASSERT_TRUE(schedule_job(scheduler, blocker));
  ASSERT_TRUE(testing::wait_until([&] { return blocking.load(); }));
  testing::JobCounters fillers;
  ASSERT_TRUE(schedule_job(scheduler, testing::counting_job(fillers)));
  ASSERT_TRUE(schedule_job(scheduler, testing::counting_job(fillers)));

  std::vector<std::thread::id> ran_on(2);
  auto record = [&](std::uint64_t i) { ran_on[i] = std::this_thread::get_id(); };
  auto body = detail::index_body(record);
  auto ran = executor::schedule::runtime::for_each_indexed(scheduler, 2, body);
  EXPECT_TRUE(ran);
  EXPECT_EQ(ran_on[0], std::this_thread::get_id());
  EXPECT_EQ(ran_on[1], std::this_thread::get_id());
  EXPECT_EQ(scheduler.inner().inline_fallbacks.load(), 1u);
  release.store(true);
  ASSERT_TRUE(testing::wait_until([&] { return fillers.executed.load() == 2; }));
}

TEST(UnitTasksTest, LoopOnAShutDownExecutorFails) {
  auto built = executor::ExecutorBuilder{2, 4, false}.build();
  ASSERT_TRUE(built);
  executor::ThreadScheduler::shutdown((*built)->scheduler().inner());
  auto noop = [](std::uint64_t) {};
  auto ran = executor::schedule::runtime::for_each_indexed((*built)->scheduler(), 10, detail::index_body(noop));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, core::ExecutorError::Kind::ShuttingDown);
}

// Many small loops from several threads at once, for a bounded number of
// rounds or until a deadline, whichever comes first.
TEST(UnitTasksTest, StressManySmallLoopsFromSeveralThreads) {
  for (int threads : {2, 4, 8}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::atomic<int> failures{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&, t] {
        for (int round = 0; round < 300 && std::chrono::steady_clock::now() < deadline; ++round) {
          const std::uint64_t n = 1024 + static_cast<std::uint64_t>((round * 37 + t * 101) % 3000);
          std::atomic<std::uint64_t> sum{0};
          for_each_index_with(n, [&](std::uint64_t i) { sum.fetch_add(i, std::memory_order_relaxed); });
          if (sum.load() != n * (n - 1) / 2) failures.fetch_add(1);
        }
      });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(failures.load(), 0) << threads << " threads";
  }
}

// Several threads run loops at once, some of which fail in one chunk; each
// caller sees exactly its own loop's outcome, and every other index ran.
TEST(UnitTasksTest, ConcurrentLoopsReportOnlyTheirOwnFailures) {
  constexpr int kThreads = 4;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int round = 0; round < 200 && std::chrono::steady_clock::now() < deadline; ++round) {
        const std::uint64_t n = 1024 + static_cast<std::uint64_t>(round * 13 + t * 7);
        const bool fails = (round + t) % 3 == 0;
        const std::uint64_t failing = fails ? static_cast<std::uint64_t>(round * 31 + t) % n : n;
        std::atomic<std::uint64_t> ran{0};
        bool raised = false;
        try {
          for_each_index_with(n, [&](std::uint64_t i) {
            if (i == failing) throw std::runtime_error("chunk failure");
            ran.fetch_add(1, std::memory_order_relaxed);
          });
        } catch (const sorn_base::FatalError& e) {
          raised = e.message() == "tavrel global executor: for_each_index_with: SpawnFailed(Panicked)";
          if (!raised) mismatches.fetch_add(1);
        }
        if (raised != fails) mismatches.fetch_add(1);
        if (!fails && ran.load() != n) mismatches.fetch_add(1);
        if (fails && ran.load() >= n) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Runs `child` in a forked process and returns its exit status; a child
// still running after `limit` is killed and reported as hung (-1).
template <class F>
int run_in_child(F child, std::chrono::seconds limit = std::chrono::seconds(60)) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) child();  // never returns
  int status = 0;
  const bool exited = testing::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!exited) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The executor is sized by the processors the process may run on: a child
// restricted to two processors before its first parallel call gets one
// worker, which shares the loops with the caller.
TEST(UnitTasksTest, WorkerCountFollowsTheAffinityMask) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads in a child of a multi-threaded fork";
#else
  global_executor();
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  if (CPU_COUNT(&allowed) < 3) GTEST_SKIP() << "needs at least three processors";
  const int status = run_in_child([&] {
    cpu_set_t two;
    CPU_ZERO(&two);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &two);
        ++kept;
      }
    }
    if (sched_setaffinity(0, sizeof two, &two) != 0) _exit(3);
    std::atomic<std::uint64_t> sum{0};
    for_each_index_with(4096, [&](std::uint64_t i) { sum.fetch_add(i); });
    if (sum.load() != 4096u * 4095u / 2) _exit(4);
    _exit(global_inner().worker_count == 1 ? 0 : 5);
  });
  EXPECT_EQ(status, 0) << "-1: hung; 3: affinity refused; 4: wrong sum; 5: wrong worker count";
#endif
}

// Threads of this process whose name starts with "tavrel-worker".
[[maybe_unused]] std::uint64_t count_worker_threads() {  // unused where forked children are skipped
  std::uint64_t count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return 0;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::string name;
    std::getline(std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm"), name);
    if (name.rfind("tavrel-worker", 0) == 0) ++count;
  }
  closedir(tasks);
  return count;
}


// A child restricted to one processor before its first parallel call starts
// no worker thread at all, and every loop (index loops of both policies, the
// unit-range loop, the quenlow entry) runs every index on the caller.
TEST(UnitTasksTest, OneProcessorStartsNoWorkerAndRunsEveryLoopOnTheCaller) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads in a child of a multi-threaded fork";
#else
  global_executor();
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int last = CPU_SETSIZE - 1;
  while (!CPU_ISSET(last, &allowed)) --last;
  const int status = run_in_child([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(last, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) _exit(3);
    const auto caller = std::this_thread::get_id();
    std::atomic<std::uint64_t> elsewhere{0}, sum{0};
    auto note = [&](std::uint64_t i) {
      if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
      sum.fetch_add(i);
    };
    for (LoopPolicy policy : {LoopPolicy::Adaptive, LoopPolicy::Parallel}) for_each_index_with(4096, note, policy);
    for_each_unit_task_range_with(4096, 7, [&](std::uint64_t start, std::uint64_t count) {
      for (std::uint64_t i = start; i < start + count; ++i) note(i);
    });
    global_executor();
    quenlow::PARALLEL_EXECUTOR.load()(4096, [](std::uint64_t i, void* c) { (*static_cast<decltype(note)*>(c))(i); },
                                      &note);
    if (sum.load() != 4u * (4096u * 4095u / 2) || elsewhere.load() != 0) _exit(4);
    if (worker_count() != 0 || count_worker_threads() != 0) _exit(5);
    _exit(0);
  });
  EXPECT_EQ(status, 0) << "-1: hung; 3: affinity refused; 4: wrong sum or ran off the caller; 5: workers started";
#endif
}

// Threads that ask for the global executor at the same moment in a fresh
// process get the same one, and only one set of workers is started.
TEST(UnitTasksTest, ConcurrentFirstCallsBuildOneExecutor) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads in a child of a multi-threaded fork";
#else
  global_executor();
  const int status = run_in_child([] {
    constexpr int kCallers = 6;
    std::atomic<int> ready{0};
    std::vector<executor::HybridExecutor*> seen(kCallers);
    std::vector<std::thread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        ready.fetch_add(1);
        while (ready.load() < kCallers) {
        }
        seen[t] = &global_executor();
      });
    }
    for (auto& c : callers) c.join();
    for (auto* executor : seen) {
      if (executor != seen[0]) _exit(3);
    }
    _exit(count_worker_threads() == seen[0]->scheduler().inner().worker_count ? 0 : 4);
  });
  EXPECT_EQ(status, 0) << "-1: hung; 3: different executors; 4: wrong number of worker threads";
#endif
}

// Process exit tears nothing down: with loops still running on other threads
// and parked workers, exit() runs the static destructors and returns promptly
// and cleanly (a destructor that joined the workers or freed the scheduler
// would hang or crash here).
TEST(UnitTasksTest, ExitWhileLoopsRunTearsNothingDown) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads in a child of a multi-threaded fork";
#else
  global_executor();
  const int status = run_in_child([] {
    std::atomic<std::uint64_t> rounds{0};
    for (int t = 0; t < 3; ++t) {
      std::thread([&rounds] {
        while (true) {
          std::atomic<std::uint64_t> sum{0};
          for_each_index_with(2048, [&](std::uint64_t i) { sum.fetch_add(i, std::memory_order_relaxed); });
          rounds.fetch_add(1);
        }
      }).detach();
    }
    testing::wait_until([&] { return rounds.load() >= 30; });
    std::exit(0);
  });
  EXPECT_EQ(status, 0) << "-1: hung at exit; above 128: killed by a signal";
#endif
}

TEST(UnitTasksTest, ForkedChildBuildsItsOwnExecutor) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads in a child of a multi-threaded fork";
#else
  std::atomic<std::uint64_t> sum{0};
  for_each_index_with(4096, [&](std::uint64_t i) { sum.fetch_add(i); });
  const SchedulerInner* parent_inner = &global_inner();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<std::uint64_t> child_sum{0};
    for_each_index_with(4096, [&](std::uint64_t i) { child_sum.fetch_add(i); });
    const bool fresh = &global_inner() != parent_inner;
    _exit(child_sum.load() == 4096u * 4095u / 2 && fresh ? 0 : 1);
  }
  int status = 0;
  const bool exited = testing::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; },
                                          std::chrono::seconds(60));
  if (!exited) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  ASSERT_TRUE(exited) << "the child hung: it waited for workers it does not have";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(sum.load(), 4096u * 4095u / 2);
#endif
}

// A fork while another thread is building the executor: the forked child
// must find no lock held and build its own executor, and the forking
// process must not deadlock between the creation lock and the allocator's
// locks that the builder is taking. Each attempt runs in a fresh process
// (whose executor is not built yet), and its fork comes a little later each
// time, so that the attempts sweep the whole creation.
TEST(UnitTasksTest, ForkDuringTheExecutorsCreationLeavesNoLockHeld) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not support threads in a child of a multi-threaded fork";
#else
  global_executor();
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int status = run_in_child([attempt] {
      std::thread builder([] { global_executor(); });
      const auto fork_at = std::chrono::steady_clock::now() + std::chrono::microseconds(20 * attempt);
      while (std::chrono::steady_clock::now() < fork_at) {
      }
      const pid_t grandchild = fork();
      if (grandchild == 0) {
        std::atomic<std::uint64_t> sum{0};
        for_each_index_with(1024, [&](std::uint64_t i) { sum.fetch_add(i); });
        _exit(sum.load() == 1024u * 1023u / 2 ? 0 : 1);
      }
      int status = 0;
      const bool exited = grandchild > 0 && testing::wait_until([&] { return waitpid(grandchild, &status, WNOHANG) == grandchild; },
                                                                std::chrono::seconds(20));
      if (!exited && grandchild > 0) {
        kill(grandchild, SIGKILL);
        waitpid(grandchild, &status, 0);
      }
      builder.join();
      std::_Exit(exited && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
    });
    ASSERT_EQ(status, 0) << "attempt " << attempt
                         << ": -1 the forking process hung, 1 its forked child hung or miscounted";
  }
#endif
}

}  // namespace
}  // namespace tavrel::parallel
