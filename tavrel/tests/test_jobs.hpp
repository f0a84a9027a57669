// Test helpers: jobs that count how often they were run and discarded, and
// bounded waiting.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "tavrel/core/job.hpp"

namespace tavrel::testing {

struct JobCounters {
  std::atomic<int> executed{0};
  std::atomic<int> dropped{0};
  std::atomic<std::uint64_t> id_sum{0};
};

struct CountingPayload {
  JobCounters* counters;
  std::uint64_t id;
};

inline core::ScheduledJob counting_job(JobCounters& counters, std::uint64_t id = 0) {
  return core::ScheduledJob::make(
      CountingPayload{&counters, id},
      [](core::ScheduledJob& job) {
        auto& p = job.payload_as<CountingPayload>();
        p.counters->executed.fetch_add(1);
        p.counters->id_sum.fetch_add(p.id);
        return true;
      },
      [](core::ScheduledJob& job) { job.payload_as<CountingPayload>().counters->dropped.fetch_add(1); });
}

inline std::uint64_t job_id(core::ScheduledJob& job) { return job.payload_as<CountingPayload>().id; }

// Polls `done` until it holds or the deadline passes; the result says which.
template <class Pred>
bool wait_until(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// One deadline for all the threads of a test. The first wait that runs out
// of time gives up for every thread: each later `wait` returns false at once
// and `expired` turns true, so every loop ends, the threads can be joined and
// the test fails (`ASSERT_FALSE(deadline.expired())`) instead of hanging.
class SharedDeadline {
 public:
  explicit SharedDeadline(std::chrono::seconds limit = std::chrono::seconds(60))
      : at_(std::chrono::steady_clock::now() + limit) {}

  // True once the deadline has passed on any thread.
  bool expired() {
    if (given_up_.load(std::memory_order_relaxed)) return true;
    if (std::chrono::steady_clock::now() <= at_) return false;
    given_up_.store(true, std::memory_order_relaxed);
    return true;
  }

  // Polls `done` until it holds (true) or the deadline has passed (false).
  template <class Pred>
  bool wait(Pred done) {
    while (!done()) {
      if (expired()) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  std::chrono::steady_clock::time_point at_;
  std::atomic<bool> given_up_{false};
};

}  // namespace tavrel::testing
