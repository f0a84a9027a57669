// Tests of the Chase-Lev deque: stamp initialisation, push/pop/steal orders,
// growth and shrinking, leftovers at destruction, and races between the owner
// and thieves that must deliver every item exactly once.
#include "tavrel/scheduler/deque/chase_lev.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_jobs.hpp"

namespace tavrel::scheduler::deque {
namespace {

// Drives the deque through the owner and thief handles that create returns: first from one thread,
// to pin down order, capacity and cleanup, then with threads competing for the same items. The
// race tests either move all threads round by round through atomic counters or let thieves run
// freely until a flag says the owner is done. Item values double as indexes into per-item
// counters, so a lost or repeated item can be named. A shared deadline bounds the waits, turning a
// lost item into a failure instead of a hang.
struct Item {
  std::int64_t value = 0;
  std::atomic<int>* drops = nullptr;
  void discard() {
    // The counter is optional: only the destruction test passes one, and discarding any other item
    // has no effect.
    if (drops) drops->fetch_add(1);
  }
};

using Deque = ChaseLevDeque<Item>;
using tavrel::testing::SharedDeadline;

TEST(ChaseLevTest, StampsExpectTheFirstPositionOfEachSlot) {
  auto [owner, thief] = Deque::create(16, 35);
  for (std::uint64_t slot = 0; slot < 16; ++slot) {
    // Position p lives in slot p % 16, so the start position 35 falls in slot 3. Slots 3 to 15
    // first serve positions 35 to 47; slots 0 to 2 come up only after the wrap and expect 48 to
    // 50.
    std::int64_t expected = slot < 3 ? 48 + static_cast<std::int64_t>(slot) : 35 + static_cast<std::int64_t>(slot) - 3;
    EXPECT_EQ(owner.stamp_at(slot), expected) << "slot " << slot;
  }
}

TEST(ChaseLevTest, PopIsLifoAndStealIsFifo) {
  struct Case {
    bool use_steal;
    std::vector<std::int64_t> expected;
  } cases[] = {{false, {3, 2, 1}}, {true, {1, 2, 3}}};
  for (const Case& c : cases) {
    auto [owner, thief] = Deque::create(16);
    for (std::int64_t v : {1, 2, 3}) owner.push(Item{v});
    std::vector<std::int64_t> out;
    while (auto item = c.use_steal ? thief.steal() : owner.pop()) out.push_back(item->value);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(ChaseLevTest, PopOnEmptyLeavesTheDequeEmpty) {
  auto [owner, thief] = Deque::create(16);
  EXPECT_FALSE(owner.pop());
  // The length is checked after a failed pop because a Chase-Lev pop lowers the bottom before it
  // knows whether an item is there; without restoring it, the length would be off for the next
  // push.
  EXPECT_EQ(owner.len(), 0);
  owner.push(Item{9});
  EXPECT_EQ(owner.pop()->value, 9);
  EXPECT_FALSE(owner.pop());
  EXPECT_FALSE(thief.steal());
  EXPECT_EQ(owner.len(), 0);
}

TEST(ChaseLevTest, GrowsWhenFullAndKeepsOrder) {
  // A ring of 16 takes 15 items and the 16th push doubles it. Starting from 1, the first push
  // already leads to 16, and 100 pushes pass through 32 and 64 to reach 128.
  struct Case {
    std::uint64_t initial;
    std::uint64_t pushes;
    std::uint64_t capacity_after;
  } cases[] = {{16, 15, 16}, {16, 16, 32}, {1, 1, 16}, {8, 8, 16}, {16, 100, 128}};
  for (const Case& c : cases) {
    auto [owner, thief] = Deque::create(c.initial);
    for (std::uint64_t i = 0; i < c.pushes; ++i) owner.push(Item{static_cast<std::int64_t>(i)});
    EXPECT_EQ(owner.capacity(), c.capacity_after) << "initial " << c.initial << " pushes " << c.pushes;
    EXPECT_EQ(owner.retired_count() > 0, c.capacity_after != c.initial);
    // Oldest from the top, newest from the bottom.
    EXPECT_EQ(thief.steal()->value, 0);
    // Item 0 is already stolen, so the pops count from pushes - 1 down to 1 and leave 0 here. With
    // a single push nothing is left to pop and the count starts at 0.
    std::int64_t expected = static_cast<std::int64_t>(c.pushes) - 1;
    while (auto item = owner.pop()) EXPECT_EQ(item->value, expected--);
    EXPECT_EQ(expected, 0);
  }
}

TEST(ChaseLevTest, ShrinkOnlyWhenItemsFitWithMargin) {
  struct Case {
    std::uint64_t items;
    std::uint64_t capacity_after;
  } cases[] = {{15, 64}, {14, 16}, {0, 16}};
  for (const Case& c : cases) {
    auto [owner, thief] = Deque::create(16);
    // 40 items take the ring from 16 through 32 to 64, which leaves two retired rings behind.
    for (int i = 0; i < 40; ++i) owner.push(Item{i});
    ASSERT_EQ(owner.capacity(), 64u);
    while (static_cast<std::uint64_t>(owner.len()) > c.items) thief.steal();
    owner.shrink_to(16);
    EXPECT_EQ(owner.capacity(), c.capacity_after) << c.items << " items";
    // 14 items fit a ring of 16 with the margin and 15 do not. A shrink that happens also empties
    // the retired list; a refused one leaves both old rings there.
    EXPECT_EQ(owner.retired_count(), c.capacity_after == 16 ? 0u : 2u);
    // The steals removed the oldest items, so the newest remain: with 14 left, the pops return 39
    // down to 26.
    std::int64_t expected = 39;
    std::uint64_t left = 0;
    while (auto item = owner.pop()) {
      EXPECT_EQ(item->value, expected--);
      ++left;
    }
    EXPECT_EQ(left, c.items);
  }
}

TEST(ChaseLevTest, DestructionDiscardsLeftoversOnce) {
  std::atomic<int> drops{0};
  {
    auto [owner, thief] = Deque::create(4);
    // The ring has to grow on the way to 20 items, so this also checks that moving items to a
    // larger ring does not discard them.
    for (int i = 0; i < 20; ++i) owner.push(Item{i, &drops});
    owner.pop();
    thief.steal();
  }
  // The popped and the stolen item now belong to the caller, so only the other 18 are discarded by
  // the deque.
  EXPECT_EQ(drops.load(), 18);
}

TEST(ChaseLevTest, CapacityPreconditionsAreFatal) {
  // 12 fails the power-of-two check. 2^56 passes it and therefore reaches the later check on the
  // allocation size.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {12, "assertion failed: capacity.is_power_of_two()"},
      {std::uint64_t{1} << 56, "invariant: deque capacity has a valid allocation layout"}};
  for (const auto& [capacity, message] : cases) {
    try {
      Deque::create(capacity);
      ADD_FAILURE() << message;
    } catch (const sorn_base::FatalError& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
}

// The owner pops while a thief steals the only item: exactly one gets it.
TEST(ChaseLevTest, OneItemRaceDeliversExactlyOnce) {
  constexpr int kRounds = 3000;
  auto [owner, thief] = Deque::create(16);
  std::atomic<int> round{-1};
  std::atomic<int> stolen{0};
  std::atomic<int> thief_done{-1};
  SharedDeadline deadline;
  // The thread gets its own copy of the thief handle, and mutable lets it call steal on that copy.
  std::thread t([&, thief = thief]() mutable {
    for (int r = 0; r < kRounds; ++r) {
      if (!deadline.wait([&] { return round.load(std::memory_order_acquire) >= r; })) return;
      if (thief.steal()) stolen.fetch_add(1);
      thief_done.store(r, std::memory_order_release);
    }
  });
  int popped = 0;
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    owner.push(Item{rounds});
    // Published after the push, so a thief that sees this round number also sees the item; its
    // steal then overlaps the pop below.
    round.store(rounds, std::memory_order_release);
    if (owner.pop()) ++popped;
    // The next push must wait until the thief has finished its attempt, or a late steal could take
    // an item of the following round.
    if (!deadline.wait([&] { return thief_done.load(std::memory_order_acquire) >= rounds; })) break;
  }
  t.join();
  ASSERT_FALSE(deadline.expired()) << "timed out in round " << rounds;
  EXPECT_EQ(popped + stolen.load(), kRounds);
  EXPECT_EQ(owner.len(), 0);
}

class ChaseLevOneItemRaceTest : public ::testing::TestWithParam<int> {};

// Each round the owner pushes one item and pops it while several thieves try
// to steal it at the same moment: exactly one of them gets it, every round.
TEST_P(ChaseLevOneItemRaceTest, SeveralThievesDeliverExactlyOnce) {
  const int thieves = GetParam();
  constexpr int kRounds = 2000;
  auto [owner, thief] = Deque::create(16);
  std::atomic<int> round{-1};
  std::atomic<int> finished{0};  // thieves done with the current round
  // One counter per item, so a loss in one round cannot be hidden by a duplicate in another, as it
  // could in a plain total.
  std::vector<std::atomic<int>> taken(kRounds);
  SharedDeadline deadline;
  std::vector<std::thread> threads;
  for (int i = 0; i < thieves; ++i) {
    threads.emplace_back([&, thief = thief]() mutable {
      for (int r = 0; r < kRounds; ++r) {
        if (!deadline.wait([&] { return round.load(std::memory_order_acquire) >= r; })) return;
        if (auto item = thief.steal()) taken[item->value].fetch_add(1);
        // Counted whether or not the steal got the item, since the owner waits for attempts, not
        // for successes.
        finished.fetch_add(1, std::memory_order_acq_rel);
      }
    });
  }
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    owner.push(Item{rounds});
    round.store(rounds, std::memory_order_release);
    if (auto item = owner.pop()) taken[item->value].fetch_add(1);
    // The finished count is never reset, so the target grows: with 3 thieves it is 3 after round 0
    // and 6 after round 1.
    const int all_thieves = (rounds + 1) * thieves;
    if (!deadline.wait([&] { return finished.load(std::memory_order_acquire) >= all_thieves; })) break;
  }
  for (auto& t : threads) t.join();
  ASSERT_FALSE(deadline.expired()) << "timed out in round " << rounds;
  for (int r = 0; r < kRounds; ++r) ASSERT_EQ(taken[r].load(), 1) << "round " << r;
  EXPECT_EQ(owner.len(), 0);
}

INSTANTIATE_TEST_SUITE_P(Thieves, ChaseLevOneItemRaceTest, ::testing::Values(2, 3));

class ChaseLevStressTest : public ::testing::TestWithParam<int> {};

// The owner pushes (growing the ring) and pops while thieves steal; every
// item comes out exactly once.
TEST_P(ChaseLevStressTest, EveryItemExactlyOnce) {
  const int thieves = GetParam();
  constexpr std::int64_t kItems = 20000;
  auto [owner, thief] = Deque::create(16);
  std::vector<std::atomic<int>> seen(kItems);
  std::atomic<bool> producing{true};
  SharedDeadline deadline;
  std::vector<std::thread> threads;
  for (int i = 0; i < thieves; ++i) {
    threads.emplace_back([&, thief = thief]() mutable {
      while (!deadline.expired()) {
        if (auto item = thief.steal()) {
          seen[item->value].fetch_add(1);
        } else if (!producing.load(std::memory_order_acquire)) {
          return;
        }
      }
    });
  }
  for (std::int64_t v = 0; v < kItems; ++v) {
    owner.push(Item{v});
    // Popping after every third push lets the owner compete at the bottom while the ring still
    // grows by up to two items per three pushes.
    if (v % 3 == 0) {
      if (auto item = owner.pop()) seen[item->value].fetch_add(1);
    }
    // Asks for a smaller ring while thieves may be in the middle of a steal; the request takes
    // effect only when the remaining items fit.
    if (v % 1000 == 0) owner.shrink_to(16);
  }
  while (auto item = owner.pop()) seen[item->value].fetch_add(1);
  // Cleared only after the owner has drained the deque, so a thief that finds it empty and then
  // reads false can leave without abandoning an item.
  producing.store(false, std::memory_order_release);
  for (auto& t : threads) t.join();
  ASSERT_FALSE(deadline.expired()) << "a thief did not finish in time";
  for (std::int64_t v = 0; v < kItems; ++v) ASSERT_EQ(seen[v].load(), 1) << "item " << v;
}

INSTANTIATE_TEST_SUITE_P(Thieves, ChaseLevStressTest, ::testing::Values(1, 2, 4));

}  // namespace
}  // namespace tavrel::scheduler::deque
