// What a parallel loop costs beyond its work, and how long idle workers stay
// awake: the measured constants that callers weigh work against before
// handing it to the executor, and that the workers' spin phase is built on.
//
// All figures come from `tavrel_fork_join_bench` (an empty loop with one
// index per participant, 7 workers plus the caller) on the 8-processor
// development VM (Xeon, KVM), medians of hundreds to thousands of calls,
// taken while other processes kept the machine at a load of 17-26 (the
// machine is shared); on a quiet machine they can only be lower. "Hot"
// workers are still in their spin phase from the previous call; "parked" ones
// sleep in the kernel and must be woken, which on a VM costs a round trip
// through the hypervisor to bring an idle virtual processor back.
#pragma once

#include <cstdint>

namespace tavrel::executor {

// Fork-join of an empty loop over every worker while they spin: the caller
// publishes the chunks, the workers take and complete them, the caller sees
// the last completion. Measured 4.8-5.4 us (p99 10-11 us) at load 17-20; a
// loop is worth splitting only when each participant's share saves more
// than this.
inline constexpr std::uint64_t kForkJoinHotNs = 6'000;

// The same fork-join when every worker is parked. Most of it was not the
// wake-up itself but where the kernel put the woken workers: the first one
// usually landed on the submitter's own processor and spun there, so the
// submitter got back to its remaining wake-ups and its own chunk only after
// that worker's pure-spin phase. Since a worker woken there gives the
// processor back (worker.cpp), measured 17-32 us (p99 93-152 us) at load
// 40-44, against 86-90 us for the previous executor in the same minutes
// (110-120 us at load 17-20 before that). On a quiet machine the wake-up
// costs more, because the parked workers' processors are idle and must be
// brought back first: tavrel_fork_join_bench at load 1-3 measured 83 us
// parked (p99 159 us) and 69-105 us after pauses of 1-10 ms. 90 us, the
// quiet figure, since an isolated call on a quiet machine is the case this
// price decides. Work that arrives after the spin window pays this once,
// then finds the workers hot again.
inline constexpr std::uint64_t kForkJoinParkedNs = 90'000;

// How long a worker that runs out of work keeps spinning before it parks.
// Long enough that a caller issuing operation after operation (a Python loop
// of products, each with its own serial set-up and result allocation between
// the parallel parts, typically tens to hundreds of microseconds) finds the
// workers awake, so each call pays kForkJoinHotNs instead of
// kForkJoinParkedNs; short enough that an idle process stops costing
// processor time within a few milliseconds of its last call. The rule: about
// fifteen parked fork-joins (ten at the slower 180 us), rounded to 2 ms. A
// worker that spins a whole window in vain wastes at most that many
// wake-ups' worth of one processor, while every call that comes back within
// it saves a whole wake-up; the previous fixed budget of 8192 pauses (about
// 100 us at the 12 ns per pause measured here) was shorter than one wake-up,
// so any pause above 100 us already cost one (measured at load 17-20: 25-370
// us per empty loop after pauses of 0.05-1.9 ms, against 25-100 us now). The
// bench prints the empty loop after pauses of 50 us to 10 ms, and the
// processor time of the idle process over 2 s after the window: 0.002-0.004 %
// of one processor.
inline constexpr std::uint64_t kWorkerSpinNs = 2'000'000;

}  // namespace tavrel::executor
