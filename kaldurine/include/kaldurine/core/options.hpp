// The allocator's option values, process-wide.
//
// They hold their defaults until the environment is read once (see
// `kaldurine::local::init_options_from_env`). Every reader loads them with
// relaxed order: an option is a hint read on slow paths, and a thread that
// sees the default a moment longer behaves correctly with it.
#pragma once

#include <atomic>
#include <cstdint>

namespace kaldurine::core::options {

inline constexpr std::uint64_t kMaxRetainedSegmentsLimit = 1024;

extern std::atomic<std::uint64_t> MAX_RETAINED_SEGMENTS;  // default 1024
extern std::atomic<bool> ENABLE_HUGEPAGE_HINT;            // default on
extern std::atomic<std::uint64_t> PURGE_CADENCE_MS;       // 0 = no decay thread

}  // namespace kaldurine::core::options
