// Grouping of logical processors into physical cores from the SMT sibling
// lists.
//
// The sibling relation must be consistent (each processor in its own list,
// every sibling listing it back, all below the processor count); otherwise
// there is no core table at all, since a partial one would mislead placement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "barvik/topology/types/cpu.hpp"

#ifdef linux
#undef linux
#endif

namespace barvik::topology::cpu::core::linux {

// One `CoreId` per processor 0 .. logical - 1, cores numbered in ascending
// order of their smallest processor; nothing when a sibling list is missing
// or inconsistent.
std::optional<std::vector<types::cpu::CoreId>> detect(const std::string& cpu_root, std::uint64_t logical);

}  // namespace barvik::topology::cpu::core::linux
