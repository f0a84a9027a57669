// Efficiency classes of hybrid processors: one small class per logical
// processor, 0 for the least capable kind.
//
// The hybrid core-type lists are preferred; when they do not cover exactly the
// processors the process may use, per-processor capacities decide. Either way
// the answer is nothing rather than a guess when sysfs is inconsistent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#ifdef linux
#undef linux
#endif

namespace barvik::topology::cpu::efficiency {

// Each value's rank among the distinct values (0 = smallest); nothing when the
// count differs from `expected_len` or more than 256 distinct values exist.
std::optional<std::vector<std::uint8_t>> classes_from_capacities(const std::vector<std::uint32_t>& values,
                                                                 std::size_t expected_len);

namespace sysfs {

// Per-processor capacities from the texts of cpu<p>/cpu_capacity; nothing
// unless every text is present and a positive number.
std::optional<std::vector<std::uint32_t>> capacities_from_cpu_capacity(
    const std::vector<std::optional<std::string>>& texts);

}  // namespace sysfs

namespace linux {

// One class per processor 0 .. logical - 1, from the "intel_atom" and
// "intel_core" type lists under `cpu_root`, else from cpu<p>/cpu_capacity.
std::optional<std::vector<std::uint8_t>> detect(const std::string& cpu_root, std::uint64_t logical);

}  // namespace linux
}  // namespace barvik::topology::cpu::efficiency
