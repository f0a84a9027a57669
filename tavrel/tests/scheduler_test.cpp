// Tests of the scheduler: target choice and admission (on a scheduler block
// without threads, so that queued jobs stay where they were put), the parked
// bitmap, scopes and chunk trampolines, placement, executor construction,
// scheduling to parked workers and shutdown from several threads.
#include "tavrel/executor/schedule/runtime/scheduler.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tavrel/executor/hybrid.hpp"
#include "tavrel/executor/schedule/runtime/placement.hpp"
#include "tavrel/executor/schedule/runtime/scope.hpp"
#include "test_jobs.hpp"

namespace tavrel::executor::schedule::runtime {
namespace {

using testing::counting_job;
using testing::JobCounters;
using testing::wait_until;
using EK = ExecutorError::Kind;

// A scheduler block whose workers were never started.
struct IdleScheduler {
  std::shared_ptr<SchedulerInner> inner;
  std::vector<WorkerQueueOwner> owners;

  explicit IdleScheduler(std::uint64_t n, std::uint64_t ring = 64) {
    std::vector<std::shared_ptr<WorkerState>> states;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto [owner, shared] = WorkerQueues::create(ring, 128);
      auto state = std::make_shared<WorkerState>();
      state->queues = shared;
      states.push_back(state);
      owners.push_back(std::move(owner));
    }
    inner = std::make_shared<SchedulerInner>(n, std::move(states), std::vector<std::optional<std::uint64_t>>(n),
                                             "test");
  }
  std::uint64_t queued_at(std::uint64_t w) const { return inner->workers[w]->queues->pending.load(); }
};

TEST(ScheduleJobTest, FirstJobIntoAQuietExecutorGoesToWorkerOne) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{4, 1}, {2, 1}, {1, 0}};
  for (const auto& [workers, target] : cases) {
    std::thread([&, workers = workers, target = target] {
      IdleScheduler s(workers);
      JobCounters counters;
      ASSERT_TRUE(schedule_job(*s.inner, counting_job(counters)));
      EXPECT_EQ(s.queued_at(target), 1u) << workers << " workers";
      EXPECT_EQ(s.inner->pending_jobs.load(), 1u);
      // Under load the submitting thread's own ticket goes round-robin.
      for (int i = 0; i < 8; ++i) ASSERT_TRUE(schedule_job(*s.inner, counting_job(counters)));
      for (std::uint64_t w = 0; w < workers; ++w) EXPECT_GE(s.queued_at(w), 1u);
    }).join();
  }
}

TEST(ScheduleJobTest, ShutdownAndFullRingDiscardTheJob) {
  IdleScheduler s(1, 2);
  JobCounters counters;
  ASSERT_TRUE(schedule_job(*s.inner, counting_job(counters)));
  ASSERT_TRUE(schedule_job(*s.inner, counting_job(counters)));
  auto full = schedule_job(*s.inner, counting_job(counters));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ExecutorError::resource_exhausted("worker 0 scheduler admission queue is full"));
  EXPECT_EQ(counters.dropped.load(), 1);
  EXPECT_EQ(s.inner->pending_jobs.load(), 2u);
  s.inner->shutdown.store(true);
  auto refused = schedule_job(*s.inner, counting_job(counters));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EK::ShuttingDown);
  EXPECT_EQ(counters.dropped.load(), 2);
  EXPECT_EQ(s.inner->pending_jobs.load(), 2u);
}

TEST(ScheduleJobTest, AbsentJobIsFatalAndUncounted) {
  IdleScheduler s(2);
  try {
    schedule_job(*s.inner, ScheduledJob{});
    FAIL();
  } catch (const sorn_base::FatalError& e) {
    EXPECT_EQ(e.message(), "invariant: job is present before admission");
  }
  EXPECT_EQ(s.inner->pending_jobs.load(), 0u);
}

TEST(ScheduleJobTest, WorkerSubmittingToItselfUsesItsHandoffSlotThenItsRing) {
  IdleScheduler s(1);
  JobCounters counters;
  std::thread([&] {
    set_current_worker(*s.inner, 0);
    ASSERT_TRUE(schedule_job(*s.inner, counting_job(counters, 1)));
    EXPECT_TRUE(s.inner->workers[0]->handoff_full());
    EXPECT_EQ(s.queued_at(0), 0u);
    ASSERT_TRUE(schedule_job(*s.inner, counting_job(counters, 2)));
    EXPECT_EQ(s.queued_at(0), 1u);
  }).join();
  // Another thread never fills someone's slot: it goes to the ring.
  ASSERT_TRUE(schedule_job(*s.inner, counting_job(counters, 3)));
  EXPECT_EQ(s.queued_at(0), 2u);
  ScheduledJob taken = s.inner->workers[0]->take_handoff_as_thief();
  ASSERT_TRUE(taken.present());
  EXPECT_EQ(testing::job_id(taken), 1u);
  EXPECT_FALSE(s.inner->workers[0]->take_handoff_as_owner().present());
  taken.run();
}

