// Fork-join cost of the global executor against plain std::thread
// spawn-and-join of the same work.
//
// Workloads: an empty loop with one index per participant (workers + 1),
// which measures pure fork-join overhead, back to back (workers still
// spinning) and after a pause (workers parked, so waking them is included),
// and a loop of 1 µs busy tasks spread over the same participants. Each is
// timed call by call; the median and 99th percentile are printed, with the
// executor/std::thread ratio of the medians. Then the empty loop after pauses
// of growing length, which shows where the workers' spin window ends, and the
// processor time the whole process uses while idle, over 2 s once the spin
// phase is over.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace {

using Clock = std::chrono::steady_clock;

void busy_for(std::chrono::nanoseconds span) {
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
  }
}

struct Stats {
  double median_us;
  double p99_us;
};

// Times `run` call by call; `before` runs ahead of each call, untimed.
template <class F, class B = void (*)()>
Stats measure(int reps, F&& run, B before = [] {}) {
  for (int i = 0; i < reps / 10; ++i) run();  // warm-up
  std::vector<double> samples;
  samples.reserve(reps);
  for (int i = 0; i < reps; ++i) {
    before();
    const auto start = Clock::now();
    run();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)]};
}

// The same index range on freshly spawned threads: thread k takes the k-th
// balanced share, the caller the first.
template <class F>
void spawn_and_join(std::uint64_t n, std::uint64_t participants, const F& body) {
  std::vector<std::thread> threads;
  threads.reserve(participants - 1);
  auto share = [&](std::uint64_t k) {
    const std::uint64_t start = n * k / participants, end = n * (k + 1) / participants;
    for (std::uint64_t i = start; i < end; ++i) body(i);
  };
  for (std::uint64_t k = 1; k < participants; ++k) threads.emplace_back(share, k);
  share(0);
  for (auto& t : threads) t.join();
}

void report(const char* what, Stats executor, Stats threads) {
  std::printf("%-28s executor median %8.2f us  p99 %8.2f us | std::thread median %8.2f us  p99 %8.2f us | ratio %.3f\n",
              what, executor.median_us, executor.p99_us, threads.median_us, threads.p99_us,
              executor.median_us / threads.median_us);
}

}  // namespace

int main() {
  using tavrel::parallel::for_each_index_with;
  using tavrel::parallel::LoopPolicy;
  const std::uint64_t workers = tavrel::executor::global_executor().scheduler().inner().worker_count;
  const std::uint64_t participants = workers + 1;
  std::printf("workers: %llu\n", static_cast<unsigned long long>(workers));

  auto empty = [](std::uint64_t) {};
  report("empty fork-join",
         measure(20000, [&] { for_each_index_with(participants, empty, LoopPolicy::Parallel); }),
         measure(2000, [&] { spawn_and_join(participants, participants, empty); }));

  // The same empty loop after a pause long enough for every worker to finish
  // its spin phase and park: the cost then includes waking them.
  auto let_workers_park = [] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); };
  report("empty fork-join, parked",
         measure(400, [&] { for_each_index_with(participants, empty, LoopPolicy::Parallel); }, let_workers_park),
         measure(400, [&] { spawn_and_join(participants, participants, empty); }, let_workers_park));

  constexpr std::uint64_t kTasks = 1000;
  auto one_us = [](std::uint64_t) { busy_for(std::chrono::microseconds(1)); };
  report("1000 x 1 us tasks",
         measure(2000, [&] { for_each_index_with(kTasks, one_us, LoopPolicy::Parallel); }),
         measure(1000, [&] { spawn_and_join(kTasks, participants, one_us); }));

  for (int pause_us : {50, 200, 500, 1000, 1500, 1900, 2500, 4000, 10000}) {
    const auto pause = [pause_us] { std::this_thread::sleep_for(std::chrono::microseconds(pause_us)); };
    const Stats after = measure(
        pause_us >= 2500 ? 200 : 400, [&] { for_each_index_with(participants, empty, LoopPolicy::Parallel); },
        pause);
    std::printf("empty fork-join after %6d us pause: median %8.2f us  p99 %8.2f us\n", pause_us, after.median_us,
                after.p99_us);
  }

  // Idle cost: one last loop, then wait out the spin phase, then measure.
  for_each_index_with(participants, empty, LoopPolicy::Parallel);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto cpu_seconds = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  const double cpu_before = cpu_seconds();
  const auto wall_before = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  std::printf("idle process over %.2f s after the spin phase: %.3f ms of processor time (%.3f %% of one processor)\n",
              wall, cpu * 1e3, 100.0 * cpu / wall);
  return 0;
}
