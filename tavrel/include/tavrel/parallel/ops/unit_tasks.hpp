// The data-parallel loops every operation uses: over indices and over blocks
// of work units. They know nothing of element types: loops over the elements
// of an array (runs of a slice) are built above, on the named index loop.
//
// Each loop runs on the global executor (created on first use): the range is
// split into at most workers + 1 balanced chunks, the caller runs the first
// and waits for the rest. With no workers (a process allowed one processor)
// every loop runs on its caller. What a loop costs beyond its work is in
// tavrel/executor/costs.hpp. A loop called from a worker, or from inside another
// loop's chunk, runs all its indices on the calling thread. Callables are
// called concurrently with disjoint ranges and must be safe for that. A
// failure inside any chunk is reported once, after every chunk has finished,
// as the fatal internal error "tavrel global executor: <loop>: <debug>"
// (SpawnFailed(Panicked) for a failing chunk).
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "sorn_base/fatal.hpp"
#include "tavrel/executor/costs.hpp"
#include "tavrel/executor/global.hpp"
#include "tavrel/executor/schedule/runtime/scope.hpp"

namespace tavrel::parallel {

// Loops of at most this many indices run on the caller under `Adaptive`.
inline constexpr std::uint64_t kAdaptiveSequentialLimit = 1023;

enum class LoopPolicy : std::uint8_t {
  Adaptive,  // up to 1023 indices run directly on the caller
  Parallel,  // always through the executor
};

// Worker threads of the global executor (created on first use): the usable
// processors minus one, 0 with a single usable processor. A loop runs on at
// most worker_count() + 1 threads, its caller included.
inline std::uint64_t worker_count() { return executor::global_executor().scheduler().inner().worker_count; }

namespace detail {

template <class Record>
executor::schedule::runtime::IndexBody index_body(const Record& record) {
  return {[](const void* context, std::uint64_t start, std::uint64_t end) {
            const Record& r = *static_cast<const Record*>(context);
            for (std::uint64_t i = start; i < end; ++i) r(i);
          },
          &record};
}

inline void run_or_fail(std::uint64_t n, const executor::schedule::runtime::IndexBody& body, const char* what) {
  auto ran = executor::schedule::runtime::for_each_indexed(executor::global_executor().scheduler(), n, body);
  if (!ran) sorn_base::fatal_expect(what, ran.error().debug());
}

}  // namespace detail

// Calls f(i) for every i in [0, n).
template <class F>
void for_each_index_with(std::uint64_t n, const F& f, LoopPolicy policy = LoopPolicy::Adaptive) {
  if (n == 0) return;
  if (policy == LoopPolicy::Adaptive && n <= kAdaptiveSequentialLimit) {
    for (std::uint64_t i = 0; i < n; ++i) f(i);
    return;
  }
  detail::run_or_fail(n, detail::index_body(f), "tavrel global executor: for_each_index_with");
}

// Calls f(i) for every i in [0, n) through the executor, however small n is,
// as the loop named `loop_name`: a failure is the fatal internal error
// "<loop_name>: <debug>". For the loops that the layers above build on the
// index loop and that report failures under their own name.
template <class F>
void for_each_index_as(const char* loop_name, std::uint64_t n, const F& f) {
  if (n == 0) return;
  detail::run_or_fail(n, detail::index_body(f), loop_name);
}

// Groups `total` units into blocks of `grain` (>= 1) and calls
// unit(first unit, unit count) once per block: block b covers
// [b * grain, min(total, (b + 1) * grain)). Every block goes through the
// executor; callers that want a single block run directly call `unit`
// themselves.
template <class F>
void for_each_unit_task_range_with(std::uint64_t total, std::uint64_t grain, const F& unit) {
  if (total == 0) return;
  if (grain == 0) sorn_base::fatal("invariant: unit-range grain is at least 1");
  const std::uint64_t blocks = total / grain + (total % grain != 0 ? 1 : 0);
  auto block = [&](std::uint64_t b) { unit(b * grain, std::min(total - b * grain, grain)); };
  detail::run_or_fail(blocks, detail::index_body(block), "tavrel global executor: for_each_unit_task_range_with");
}

}  // namespace tavrel::parallel
