// SimdError, the one-byte answer of a SIMD kernel or extent check, for
// baseline code: the enum itself (kernel_types.hpp) and its numeric code.
// Kernel units include kernel_types.hpp only, never this header.
#pragma once

#ifdef JOSTRA_KERNEL_UNIT
#error "baseline-only header in a kernel unit: include jostra/simd/kernel_types.hpp"
#endif

#include <cstdint>

#include "jostra/simd/kernel_types.hpp"

namespace jostra::simd {

constexpr std::uint8_t code_of(SimdError e) noexcept { return static_cast<std::uint8_t>(e); }

}  // namespace jostra::simd
