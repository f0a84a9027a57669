// Tests of the scheduler: target choice and admission (on a scheduler block
// without threads, so that queued jobs stay where they were put), the parked
// bitmap, scopes and chunk trampolines, the helping wait and refused chunks,
// placement, executor construction, scheduling to parked workers, idle
// workers asleep, failures escaping a worker's loop, and shutdown from
// several threads and from a worker.
#include "tavrel/executor/schedule/runtime/scheduler.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tavrel/executor/hybrid.hpp"
#include "tavrel/executor/schedule/runtime/placement.hpp"
#include "tavrel/executor/schedule/runtime/scope.hpp"
#include "tavrel/executor/schedule/runtime/worker.hpp"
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
  // Unparking a worker that never published a thread does nothing.
  unpark_worker(*s.inner, 5);
}

// A batch of k jobs raises the pending count by k before anything is placed
// and claims up to k parked workers in one go, lowest first, leaving the
// others parked; its jobs then go straight to the claimed workers, the rest
// round-robin, and the wake-up claims further parked workers only for jobs
// that had none. Withdrawn and refused announcements give their counts back.
TEST(ScheduleJobTest, AnnouncedBatchClaimsUpToKParkedWorkersAtOnce) {
  struct Case {
    std::vector<std::uint64_t> parked;
    std::uint64_t jobs;
    std::vector<std::uint64_t> woken;
  };
  const Case cases[] = {
      {{0, 1, 2, 3, 4, 5, 6, 7}, 7, {0, 1, 2, 3, 4, 5, 6}},
      {{1, 3, 6}, 7, {1, 3, 6}},
      {{2, 5, 7}, 2, {2, 5}},
      {{}, 3, {}},
      {{4}, 0, {}},
  };
  for (const Case& c : cases) {
    IdleScheduler s(8);
    for (std::uint64_t w : c.parked) s.inner->set_parked(w);
    std::array<std::uint64_t, 8> woken{};
    std::uint64_t beyond = 0;
    const std::uint64_t awake = announce_jobs(*s.inner, c.jobs, woken, beyond);
    EXPECT_EQ(beyond, c.jobs);  // nobody spins
    ASSERT_EQ(awake, c.woken.size());
    EXPECT_EQ(std::vector<std::uint64_t>(woken.begin(), woken.begin() + awake), c.woken);
    EXPECT_EQ(s.inner->pending_jobs.load(), c.jobs);
    for (std::uint64_t w : c.parked) {
      const bool claimed = std::find(c.woken.begin(), c.woken.end(), w) != c.woken.end();
      EXPECT_EQ(s.inner->is_parked(w), !claimed) << "worker " << w;
    }
    JobCounters counters;
    for (std::uint64_t i = 0; i < awake; ++i) {
      ASSERT_TRUE(admit_announced(*s.inner, counting_job(counters), woken[i]));
      EXPECT_EQ(s.queued_at(woken[i]), 1u);
    }
    if (c.jobs > awake) {
      ASSERT_TRUE(admit_announced(*s.inner, counting_job(counters), std::nullopt));
    }
    EXPECT_EQ(s.inner->pending_jobs.load(), c.jobs);
    s.inner->set_parked(7);  // parks meanwhile: woken only for a job without a claimed worker
    wake_claimed(*s.inner, std::span<const std::uint64_t>(woken.data(), awake), c.jobs - awake);
    EXPECT_EQ(s.inner->is_parked(7), c.jobs == awake) << "jobs " << c.jobs;
    withdraw_announced(*s.inner, c.jobs - std::min(c.jobs, awake + 1));
    EXPECT_EQ(s.inner->pending_jobs.load(), std::min(c.jobs, awake + 1));
  }
  // Only as many workers as the span holds are claimed; the wake-up claims
  // the others for the jobs beyond.
  IdleScheduler s(4);
  for (std::uint64_t w = 0; w < 4; ++w) s.inner->set_parked(w);
  std::array<std::uint64_t, 2> two{};
  std::uint64_t beyond = 0;
  EXPECT_EQ(announce_jobs(*s.inner, 4, two, beyond), 2u);
  EXPECT_TRUE(s.inner->is_parked(2) && s.inner->is_parked(3));
  wake_claimed(*s.inner, two, 2);
  EXPECT_FALSE(s.inner->claim_parked());
  // A refused announced job is discarded and takes its count back.
  IdleScheduler tiny(1, 2);
  JobCounters counters;
  announce_jobs(*tiny.inner, 3, {}, beyond);
  ASSERT_TRUE(admit_announced(*tiny.inner, counting_job(counters), 0));
  ASSERT_TRUE(admit_announced(*tiny.inner, counting_job(counters), 0));
  auto full = admit_announced(*tiny.inner, counting_job(counters), 0);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), ExecutorError::resource_exhausted("worker 0 scheduler admission queue is full"));
  EXPECT_EQ(counters.dropped.load(), 1);
  EXPECT_EQ(tiny.inner->pending_jobs.load(), 2u);
}