TEST(ParkedBitmapTest, ClaimsTheLowestParkedWorkerWithinRange) {
  IdleScheduler s(70);
  EXPECT_FALSE(s.inner->claim_parked());
  s.inner->parked[1].bits.store(~std::uint64_t{0} << 6);  // bits of workers >= 70 only
  EXPECT_FALSE(s.inner->claim_parked());
  s.inner->set_parked(65);
  s.inner->set_parked(3);
  EXPECT_EQ(s.inner->claim_parked(), 3u);
  EXPECT_EQ(s.inner->claim_parked(), 65u);
  EXPECT_FALSE(s.inner->claim_parked());
  // Unparking workers that never published a thread does nothing.
  EXPECT_EQ(wake_contended_workers(*s.inner, 5, 3), 2u);
  IdleScheduler one(1);
  EXPECT_EQ(wake_contended_workers(*one.inner, 0, 3), 1u);
}

TEST(ScopeTest, DiscardedChunkCompletesAsCancelled) {
  SchedulerScopeState scope;
  IndexBody body{[](const void*, std::uint64_t, std::uint64_t) { FAIL() << "must not run"; }, nullptr};
  scope.remaining.store(2);
  make_scoped_job(body, 0, 4, scope).discard();
  EXPECT_EQ(scope.cancelled.load(), 1u);
  EXPECT_EQ(scope.remaining.load(), 1u);
}

TEST(ScopeTest, FailingChunkStopsAtTheFailureAndStillCompletes) {
  SchedulerScopeState scope;
  std::vector<std::uint64_t> ran;
  auto record = [&](std::uint64_t i) {
    if (i == 11) sorn_base::fatal("chunk failure");
    ran.push_back(i);
  };
  IndexBody body{[](const void* c, std::uint64_t s, std::uint64_t e) {
                   for (std::uint64_t i = s; i < e; ++i) (*static_cast<const decltype(record)*>(c))(i);
                 },
                 &record};
  scope.remaining.store(1);
  ScheduledJob job = make_scoped_job(body, 10, 14, scope);
  EXPECT_FALSE(job.run());
  EXPECT_EQ(ran, std::vector<std::uint64_t>{10});
  EXPECT_TRUE(scope.panicked.load());
  EXPECT_EQ(scope.remaining.load(), 0u);
  EXPECT_EQ(scope.cancelled.load(), 0u);
  scope.wait();  // returns at once
}

TEST(ScopeTest, LastCompletionWakesTheWaiter) {
  for (int threads : {1, 3, 8}) {
    SchedulerScopeState scope;
    scope.remaining.store(threads);
    std::vector<std::thread> completers;
    for (int i = 0; i < threads; ++i) completers.emplace_back([&] { ScopedTaskCompletion done(scope, true); });
    scope.wait();
    EXPECT_EQ(scope.remaining.load(), 0u);
    for (auto& t : completers) t.join();
  }
}

TEST(ScopeTest, IndexedRegionsNestAndRestoreOnException) {
  EXPECT_FALSE(in_indexed_region());
  {
    auto outer = IndexedRegionGuard::enter();
    EXPECT_EQ(indexed_region_depth(), 1u);
    try {
      auto inner = IndexedRegionGuard::enter();
      EXPECT_EQ(indexed_region_depth(), 2u);
      sorn_base::fatal("passing through");
    } catch (const sorn_base::FatalError&) {
    }
    EXPECT_EQ(indexed_region_depth(), 1u);
  }
  EXPECT_FALSE(in_indexed_region());
}

TEST(ScopeTest, ChunkBoundsTileTheRange) {
  struct Case {
    std::uint64_t n, p;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
  } cases[] = {{7, 3, {{0, 3}, {3, 5}, {5, 7}}},
               {10, 4, {{0, 3}, {3, 6}, {6, 8}, {8, 10}}},
               {2, 2, {{0, 1}, {1, 2}}},
               {3, 1, {{0, 3}}}};
  for (const Case& c : cases) {
    for (std::uint64_t i = 0; i < c.p; ++i) EXPECT_EQ(indexed_chunk_bounds(c.n, c.p, i), c.chunks[i]);
  }
  EXPECT_THROW(indexed_chunk_bounds(3, 0, 0), sorn_base::FatalError);
  EXPECT_EQ(participants(3, 10), 4u);
  EXPECT_EQ(participants(8, 2), 2u);
  EXPECT_EQ(participants(0, 5), 2u);
  EXPECT_EQ(participants(UINT64_MAX, UINT64_MAX), UINT64_MAX);
}

