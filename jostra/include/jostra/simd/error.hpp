// SimdError: the one-byte answer of a SIMD kernel or extent check.
//
// Kernels never unwind and never report through exceptions: they check the
// extents they are given, answer a code when something does not fit, and have
// written nothing in that case. 255 means success; the caller treats every
// other code as "redo this operation with portable code".
#pragma once

#include <cstdint>

namespace jostra::simd {

enum class SimdError : std::uint8_t {
  // Two operand lengths differ, an extent does not fit its slice, a stride is
  // smaller than the row length, or an extent product overflows.
  LengthMismatch = 0,
  // The output slice is shorter than the input length.
  OutputTooShort = 3,
  // The kernel or check ran to completion.
  Success = 255,
};

constexpr std::uint8_t code_of(SimdError e) noexcept { return static_cast<std::uint8_t>(e); }

}  // namespace jostra::simd
