// The data-parallel loops every operation uses: over indices, over runs of a
// mutable f32 slice, and over blocks of work units.
//
// Each loop runs on the global executor (created on first use): the range is
// split into at most workers + 1 balanced chunks, the caller runs the first
// and waits for the rest. A loop called from a worker, or from inside another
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
#include "tavrel/executor/global.hpp"
#include "tavrel/executor/schedule/runtime/scope.hpp"

namespace tavrel::parallel {

// Loops of at most this many indices run on the caller under `Adaptive`.
inline constexpr std::uint64_t kAdaptiveSequentialLimit = 1023;
// Elements per run of the slice loop.
inline constexpr std::uint64_t kUnitRunLength = 5461;

enum class LoopPolicy : std::uint8_t {
  Adaptive,  // up to 1023 indices run directly on the caller
  Parallel,  // always through the executor
};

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

// Cuts `slice` into runs of 5461 elements and calls
// chunk(element offset, sub-slice) once per run. A slice of one run is
// handed over whole in a single direct call.
template <class F>
void for_each_unit_task_mut_with(std::span<float> slice, const F& chunk) {
  if (slice.empty()) return;
  const std::uint64_t len = slice.size();
  const std::uint64_t runs = (len + kUnitRunLength - 1) / kUnitRunLength;
  if (runs == 1) {
    chunk(std::uint64_t{0}, slice);
    return;
  }
  auto run = [&](std::uint64_t k) {
    const std::uint64_t begin = std::min(k * kUnitRunLength, len);
    const std::uint64_t end = std::min((k + 1) * kUnitRunLength, len);
    chunk(k * kUnitRunLength, slice.subspan(begin, end - begin));
  };
  detail::run_or_fail(runs, detail::index_body(run), "tavrel global executor: for_each_unit_task_mut_with");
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