// Jobs that the workers spinning idle cover claim no parked worker: only
// those beyond them do, lowest first, and `beyond` tells the submitter how
// many jobs were left for parked workers (claimed or still to wake).
TEST(ScheduleJobTest, AnnouncedBatchLeavesToIdleSpinnersWhatTheyCover) {
  struct Case {
    std::uint64_t idle, jobs, span;
    std::vector<std::uint64_t> claimed;
    std::uint64_t beyond;
  };
  const Case cases[] = {
      {0, 5, 8, {0, 1, 2, 3, 4}, 5},  // nobody spins: a parked worker for every job
      {3, 5, 8, {0, 1}, 2},
      {5, 5, 8, {}, 0},
      {7, 2, 8, {}, 0},
      {1, 6, 2, {0, 1}, 5},  // a short span: the rest for wake_claimed
      {4, 0, 8, {}, 0},
  };
  for (const Case& c : cases) {
    IdleScheduler s(8);
    for (std::uint64_t w = 0; w < 8; ++w) s.inner->set_parked(w);
    s.inner->idle_spinners.store(c.idle);
    std::vector<std::uint64_t> claimed(c.span);
    std::uint64_t beyond = 99;
    const std::uint64_t taken = announce_jobs(*s.inner, c.jobs, claimed, beyond);
    EXPECT_EQ(std::vector<std::uint64_t>(claimed.begin(), claimed.begin() + taken), c.claimed) << c.idle << " " << c.jobs;
    EXPECT_EQ(beyond, c.beyond) << c.idle << " " << c.jobs;
    EXPECT_EQ(s.inner->pending_jobs.load(), c.jobs);
    for (std::uint64_t w = 0; w < 8; ++w) {
      const bool was_claimed = std::find(c.claimed.begin(), c.claimed.end(), w) != c.claimed.end();
      EXPECT_EQ(s.inner->is_parked(w), !was_claimed) << "worker " << w;
    }
  }
}

