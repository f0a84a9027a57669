// The bridge from the operations layer to the executor: running a callable
// over independent work units in blocks of about 64 KiB of memory traffic,
// and over runs of a mutable f32 slice.
//
// The size of the work alone decides whether the executor is touched: work
// that fits one block runs directly on the calling thread. Otherwise the
// blocks are spread over the global executor's workers with the caller
// running the first share; a call from a worker or from inside a running
// parallel region runs every block inline, in order. Either way the call
// returns only after every unit has run exactly once, so callables may live
// on the caller's stack.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>
#include <type_traits>

#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::infrastructure::parallel {

// Bytes of work one block of units is sized to.
inline constexpr std::uint64_t kBlockBytes = 65536;
// Elements per run of a mutable f32 slice: about kBlockBytes of traffic at
// 12 bytes an element (two reads and one write).
inline constexpr std::uint64_t kUnitRunLength = 5461;

// A borrowed callable of (first unit, unit count). It is called concurrently
// from several threads with disjoint ranges, so the callable must be safe for
// that; it must outlive the call it is passed to.
class UnitRangeFn {
 public:
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, UnitRangeFn> &&
             std::invocable<const F&, std::uint64_t, std::uint64_t>)
  UnitRangeFn(const F& f) noexcept  // NOLINT: implicit, so that lambdas pass straight in
      : call_([](const void* context, std::uint64_t start, std::uint64_t count) {
          (*static_cast<const F*>(context))(start, count);
        }),
        context_(&f) {}

  void operator()(std::uint64_t start, std::uint64_t count) const { call_(context_, start, count); }

 private:
  void (*call_)(const void*, std::uint64_t, std::uint64_t);
  const void* context_;
};

// The number of threads a data-parallel map may use: the global executor's
// workers plus the caller. Creates the executor on first use, so callers ask
// only once the work is large enough to want more than one thread.
std::uint64_t parallel_capacity();

// Runs claimed per thread by schedule_unit_shares when no thread is late:
// enough that a late thread's work spreads over the others, few enough that
// a run stays large (a 4096 x 4096 map on nine threads: runs of 5 MiB).
inline constexpr std::uint64_t kClaimsPerShare = 4;

// Calls unit(first, count) for consecutive runs of the `total` units, every
// unit exactly once, on `shares` threads (the executor's, the caller taking
// part; `shares` <= workers + 1 gives each its own thread), each thread
// claiming runs of about total / (shares * kClaimsPerShare) units until none
// is left. One share, or a call from a worker or a running parallel region,
// runs everything on the calling thread (one call for one share). Failures
// as for schedule_unit_ranges.
void schedule_unit_shares(std::uint64_t total, std::uint64_t shares, UnitRangeFn unit);

// Units per block: 65536 / bytes_per_unit, where a unit of 0 bytes counts as
// one byte and a unit of more than 65536 bytes gets a block of its own.
// Always at least 1.
std::uint64_t unit_range_grain(std::uint64_t bytes_per_unit) noexcept;

// Calls unit(b * grain, min(total - b * grain, grain)) once for every block b
// of the `total` units. A single block is one direct call (0, total) on the
// calling thread. An executor failure, including a fatal internal error
// inside a block when there are several, is the fatal internal error
// "tavrel global executor: for_each_unit_task_range_with: <debug>".
void schedule_unit_ranges(std::uint64_t total, std::uint64_t bytes_per_unit, UnitRangeFn unit);

// Cuts `out` into `shares` contiguous pieces and calls chunk(offset of the
// piece's first element, piece) once per piece, through schedule_unit_shares.
// Piece boundaries fall on multiples of 16 elements (64 bytes), so no two
// threads write one cache line.
template <class F>
  requires std::invocable<const F&, std::uint64_t, std::span<float>>
void schedule_shares_mut(std::span<float> out, std::uint64_t shares, const F& chunk) {
  constexpr std::uint64_t kLine = 16;
  const std::uint64_t lines = (out.size() + kLine - 1) / kLine;
  auto piece = [&](std::uint64_t first, std::uint64_t count) {
    const std::uint64_t begin = std::min<std::uint64_t>(first * kLine, out.size());
    const std::uint64_t end = std::min<std::uint64_t>((first + count) * kLine, out.size());
    if (end > begin) chunk(begin, out.subspan(begin, end - begin));
  };
  schedule_unit_shares(lines, std::min(shares, std::max<std::uint64_t>(lines, 1)), piece);
}

// Cuts `out` into runs of kUnitRunLength elements and calls chunk(offset of
// the run's first element, run) once per run, on the executor with the caller
// taking part: run k is elements [k * 5461, min((k + 1) * 5461, len)). A
// slice of a single run is handed over whole in one direct call. A failure
// in one of several runs is the fatal internal error "tavrel global
// executor: for_each_unit_task_mut_with: <debug>".
template <class F>
  requires std::invocable<const F&, std::uint64_t, std::span<float>>
void schedule_unit_runs_mut(std::span<float> out, const F& chunk) {
  if (out.empty()) return;
  const std::uint64_t len = out.size();
  const std::uint64_t runs = (len + kUnitRunLength - 1) / kUnitRunLength;
  if (runs == 1) {
    chunk(std::uint64_t{0}, out);
    return;
  }
  auto run = [&](std::uint64_t k) {
    const std::uint64_t begin = k * kUnitRunLength;
    const std::uint64_t end = std::min(begin + kUnitRunLength, len);
    chunk(begin, out.subspan(begin, end - begin));
  };
  tavrel::parallel::for_each_index_as("tavrel global executor: for_each_unit_task_mut_with", runs, run);
}

}  // namespace sorn_ops::infrastructure::parallel
