// The Linux processor-list format ("0-3,8,10-11") and small number readers
// shared by every sysfs detector.
//
// Parsing never fails: malformed items are skipped, so a half-readable file
// still yields the processors it names correctly. Every processor id returned
// is below 32768, and a list never holds more than 32768 ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace barvik::topology::cpu::cpulist {

inline constexpr std::uint32_t kMaxProcessorId = 32767;
inline constexpr std::size_t kMaxProcessors = 32768;

// Ids in the order written, ranges expanded upwards, neither sorted nor
// de-duplicated.
std::vector<std::uint32_t> parse_cpu_list(std::string_view text);

// Decimal digits with an optional leading '+', nothing else, fitting 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
// The same, fitting 32 bits.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

// `text` without leading and trailing white space.
std::string_view trim(std::string_view text);

}  // namespace barvik::topology::cpu::cpulist
