// The allocator's six environment options, read once per process.
//
// `init_options_from_env` runs at the first small allocation of a thread that
// has no allocator yet; it reads the variables in a fixed order and applies
// each at once (a non-zero purge cadence starts the decay thread, the
// profiler switches turn on sampling and leak detection). Changing the
// environment afterwards has no effect.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kaldurine::local {

extern std::atomic<bool> OPTIONS_INIT;

void init_options_from_env() noexcept;

// "1", "0", and "true"/"false" in any case, trimmed; anything else is none.
std::optional<bool> parse_bool_text(std::string_view text) noexcept;
// Decimal digits after at most one "+", trimmed, no overflow past 2^64 - 1.
std::optional<std::uint64_t> parse_usize_text(std::string_view text) noexcept;

// The same parsers over an environment variable: absent, 32 bytes or longer,
// or not UTF-8 gives none.
std::optional<bool> parse_env_bool(const char* name) noexcept;
std::optional<std::uint64_t> parse_env_usize(const char* name) noexcept;

}  // namespace kaldurine::local