TEST(PlacementTest, PlansAndNodeTables) {
  struct Case {
    std::vector<Assignment> assignments;
    std::uint64_t workers;
    std::vector<std::uint32_t> processors;
    std::vector<std::optional<std::uint64_t>> nodes;
  };
  std::vector<Assignment> two_nodes;
  for (std::uint32_t p = 0; p < 8; ++p) two_nodes.push_back({p < 4 ? 0u : 1u, p});
  std::vector<Assignment> one_node;
  for (std::uint32_t p = 16; p-- > 0;) one_node.push_back({0, p});
  const std::optional<std::uint64_t> none;
  const Case cases[] = {
      {two_nodes, 8, {0, 1, 2, 3, 4, 5, 6, 7}, {0, 0, 0, 0, 1, 1, 1, 1}},
      {one_node, 4, {0, 1, 2, 3}, {none, none, none, none}},
      {{{0, 2}, {0, 3}}, 3, {2, 3, 2}, {none, none, none}},
      {{{0, 3}, {1, 1}, {0, 0}, {1, 2}}, 10, {0, 1, 2, 3, 0, 1, 2, 3, 0, 1}, {0, 1, 1, 0, 0, 1, 1, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    Pinning pinning = plan(c.assignments, c.workers);
    std::vector<std::uint32_t> processors;
    for (const Assignment& a : pinning.assignments) processors.push_back(a.processor);
    EXPECT_EQ(processors, c.processors);
    EXPECT_EQ(build_worker_nodes(pinning, c.workers), c.nodes);
  }
  EXPECT_EQ(build_worker_nodes(std::nullopt, 3), std::vector<std::optional<std::uint64_t>>(3));
}

TEST(PlacementTest, OutOfRangeProcessorFailsConstruction) {
  EXPECT_EQ(bind_current_thread(40000).error(), PlacementFailure::of(PlacementFailure::Kind::OutOfRange));
  ExecutorConfig config;
  config.worker_count = 2;
  config.pin = true;
  auto built = HybridExecutor::create_placed(config, Pinning{{{0, 0}, {0, 40000}}});
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(),
            ExecutorError::worker_placement_failed(1, 40000, PlacementFailure::of(PlacementFailure::Kind::OutOfRange)));
}

TEST(PlacementTest, PinnedExecutorOnThisMachine) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  auto pinning = Pinning::detect(2);
  ASSERT_TRUE(pinning);
  for (const Assignment& a : pinning->assignments) {
    if (!CPU_ISSET(a.processor, &allowed)) GTEST_SKIP() << "processor " << a.processor << " is outside our mask";
  }
  ExecutorConfig config;
  config.worker_count = 2;
  config.pin = true;
  auto built = HybridExecutor::create(config);
  ASSERT_TRUE(built) << built.error().debug();
  for (const auto& worker : (*built)->scheduler().inner().workers) EXPECT_FALSE(worker->placement_failure);
}

TEST(ExecutorConstructionTest, SizesFromTheConfiguration) {
  const std::pair<std::uint64_t, std::uint64_t> rings[] = {{1, 8192}, {3, 2048}, {8, 1024}, {4096, 2}};
  for (const auto& [workers, ring] : rings) EXPECT_EQ(ring_capacity_for(8192, workers), ring);
  EXPECT_EQ(ring_capacity_for(8192, 4097).error().kind, EK::InvalidConfiguration);
  EXPECT_EQ(local_capacity_for(128), 128u);
  EXPECT_EQ(local_capacity_for(1), 16u);
  EXPECT_EQ(local_capacity_for(100), 128u);
  EXPECT_EQ(local_capacity_for(std::uint64_t{1} << 57).error(),
            ExecutorError::invalid_local_queue_initial_capacity(std::uint64_t{1} << 57));
  EXPECT_EQ(worker_thread_name("tavrel-worker", 7), "tavrel-worker-7");
  EXPECT_EQ(worker_thread_name("tavrel-worker", 10), "tavrel-worker-1");
}