// On live workers: after an idle period every worker is parked; one batch of
// k jobs wakes exactly k of them at once (the others stay parked, no chain of
// wake-ups), and the jobs run on woken workers only (one may take another's
// job before that one is up: stealing is allowed). Nothing runs before the
// wake-up: claimed workers sleep until their jobs are placed.
TEST(ExecutorRunTest, BatchWakesKParkedWorkersAtOnce) {
  auto built = ExecutorBuilder{6, 4, false}.build();
  ASSERT_TRUE(built);
  SchedulerInner& inner = (*built)->scheduler().inner();
  for (std::uint64_t k : {1u, 3u, 6u}) {
    ASSERT_TRUE(wait_until([&] {
      for (std::uint64_t w = 0; w < 6; ++w) {
        if (!inner.is_parked(w)) return false;
      }
      return true;
    }));
    std::array<std::uint64_t, 6> woken{};
    std::uint64_t beyond = 0;
    ASSERT_EQ(announce_jobs(inner, k, woken, beyond), k);
    std::vector<std::atomic<std::int64_t>> ran_by(k);
    for (auto& r : ran_by) r.store(-1);
    struct Payload {
      std::atomic<std::int64_t>* slot;
    };
    for (std::uint64_t i = 0; i < k; ++i) {
      auto job = ScheduledJob::make(
          Payload{&ran_by[i]},
          [](ScheduledJob& j) {
            j.payload_as<Payload>().slot->store(static_cast<std::int64_t>(current_worker_id().value_or(99)));
            return true;
          },
          [](ScheduledJob&) {});
      ASSERT_TRUE(admit_announced(inner, job, woken[i]));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (auto& r : ran_by) EXPECT_EQ(r.load(), -1) << "k " << k << ": ran before its worker was woken";
    wake_claimed(inner, std::span<const std::uint64_t>(woken.data(), k), 0);
    ASSERT_TRUE(wait_until([&] {
      return std::all_of(ran_by.begin(), ran_by.end(), [](const auto& r) { return r.load() >= 0; });
    }));
    // The workers not woken never left their sleep.
    for (std::uint64_t w = 0; w < 6; ++w) {
      if (std::find(woken.begin(), woken.begin() + k, w) == woken.begin() + k) {
        EXPECT_TRUE(inner.is_parked(w)) << "k " << k << " worker " << w;
      }
    }
    for (auto& r : ran_by) {
      EXPECT_NE(std::find(woken.begin(), woken.begin() + k, static_cast<std::uint64_t>(r.load())), woken.begin() + k)
          << "k " << k << ": a job ran on worker " << r.load();
    }
  }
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
  EXPECT_EQ(participants(1, 5), 2u);
  EXPECT_EQ(participants(0, 5), 1u);  // no workers: the caller alone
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
  EXPECT_EQ(local_capacity_for(std::uint64_t{1} << 55), std::uint64_t{1} << 55);
  for (std::uint64_t refused : {(std::uint64_t{1} << 55) + 1, (std::uint64_t{1} << 56) - 1, std::uint64_t{1} << 57}) {
    EXPECT_EQ(local_capacity_for(refused).error(), ExecutorError::invalid_local_queue_initial_capacity(refused));
  }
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

std::vector<char> thread_states(const std::string& prefix);

// An executor of no workers (a process allowed one processor) starts no
// thread, runs every loop on its caller, and refuses single jobs so that
// their callers run them instead.
TEST(ExecutorConstructionTest, NoWorkersStartsNoThreadAndLoopsRunOnTheCaller) {
  ExecutorConfig config;
  config.thread_name_prefix = "noworker";
  config.worker_count = 0;
  auto built = HybridExecutor::create(config);
  ASSERT_TRUE(built) << built.error().debug();
  SchedulerInner& inner = (*built)->scheduler().inner();
  EXPECT_EQ(inner.worker_count, 0u);
  EXPECT_TRUE(inner.workers.empty());
  EXPECT_TRUE(thread_states("noworker").empty());
  EXPECT_EQ((*built)->configuration().worker_count, 0u);
  EXPECT_EQ(participants(0, 1000), 1u);
  for (std::uint64_t n : {1u, 2u, 1000u, 100000u}) {
    std::vector<std::thread::id> ran_on(n);
    auto record = [&](std::uint64_t i) { ran_on[i] = std::this_thread::get_id(); };
    const IndexBody body{[](const void* c, std::uint64_t start, std::uint64_t end) {
                           for (std::uint64_t i = start; i < end; ++i) (*static_cast<const decltype(record)*>(c))(i);
                         },
                         &record};
    ASSERT_TRUE(for_each_indexed((*built)->scheduler(), n, body));
    for (std::uint64_t i = 0; i < n; ++i) ASSERT_EQ(ran_on[i], std::this_thread::get_id()) << "n " << n;
  }
  JobCounters counters;
  auto refused = schedule_job(inner, counting_job(counters));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ExecutorError::resource_exhausted("scheduler has no workers"));
  EXPECT_EQ(counters.dropped.load(), 1);
  EXPECT_EQ(inner.pending_jobs.load(), 0u);
  EXPECT_EQ(inner.completed_jobs.load() + inner.inline_fallbacks.load(), 0u);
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
  // The worker counts the outcome just after the job's body returned.
  ASSERT_TRUE(wait_until([&] { return inner.running_jobs.load() == 0; }));
  EXPECT_EQ(inner.failed_jobs.load(), 1u);
  EXPECT_EQ(inner.completed_jobs.load(), 1u);
}

// Scheduler states ('R', 'S', ...) of this process's threads whose name
// starts with `prefix`.
std::vector<char> thread_states(const std::string& prefix) {
  std::vector<char> states;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return states;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(dir + "/comm"), name);
    if (name.rfind(prefix, 0) != 0) continue;
    std::stringstream stat;
    stat << std::ifstream(dir + "/stat").rdbuf();
    const std::string text = stat.str();
    const std::size_t close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size()) states.push_back(text[close + 2]);
  }
  closedir(tasks);
  return states;
}

// Idle workers spin only briefly: with nothing to do, every one of them ends
// up asleep in the kernel rather than burning a processor.
TEST(ExecutorRunTest, IdleWorkersSleep) {
  ExecutorConfig config;
  config.thread_name_prefix = "sleepy";
  config.worker_count = 3;
  auto built = HybridExecutor::create(config);
  ASSERT_TRUE(built);
  JobCounters counters;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(schedule_job((*built)->scheduler(), counting_job(counters, i)));
  ASSERT_TRUE(wait_until([&] { return counters.executed.load() == 10; }));
  std::vector<char> last;
  const bool asleep = wait_until([&] {
    last = thread_states("sleepy-");
    return last.size() == 3 && std::count(last.begin(), last.end(), 'S') == 3;
  });
  EXPECT_TRUE(asleep) << "states: " << std::string(last.begin(), last.end());
}

