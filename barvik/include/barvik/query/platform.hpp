// Where the calling thread runs: one getcpu system call per query.
//
// An answer outside the model's ranges (processor >= 32768, node >= 1024) is
// treated like a failed call, so callers never index a table with it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "barvik/law/identity.hpp"

namespace barvik::query::platform {

using law::identity::NumaNodeId;

// (processor, node) of the calling thread; nothing when the call fails or
// answers out of range.
std::optional<std::pair<std::uint32_t, NumaNodeId>> query_cpu_locality_os();

// The answer `query_cpu_locality_os` gives for a getcpu result code and the
// processor and node it wrote.
std::optional<std::pair<std::uint32_t, NumaNodeId>> locality_from_getcpu(long rc, unsigned processor,
                                                                         unsigned node);

}  // namespace barvik::query::platform