TEST(ExecutorConstructionTest, NamedWorkersWithSizedQueues) {
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {{0, 8192}, {3, 2048}, {8, 1024}};
  for (const auto& [requested, ring] : cases) {
    auto built = ExecutorBuilder{requested, 4, false}.build();
    ASSERT_TRUE(built);
    SchedulerInner& inner = (*built)->scheduler().inner();
    ASSERT_EQ(inner.worker_count, std::max<std::uint64_t>(requested, 1));
    for (std::uint64_t i = 0; i < inner.worker_count; ++i) {
      WorkerState& w = *inner.workers[i];
      char name[32] = {};
      ASSERT_TRUE(w.thread_published.load());
      pthread_getname_np(w.thread, name, sizeof name);
      EXPECT_EQ(std::string(name), worker_thread_name("tavrel-worker", i));
      EXPECT_EQ(w.queues->ring.bound(), ring);
      const std::uint64_t planes[] = {16, 128, 16, 16};
      for (std::size_t level = 0; level < 4; ++level) EXPECT_EQ(w.queues->planes[level].capacity(), planes[level]);
      EXPECT_FALSE(inner.worker_nodes[i]);
    }
  }
}

TEST(ExecutorRunTest, ParkedWorkersWakeForNewJobs) {
  auto built = ExecutorBuilder{4, 4, false}.build();
  ASSERT_TRUE(built);
  SchedulerInner& inner = (*built)->scheduler().inner();
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(wait_until([&] {
      for (std::uint64_t w = 0; w < 4; ++w) {
        if (!inner.is_parked(w)) return false;
      }
      return true;
    }));
    JobCounters counters;
    for (int i = 0; i <= round; ++i) ASSERT_TRUE(schedule_job((*built)->scheduler(), counting_job(counters, i)));
    ASSERT_TRUE(wait_until([&] { return counters.executed.load() == round + 1; }));
  }
  EXPECT_EQ(inner.failed_jobs.load(), 0u);
}

TEST(ExecutorRunTest, PendingJobsRunBeforeWorkersEnd) {
  JobCounters counters;
  auto built = ExecutorBuilder{2, 4, false}.build();
  ASSERT_TRUE(built);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(schedule_job((*built)->scheduler(), counting_job(counters, i)));
  ThreadScheduler::shutdown((*built)->scheduler().inner());
  EXPECT_EQ(counters.executed.load(), 500);
  EXPECT_EQ(counters.dropped.load(), 0);
  auto late = schedule_job((*built)->scheduler(), counting_job(counters));
  EXPECT_EQ(late.error().kind, EK::ShuttingDown);
  EXPECT_EQ(counters.dropped.load(), 1);
}

TEST(ExecutorRunTest, FailingJobIsCountedAndTheWorkerCarriesOn) {
  auto built = ExecutorBuilder{1, 4, false}.build();
  ASSERT_TRUE(built);
  SchedulerInner& inner = (*built)->scheduler().inner();
  auto failing = ScheduledJob::make(
      0, [](ScheduledJob&) -> bool { throw std::runtime_error("escaping"); }, [](ScheduledJob&) {});
  ASSERT_TRUE(schedule_job((*built)->scheduler(), failing));
  ASSERT_TRUE(wait_until([&] { return inner.failed_jobs.load() == 1; }));
  JobCounters counters;
  ASSERT_TRUE(schedule_job((*built)->scheduler(), counting_job(counters)));
  ASSERT_TRUE(wait_until([&] { return counters.executed.load() == 1; }));
  EXPECT_EQ(inner.failed_jobs.load(), 1u);
  EXPECT_EQ(inner.completed_jobs.load(), 1u);
}

TEST(ShutdownTest, RepeatedAndConcurrentCallsAllReturnAfterTheJoin) {
  for (int callers : {1, 2, 4}) {
    auto built = ExecutorBuilder{3, 4, false}.build();
    ASSERT_TRUE(built);
    SchedulerInner& inner = (*built)->scheduler().inner();
    std::vector<std::thread> threads;
    std::atomic<int> saw_joined{0};
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&] {
        ThreadScheduler::shutdown(inner);
        if (inner.join_state.load() == 2) saw_joined.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(saw_joined.load(), callers);
    ThreadScheduler::shutdown(inner);  // again: nothing left to do
    EXPECT_EQ(inner.join_state.load(), 2u);
    EXPECT_TRUE(inner.worker_threads.empty());
  }
}

TEST(ShutdownTest, LastHandleShutsDown) {
  IdleScheduler s(2);
  {
    ThreadScheduler first(s.inner);
    {
      ThreadScheduler second(first);
      EXPECT_EQ(s.inner->handle_count.load(), 2u);
    }
    EXPECT_FALSE(s.inner->shutdown.load());
  }
  EXPECT_TRUE(s.inner->shutdown.load());
  EXPECT_EQ(s.inner->join_state.load(), 2u);
}

}  // namespace
}  // namespace tavrel::executor::schedule::runtime