// A stray wake-up without work: the woken worker sets its parked bit again
// and goes back to sleep without running anything.
TEST(ExecutorRunTest, StrayWakeUpParksAgain) {
  auto built = ExecutorBuilder{2, 4, false}.build();
  ASSERT_TRUE(built);
  SchedulerInner& inner = (*built)->scheduler().inner();
  ASSERT_TRUE(wait_until([&] { return inner.is_parked(0) && inner.is_parked(1); }));
  for (int round = 0; round < 3; ++round) {
    const std::optional<std::uint64_t> claimed = inner.claim_parked();
    ASSERT_TRUE(claimed);
    unpark_worker(inner, *claimed);
    ASSERT_TRUE(wait_until([&] { return inner.is_parked(*claimed); }));
  }
  EXPECT_EQ(inner.completed_jobs.load() + inner.failed_jobs.load(), 0u);
}

std::atomic<int> THROWING_HOOK_CALLS{0};
void throwing_idle_hook() {
  THROWING_HOOK_CALLS.fetch_add(1);
  throw std::runtime_error("idle hook failure");
}

// An exception that escapes the worker loop itself (here from an idle hook,
// outside any job) neither ends the process nor the worker: it goes back to
// its loop and keeps serving jobs.
TEST(ExecutorRunTest, ExceptionEscapingTheLoopLeavesTheWorkerServing) {
  auto built = ExecutorBuilder{1, 4, false}.build();
  ASSERT_TRUE(built);
  HookRegistry& registry = hooks();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.hooks[15] = &throwing_idle_hook;
  }
  // The worker may already be parked: one job sends it through its idle
  // work again.
  JobCounters wake;
  ASSERT_TRUE(schedule_job((*built)->scheduler(), counting_job(wake)));
  const bool thrown_repeatedly = wait_until([] { return THROWING_HOOK_CALLS.load() >= 3; });
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.hooks[15] = nullptr;
  }
  ASSERT_TRUE(thrown_repeatedly);
  JobCounters counters;
  ASSERT_TRUE(schedule_job((*built)->scheduler(), counting_job(counters)));
  ASSERT_TRUE(wait_until([&] { return counters.executed.load() == 1; }));
}

// A worker that waits for a scope runs queued jobs meanwhile: with a single
// worker, the chunk queued behind the waiting job can only run that way.
TEST(ScopeTest, WaitingWorkerRunsQueuedJobsMeanwhile) {
  auto built = ExecutorBuilder{1, 4, false}.build();
  ASSERT_TRUE(built);
  SchedulerInner& inner = (*built)->scheduler().inner();
  SchedulerScopeState scope;
  scope.remaining.store(1);
  std::atomic<std::uint64_t> ran{0};
  IndexBody body{[](const void* c, std::uint64_t s, std::uint64_t e) {
                   static_cast<std::atomic<std::uint64_t>*>(const_cast<void*>(c))->fetch_add(e - s);
                 },
                 &ran};
  struct Waiter {
    SchedulerInner* inner;
    SchedulerScopeState* scope;
    std::atomic<int>* stage;
  };
  std::atomic<int> stage{0};
  auto waiter = ScheduledJob::make(
      Waiter{&inner, &scope, &stage},
      [](ScheduledJob& job) {
        Waiter w = job.payload_as<Waiter>();
        w.stage->store(1);
        drain_scope(*w.inner, *w.scope);
        w.stage->store(2);
        return true;
      },
      [](ScheduledJob&) {});
  ASSERT_TRUE(schedule_job(inner, waiter));
  ASSERT_TRUE(wait_until([&] { return stage.load() == 1; }));
  ASSERT_TRUE(schedule_job(inner, make_scoped_job(body, 0, 5, scope)));
  const bool drained = wait_until([&] { return stage.load() == 2; }, std::chrono::seconds(10));
  if (!drained) {
    // Free the stuck worker so that the executor can still be joined.
    if (ScheduledJob chunk = inner.workers[0]->queues->steal_one(); chunk.present()) chunk.run();
  }
  EXPECT_TRUE(drained);
  EXPECT_EQ(ran.load(), 5u);
  EXPECT_EQ(scope.cancelled.load(), 0u);
}

