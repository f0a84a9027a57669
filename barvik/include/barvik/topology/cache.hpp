// Cache detection: the data and unified caches that sysfs describes under
// "cpu<N>/cache/index<M>", each distinct cache once.
//
// A cache shared by several processors appears in every sharer's directory;
// only the first copy (same level, size, line size and sharing list) is kept,
// so readers can take per-level minima without weighting by sharers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "barvik/topology/types/cpu.hpp"

#ifdef linux
#undef linux
#endif

namespace barvik::topology::cpu::cache::linux {

// Data and unified caches under `cpu_root`; nothing when the directory cannot
// be listed or no cache qualifies. At most 512 entries.
std::optional<std::vector<types::cpu::CacheLevel>> detect(const std::string& cpu_root);

}  // namespace barvik::topology::cpu::cache::linux
