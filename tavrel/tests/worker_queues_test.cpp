// Tests of a worker's queues: ring admission and refusal, local pops in
// priority order, batch and single steals with their pending counts, release
// of leftover jobs, and concurrent producers, owner and thieves.
#include "tavrel/executor/schedule/queue.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_jobs.hpp"

namespace tavrel::executor::schedule {
namespace {

using testing::counting_job;
using testing::job_id;
using testing::JobCounters;

// A push succeeds exactly as many times as the requested bound, also when that is no power of two
// (3 gives 3). The loop's counter doubles as the job id and stops at the first refusal, so it
// holds the number admitted.
TEST(WorkerQueuesTest, RingRefusesBeyondItsBound) {
  struct Case {
    std::uint64_t requested, accepted;
  } cases[] = {{1, 1}, {3, 3}, {8, 8}};
  for (const Case& c : cases) {
    JobCounters counters;
    auto [owner, shared] = WorkerQueues::create(c.requested, 128);
    std::uint64_t accepted = 0;
    while (shared->try_push_external(kSubmitPriority, counting_job(counters, accepted))) ++accepted;
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_EQ(shared->pending.load(), c.accepted);
    EXPECT_EQ(counters.dropped.load(), 0);  // a refused job stays with the caller
  }
}

// Job 11 is pushed only after the first pop has drained the ring, so 10 sits on a plane while 11
// is still in the ring. Both have priority 1, so the order 10, 11 shows that the planes are looked
// at first.
TEST(WorkerQueuesTest, PopLocalServesHigherPlanesAndPlanesBeforeTheRing) {
  JobCounters counters;
  auto [owner, shared] = WorkerQueues::create(16, 128);
  shared->try_push_external(1, counting_job(counters, 10));
  shared->try_push_external(3, counting_job(counters, 30));
  ScheduledJob first = owner.pop_local();  // ring drained onto planes 1 and 3
  EXPECT_EQ(job_id(first), 30u);
  shared->try_push_external(1, counting_job(counters, 11));
  ScheduledJob second = owner.pop_local();  // plane job before the ring
  EXPECT_EQ(job_id(second), 10u);
  // job_id takes a non-const reference, which cannot bind to the popped temporary; the heap object
  // gives it an lvalue that lives until the end of the statement.
  EXPECT_EQ(job_id(*std::make_unique<ScheduledJob>(owner.pop_local())), 11u);
  EXPECT_FALSE(owner.pop_local().present());
  EXPECT_EQ(shared->pending.load(), 0u);
}

TEST(WorkerQueuesTest, PopLocalMovesRingJobsToPlaneOneAndTakesTheNewest) {
  JobCounters counters;
  auto [owner, shared] = WorkerQueues::create(16, 128);
  for (std::uint64_t id = 0; id < 5; ++id) shared->try_push_external(1, counting_job(counters, id));
  EXPECT_EQ(job_id(*std::make_unique<ScheduledJob>(owner.pop_local())), 4u);
  EXPECT_EQ(owner.plane(1).len(), 4);
  // Moving jobs from the ring to a plane leaves the pending count alone; only taking one lowers
  // it, here from 5 to 4.
  EXPECT_EQ(shared->pending.load(), 4u);
}

TEST(WorkerQueuesTest, StealBatchFromPlanesAndFromTheRing) {
  struct Case {
    bool in_planes;
    std::uint64_t jobs;
    std::uint64_t thief_plane_after;
    std::uint64_t thief_pending_after;
    // With 20 jobs on the victim's plane a batch takes 16: one is returned, 15 land on the thief's
    // plane and 4 stay. With 3 in the ring it takes them all: one returned, 2 kept by the thief.
    std::uint64_t victim_pending_after;
  } cases[] = {{true, 20, 15, 15, 4}, {false, 3, 2, 2, 0}, {false, 1, 0, 0, 0}};
  for (const Case& c : cases) {
    JobCounters counters;
    auto [victim_owner, victim] = WorkerQueues::create(64, 128);
    auto [thief_owner, thief] = WorkerQueues::create(64, 128);
    // One job more than the case names, because the pop that moves the ring onto the plane also
    // removes one.
    const std::uint64_t pushed = c.in_planes ? c.jobs + 1 : c.jobs;
    for (std::uint64_t id = 0; id < pushed; ++id) victim->try_push_external(1, counting_job(counters, id));
    if (c.in_planes) victim_owner.pop_local();  // moves all to plane 1, takes the newest
    ScheduledJob job = thief_owner.steal_batch(*victim);
    ASSERT_TRUE(job.present());
    EXPECT_EQ(job_id(job), 0u);  // the oldest
    EXPECT_EQ(thief_owner.plane(1).len(), static_cast<std::int64_t>(c.thief_plane_after));
    EXPECT_EQ(thief->pending.load(), c.thief_pending_after);
    EXPECT_EQ(victim->pending.load(), c.victim_pending_after);
    // Stealing takes the oldest first, so ids 1, 2, ... show that the batch kept its order. This
    // empties the plane and therefore follows the length check.
    std::uint64_t next = 1;
    while (auto stolen = thief->planes[1].steal()) EXPECT_EQ(job_id(*stolen), next++);
  }
}

TEST(WorkerQueuesTest, StealOneWithNothingPendingFindsNothing) {
  JobCounters counters;
  auto [owner, shared] = WorkerQueues::create(16, 128);
  EXPECT_FALSE(shared->steal_one().present());
  shared->try_push_external(1, counting_job(counters, 5));
  ScheduledJob job = shared->steal_one();
  ASSERT_TRUE(job.present());
  EXPECT_EQ(job_id(job), 5u);
  EXPECT_EQ(shared->pending.load(), 0u);
}

TEST(WorkerQueuesTest, ReleaseDiscardsEveryLeftoverOnce) {
  JobCounters counters;
  {
    // Leaving this scope releases the queues while the counters still exist, as the discard
    // callbacks write to them. At that point five jobs are on plane 1 and three in the ring, so
    // both places are covered: 1 + 5 + 3 = 9.
    auto [owner, shared] = WorkerQueues::create(16, 128);
    for (std::uint64_t id = 0; id < 6; ++id) shared->try_push_external(1, counting_job(counters, id));
    owner.pop_local().discard();                                          // one discarded by hand
    for (std::uint64_t id = 6; id < 9; ++id) shared->try_push_external(2, counting_job(counters, id));
  }
  EXPECT_EQ(counters.dropped.load(), 9);
  EXPECT_EQ(counters.executed.load(), 0);
}

TEST(WorkerQueuesTest, PriorityAboveThreeIsFatal) {
  JobCounters counters;
  auto [owner, shared] = WorkerQueues::create(16, 128);
  // The push accepts the priority unchecked; the error only comes when the pop sorts the ring's
  // jobs onto planes.
  shared->try_push_external(7, counting_job(counters, 1));
  EXPECT_THROW(owner.pop_local(), sorn_base::FatalError);
}

// Producers push, the owner pops, thieves batch-steal and single-steal: every
// job runs exactly once.
TEST(WorkerQueuesTest, ConcurrentTakersRunEveryJobOnce) {
  constexpr std::uint64_t kPerProducer = 5000;
  constexpr int kProducers = 2;
  JobCounters counters;
  auto [owner, shared] = WorkerQueues::create(256, 128);
  auto [thief_owner, thief_shared] = WorkerQueues::create(16, 128);
  std::atomic<int> producers_left{kProducers};
  auto all_done = [&] { return counters.executed.load() == static_cast<int>(kPerProducer * kProducers); };
  testing::SharedDeadline deadline;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (std::uint64_t i = 0; i < kPerProducer; ++i) {
        // Ids run from 0 to 9999 without gaps or repeats across the producers, so their sum can be
        // checked at the end.
        const std::uint64_t id = p * kPerProducer + i;
        // The ring holds far fewer jobs than are pushed, so refusals are expected and each retry
        // builds a new job.
        if (!deadline.wait([&] { return shared->try_push_external(1, counting_job(counters, id)); })) return;
      }
      producers_left.fetch_sub(1);
    });
  }
  // Inside this thread `owner` is the thief's own handle, while `shared` is still the victim's
  // queues.
  threads.emplace_back([&, owner = std::move(thief_owner)]() mutable {
    while (!all_done() && !deadline.expired()) {
      ScheduledJob job = owner.steal_batch(*shared);
      // The rest of a stolen batch lies on the thief's own planes; without this pop those jobs
      // would never run and the count would never be reached.
      if (!job.present()) job = owner.pop_local();
      if (job.present()) job.run();
    }
  });
  threads.emplace_back([&] {
    while (!all_done() && !deadline.expired()) {
      if (ScheduledJob job = shared->steal_one(); job.present()) job.run();
    }
  });
  // The test's main thread acts as the owner: each poll pops and runs at most one job before
  // checking for the end.
  deadline.wait([&] {
    if (ScheduledJob job = owner.pop_local(); job.present()) job.run();
    return all_done();
  });
  // A job raises `executed` before it adds its id, so the sum is final only once the threads are
  // joined.
  for (auto& t : threads) t.join();
  ASSERT_FALSE(deadline.expired()) << "not every job ran in time";
  const std::uint64_t n = kPerProducer * kProducers;
  EXPECT_EQ(counters.id_sum.load(), n * (n - 1) / 2);
  // Refused jobs were destroyed during the retries, so this also requires that destroying them
  // does not count as a discard.
  EXPECT_EQ(counters.dropped.load(), 0);
}

}  // namespace
}  // namespace tavrel::executor::schedule
