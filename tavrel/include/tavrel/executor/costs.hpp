// What a parallel loop costs beyond its work, and how long idle workers stay
// awake: the measured constants that callers weigh work against before
// handing it to the executor, and that the workers' spin phase is built on.
//
// All figures come from `tavrel_fork_join_bench` (an empty loop with one
// index per participant, every worker plus the caller) on the 8-processor
// development VM (Xeon, KVM, 7 workers): medians of thousands of calls.
// "Hot" workers are still in their spin phase from the previous call;
// "parked" ones sleep in the kernel and must be woken, which on a VM costs a
// round trip through the hypervisor to bring an idle virtual processor back.
#pragma once

#include <cstdint>

namespace tavrel::executor {

// Fork-join of an empty loop over every worker while they spin: the caller
// publishes the chunks, the workers take and complete them, the caller sees
// the last completion. Measured 5-6 us; a loop is worth splitting only when
// each participant's share saves more than this.
inline constexpr std::uint64_t kForkJoinHotNs = 6'000;

// The same fork-join when every worker is parked: measured 179-183 us, almost
// all of it the wake-up of the sleeping processors. Work that arrives after
// the spin window pays this once, then finds the workers hot again.
inline constexpr std::uint64_t kForkJoinParkedNs = 180'000;

// How long a worker that runs out of work keeps spinning before it parks.
// Long enough that a caller issuing operation after operation (a Python loop
// of products, each with its own serial set-up between the parallel parts)
// finds the workers awake, so each call pays kForkJoinHotNs instead of
// kForkJoinParkedNs; short enough that an idle process stops costing
// processor time within a couple of milliseconds. 2 ms is about eleven parked
// wake-ups: a worker that spins a whole window in vain wastes at most that
// many wake-ups' worth of one processor, while every call that comes back
// within it saves a whole wake-up (measured with pauses of 0.1 to 5 ms between
// empty loops: up to 2 ms the loop stays at the hot cost, beyond it at the
// parked cost).
inline constexpr std::uint64_t kWorkerSpinNs = 2'000'000;

}  // namespace tavrel::executor
