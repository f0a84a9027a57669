// Sampling profiler and leak detector of the allocator.
//
// In profiling mode allocations are sampled at random with a mean distance of
// `SAMPLE_INTERVAL` allocated bytes; in leak-detector mode every allocation
// is recorded. A record holds the requested size and an interned call stack
// and lives until the block is freed. The fast paths test one summary flag
// and call in here only when it is set. Nothing in the system reads the
// records; C++ code (and the tests) can, through the inspection calls below.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "kaldurine/core/types/page.hpp"

namespace kaldurine::prof {

using Hook = void (*)(void* address, std::uint64_t size);

extern std::atomic<bool> PROFILING_OR_HOOKS_ACTIVE;

void enable_profiling(std::uint64_t interval);
void enable_leak_detector();
// Not set by anything in the system; for embedders and tests.
void set_hooks(Hook alloc_hook, Hook free_hook);

// The allocation fast path's decision, for a non-null block of `bytes`
// requested bytes, once the summary flag was seen set.
void after_alloc(void* block, std::uint64_t bytes) noexcept;
void on_alloc_cold(void* block, std::uint64_t bytes) noexcept;
// The free side: `descriptor` null or `page_index` 0 for a huge block.
void record_free_profile(void* block, const core::types::Page* descriptor, std::uint32_t page_index) noexcept;
void on_free_cold(void* block, std::uint64_t usable_size) noexcept;

// Inspection.
struct SampleView {
  std::uint64_t size;
  std::uint32_t stack_id;
};
std::optional<SampleView> sample_of(const void* address);
std::uint64_t live_sample_count();
// Frames and reference count of an interned stack; nothing when not live.
std::optional<std::pair<std::vector<std::uint64_t>, std::uint64_t>> interned_stack(std::uint32_t stack_id);
std::uint64_t sample_interval();
bool profiling_active();
bool leak_detector_active();

// Hash of a frame list as the interner computes it.
std::uint64_t hash_frames(const std::uint64_t* frames, std::uint32_t count) noexcept;

// Fork: the profiler's locks are reset in the child.
void reset_locks_after_fork() noexcept;

}  // namespace kaldurine::prof