// Chunks the executor refuses are run by the caller: first because the
// target's ring is full, then, once shutdown has begun (set here by the first
// refused chunk while the caller runs it), because the scheduler is shutting
// down. The loop still succeeds and every index runs once, on the caller.
TEST(ScopeTest, RefusedLaterChunksRunOnTheCaller) {
  IdleScheduler s(3, 1);
  JobCounters fillers;
  for (std::uint64_t w = 0; w < 3; ++w) {
    ASSERT_TRUE(s.inner->workers[w]->queues->try_push_external(1, counting_job(fillers)));  // every ring full
  }
  struct Record {
    SchedulerInner* inner;
    std::vector<int>* hits;
    std::thread::id caller;
    bool* elsewhere;
  };
  std::vector<int> hits(8, 0);
  bool elsewhere = false;
  Record record{s.inner.get(), &hits, std::this_thread::get_id(), &elsewhere};
  IndexBody body{[](const void* c, std::uint64_t start, std::uint64_t end) {
                   const Record& r = *static_cast<const Record*>(c);
                   for (std::uint64_t i = start; i < end; ++i) {
                     ++(*r.hits)[i];
                     if (std::this_thread::get_id() != r.caller) *r.elsewhere = true;
                     if (i == 2) r.inner->shutdown.store(true);  // first index of chunk 1
                   }
                 },
                 &record};
  ThreadScheduler scheduler(s.inner);
  auto ran = for_each_indexed(scheduler, 8, body);
  EXPECT_TRUE(ran) << ran.error().debug();
  EXPECT_EQ(hits, std::vector<int>(8, 1));
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(s.inner->inline_fallbacks.load(), 3u);
  EXPECT_EQ(s.inner->pending_jobs.load(), 0u);
  EXPECT_EQ(fillers.dropped.load(), 0);
}

// A loop's chunks that claim no parked worker go to fixed workers, chunk i
// to worker i - 1, call after call and whatever the loop's size: a loop
// repeated over the same data finds each slice where it was read last time.
// The workers are played by the test (the scheduler has no threads), so the
// queues show exactly where each chunk was put.
TEST(ScopeTest, UnclaimedChunksGoToTheSameWorkersEveryCall) {
  IdleScheduler s(4);
  ThreadScheduler scheduler(s.inner);
  std::atomic<std::uint64_t> ran{0};
  IndexBody body{[](const void* c, std::uint64_t start, std::uint64_t end) {
                   static_cast<std::atomic<std::uint64_t>*>(const_cast<void*>(c))->fetch_add(end - start);
                 },
                 &ran};
  std::uint64_t expected = 0;
  for (const std::uint64_t n : {3u, 5u, 2u, 5u, 40u, 3u}) {
    const std::uint64_t chunks = std::min<std::uint64_t>(n, 5) - 1;  // the caller keeps chunk 0
    std::thread caller([&] { EXPECT_TRUE(for_each_indexed(scheduler, n, body)); });
    const bool placed = wait_until([&] {
      std::uint64_t queued = 0;
      for (std::uint64_t w = 0; w < 4; ++w) queued += s.queued_at(w);
      return queued == chunks;
    });
    for (std::uint64_t w = 0; w < 4; ++w) EXPECT_EQ(s.queued_at(w), w < chunks ? 1u : 0u) << "n " << n << " worker " << w;
    for (std::uint64_t w = 0; w < 4; ++w) {
      if (ScheduledJob job = s.inner->workers[w]->queues->steal_one(); job.present()) job.run();
    }
    caller.join();
    ASSERT_TRUE(placed) << "n " << n;
    expected += n;
    EXPECT_EQ(ran.load(), expected);
  }
}

// Shutdown called on one of the scheduler's own workers marks the scheduler
// and wakes the others but joins nothing (a worker cannot join itself); the
// owner's shutdown then joins every worker.
TEST(ShutdownTest, ShutdownFromAWorkerJoinsNothing) {
  auto built = ExecutorBuilder{2, 4, false}.build();
  ASSERT_TRUE(built);
  SchedulerInner& inner = (*built)->scheduler().inner();
  struct Caller {
    SchedulerInner* inner;
    std::atomic<bool>* returned;
  };
  std::atomic<bool> returned{false};
  auto job = ScheduledJob::make(
      Caller{&inner, &returned},
      [](ScheduledJob& j) {
        Caller c = j.payload_as<Caller>();
        ThreadScheduler::shutdown(*c.inner);
        c.returned->store(true);
        return true;
      },
      [](ScheduledJob&) {});
  ASSERT_TRUE(schedule_job((*built)->scheduler(), job));
  ASSERT_TRUE(wait_until([&] { return returned.load(); }));
  EXPECT_TRUE(inner.shutdown.load());
  EXPECT_EQ(inner.join_state.load(), 0u);
  ThreadScheduler::shutdown(inner);
  EXPECT_EQ(inner.join_state.load(), 2u);
  EXPECT_TRUE(inner.worker_threads.empty());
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
