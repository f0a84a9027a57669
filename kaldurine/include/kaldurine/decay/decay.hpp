// The "kaldurine-decay" thread: returns retained memory to the system.
//
// It exists only with a non-zero `KALDURINE_PURGE_CADENCE_MS`. It sleeps an
// adaptive interval derived from the cadence and then runs `decay_step`: one
// pass that settles abandoned segments whose blocks are all gone, unmaps
// every retained empty segment and every pooled huge mapping. It never
// touches a thread's own allocator.
#pragma once

#include <cstdint>

namespace kaldurine::decay {

// Starts the thread when the cadence is non-zero and none runs; with the
// cadence 0 it wakes a sleeping thread so that it can notice and end.
void init_decay_engine() noexcept;

// One purge pass over every pool.
void decay_step() noexcept;

// The next wait after a step: interval `t`, cadence `c`, progress in bytes.
std::uint64_t next_decay_interval(std::uint64_t t, std::uint64_t c, std::uint64_t progress) noexcept;

// Test hook: called by the thread with each wait in milliseconds before it
// starts the wait. Not set by anything in the system.
using WaitHook = void (*)(std::uint64_t milliseconds);
void set_wait_hook(WaitHook hook) noexcept;

// Decay threads started so far, and the highest generation that ended.
std::uint64_t started_generations() noexcept;
std::uint64_t final_exit_generation() noexcept;
bool decay_thread_running() noexcept;

}  // namespace kaldurine::decay
