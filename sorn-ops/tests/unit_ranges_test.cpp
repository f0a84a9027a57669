// Unit-range scheduling: block sizing, the exact blocks handed out, coverage
// of every unit exactly once, who runs the blocks (the caller takes part;
// nested calls stay on their thread), concurrent callers, failure reporting,
// and the run splitter of mutable f32 slices.
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sorn_base/fatal.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace {

using sorn_ops::infrastructure::parallel::schedule_unit_ranges;
using sorn_ops::infrastructure::parallel::schedule_unit_runs_mut;
using sorn_ops::infrastructure::parallel::unit_range_grain;
using Range = std::pair<std::uint64_t, std::uint64_t>;

// Every (start, count) call with the thread that made it.
struct Recorder {
  std::mutex lock;
  std::vector<Range> ranges;
  std::vector<std::thread::id> threads;

  void operator()(std::uint64_t start, std::uint64_t count) {
    std::lock_guard guard(lock);
    ranges.emplace_back(start, count);
    threads.push_back(std::this_thread::get_id());
  }
  std::vector<Range> sorted() {
    std::lock_guard guard(lock);
    auto r = ranges;
    std::sort(r.begin(), r.end());
    return r;
  }
};

TEST(UnitRangeGrainTest, BlockOfAbout64KiB) {
  struct Case {
    std::uint64_t bytes_per_unit, grain;
  } cases[] = {
      {0, 65536},  // a unit of 0 bytes counts as one byte
      {1, 65536}, {12, 5461}, {16384, 4}, {32768, 2},
      {32769, 1},  // more than half a block: one unit per block
      {40000, 1}, {65536, 1}, {65537, 1}, {UINT64_MAX, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(unit_range_grain(c.bytes_per_unit), c.grain) << c.bytes_per_unit;
}

TEST(ScheduleUnitRangesTest, HandsOutTheBlocks) {
  struct Case {
    std::uint64_t total, bytes_per_unit;
    std::vector<Range> blocks;
  } cases[] = {
      {0, 12, {}},
      {5461, 12, {{0, 5461}}},
      {5462, 12, {{0, 5461}, {5461, 1}}},
      {3, 40000, {{0, 1}, {1, 1}, {2, 1}}},
      {10, 16384, {{0, 4}, {4, 4}, {8, 2}}},
      {65536, 0, {{0, 65536}}},
      {65537, 0, {{0, 65536}, {65536, 1}}},
  };
  for (const Case& c : cases) {
    Recorder rec;
    schedule_unit_ranges(c.total, c.bytes_per_unit, [&](std::uint64_t s, std::uint64_t n) { rec(s, n); });
    EXPECT_EQ(rec.sorted(), c.blocks) << c.total << " units of " << c.bytes_per_unit << " bytes";
  }
}

TEST(ScheduleUnitRangesTest, SingleBlockIsOneDirectCallOnTheCaller) {
  Recorder rec;
  schedule_unit_ranges(5461, 12, [&](std::uint64_t s, std::uint64_t n) { rec(s, n); });
  ASSERT_EQ(rec.ranges, (std::vector<Range>{{0, 5461}}));
  EXPECT_EQ(rec.threads[0], std::this_thread::get_id());
}

// Every unit exactly once, in blocks aligned to the grain and no longer.
void expect_exact_cover(std::uint64_t total, std::uint64_t bytes_per_unit) {
  const std::uint64_t grain = unit_range_grain(bytes_per_unit);
  auto hits = std::make_unique<std::atomic<std::uint32_t>[]>(total);
  std::atomic<bool> misaligned{false};
  schedule_unit_ranges(total, bytes_per_unit, [&](std::uint64_t start, std::uint64_t count) {
    if (start % grain != 0 || count == 0 || count > grain || start + count > total) misaligned = true;
    for (std::uint64_t u = start; u < std::min(start + count, total); ++u) hits[u].fetch_add(1);
  });
  EXPECT_FALSE(misaligned.load()) << total << " / " << bytes_per_unit;
  std::uint64_t wrong = 0;
  for (std::uint64_t u = 0; u < total; ++u) wrong += hits[u].load() != 1;
  EXPECT_EQ(wrong, 0u) << total << " / " << bytes_per_unit;
}

TEST(ScheduleUnitRangesTest, CoversEveryUnitOnce) {
  for (std::uint64_t total : {1u, 2u, 7u, 1000u, 100003u})
    for (std::uint64_t bytes : {0u, 1u, 12u, 100u, 2400u, 65536u, 1u << 20}) expect_exact_cover(total, bytes);
}

TEST(ScheduleUnitRangesTest, CallerRunsTheFirstBlockAndWorkersTakePart) {
  Recorder rec;
  // One block per unit, 64 blocks: more than one participant whenever the
  // executor has a worker.
  schedule_unit_ranges(64, 65536, [&](std::uint64_t s, std::uint64_t n) { rec(s, n); });
  ASSERT_EQ(rec.ranges.size(), 64u);
  bool caller_ran_first = false, other_thread = false;
  for (std::size_t i = 0; i < rec.ranges.size(); ++i) {
    if (rec.ranges[i].first == 0) caller_ran_first = rec.threads[i] == std::this_thread::get_id();
    other_thread = other_thread || rec.threads[i] != std::this_thread::get_id();
  }
  EXPECT_TRUE(caller_ran_first);
  EXPECT_TRUE(other_thread);
}

// Shares: every unit exactly once in consecutive runs, the caller runs the
// first run, one share is one direct call, and shares are capped by units.
TEST(ScheduleUnitSharesTest, CoversEveryUnitOnceWithTheCallerTakingPart) {
  using sorn_ops::infrastructure::parallel::schedule_unit_shares;
  for (std::uint64_t total : {1u, 2u, 9u, 37u, 1000u, 100003u}) {
    for (std::uint64_t shares : {1u, 2u, 3u, 9u, 64u}) {
      Recorder rec;
      auto hits = std::make_unique<std::atomic<std::uint32_t>[]>(total);
      schedule_unit_shares(total, shares, [&](std::uint64_t s, std::uint64_t n) {
        rec(s, n);
        for (std::uint64_t u = s; u < std::min(s + n, total); ++u) hits[u].fetch_add(1);
      });
      std::uint64_t wrong = 0;
      for (std::uint64_t u = 0; u < total; ++u) wrong += hits[u].load() != 1;
      EXPECT_EQ(wrong, 0u) << total << " in " << shares;
      bool caller_ran_first = false;
      for (std::size_t i = 0; i < rec.ranges.size(); ++i) {
        EXPECT_GT(rec.ranges[i].second, 0u);
        if (rec.ranges[i].first == 0) caller_ran_first = rec.threads[i] == std::this_thread::get_id();
      }
      EXPECT_TRUE(caller_ran_first) << total << " in " << shares;
      if (shares == 1 || total == 1) EXPECT_EQ(rec.ranges, (std::vector<Range>{{0, total}}));
    }
  }
  Recorder none;
  schedule_unit_shares(0, 4, [&](std::uint64_t s, std::uint64_t n) { none(s, n); });
  EXPECT_TRUE(none.ranges.empty());
}

// A call made inside a running parallel loop (on a worker, or on the caller
// inside its own chunk) runs every block on its own thread, in order.
TEST(ScheduleUnitRangesTest, NestedCallsRunInlineInOrder) {
  constexpr std::uint64_t kOuter = 16;
  std::vector<Recorder> inner(kOuter);
  std::vector<std::thread::id> outer_thread(kOuter);
  tavrel::parallel::for_each_index_with(
      kOuter,
      [&](std::uint64_t i) {
        outer_thread[i] = std::this_thread::get_id();
        schedule_unit_ranges(40, 40000, [&, i](std::uint64_t s, std::uint64_t n) { inner[i](s, n); });
      },
      tavrel::parallel::LoopPolicy::Parallel);
  for (std::uint64_t i = 0; i < kOuter; ++i) {
    ASSERT_EQ(inner[i].ranges.size(), 40u) << i;
    for (std::uint64_t b = 0; b < 40; ++b) {
      EXPECT_EQ(inner[i].ranges[b], (Range{b, 1})) << i;
      EXPECT_EQ(inner[i].threads[b], outer_thread[i]) << i;
    }
  }
}

TEST(ScheduleUnitRangesTest, ManyCallersAtOnce) {
  constexpr int kCallers = 8;
  std::vector<std::thread> callers;
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([t] {
      for (int round = 0; round < 5; ++round) expect_exact_cover(1000 + 37 * t + round, 4000);
    });
  }
  for (auto& c : callers) c.join();
}

TEST(ScheduleUnitRangesTest, FailureInOneOfSeveralBlocksIsReportedOnce) {
  try {
    schedule_unit_ranges(32, 65536, [&](std::uint64_t start, std::uint64_t) {
      if (start == 5) sorn_base::fatal("unit 5 failed");
    });
    ADD_FAILURE() << "expected a fatal internal error";
  } catch (const sorn_base::FatalError& e) {
    EXPECT_EQ(e.message(), "tavrel global executor: for_each_unit_task_range_with: SpawnFailed(Panicked)");
  }
}

TEST(ScheduleUnitRangesTest, FailureInTheOnlyBlockReachesTheCallerUnchanged) {
  try {
    schedule_unit_ranges(10, 12, [](std::uint64_t, std::uint64_t) { sorn_base::fatal("only block failed"); });
    ADD_FAILURE() << "expected a fatal internal error";
  } catch (const sorn_base::FatalError& e) {
    EXPECT_EQ(e.message(), "only block failed");
  }
}

TEST(ScheduleUnitRunsMutTest, RunsOf5461Elements) {
  for (std::size_t len : {0u, 1u, 5461u, 5462u, 3u * 5461u + 7u}) {
    std::vector<float> out(len);
    std::mutex lock;
    std::vector<std::pair<std::uint64_t, std::size_t>> runs;
    const auto caller = std::this_thread::get_id();
    schedule_unit_runs_mut(std::span<float>(out), [&](std::uint64_t offset, std::span<float> run) {
      // The run is the slice's own memory at that offset; a single run is
      // one direct call on the caller.
      EXPECT_EQ(run.data(), out.data() + offset);
      if (len <= 5461) EXPECT_EQ(std::this_thread::get_id(), caller);
      for (float& x : run) x += 1.0f;
      std::lock_guard guard(lock);
      runs.emplace_back(offset, run.size());
    });
    std::sort(runs.begin(), runs.end());
    std::vector<std::pair<std::uint64_t, std::size_t>> want;
    for (std::size_t at = 0; at < len; at += 5461) want.emplace_back(at, std::min<std::size_t>(5461, len - at));
    EXPECT_EQ(runs, want) << len;
    EXPECT_EQ(std::count(out.begin(), out.end(), 1.0f), static_cast<std::ptrdiff_t>(len)) << len;
  }
}

TEST(ScheduleUnitRunsMutTest, FailuresCarryTheSliceLoopsName) {
  std::vector<float> out(4 * 5461);
  try {
    schedule_unit_runs_mut(std::span<float>(out), [](std::uint64_t offset, std::span<float>) {
      if (offset == 5461) sorn_base::fatal("run failure");
    });
    ADD_FAILURE() << "expected a fatal internal error";
  } catch (const sorn_base::FatalError& e) {
    EXPECT_EQ(e.message(), "tavrel global executor: for_each_unit_task_mut_with: SpawnFailed(Panicked)");
  }
  // A single run is a direct call: its failure reaches the caller unchanged.
  try {
    schedule_unit_runs_mut(std::span<float>(out).first(10),
                           [](std::uint64_t, std::span<float>) { sorn_base::fatal("only run failed"); });
    ADD_FAILURE() << "expected a fatal internal error";
  } catch (const sorn_base::FatalError& e) {
    EXPECT_EQ(e.message(), "only run failed");
  }
}

}  // namespace
