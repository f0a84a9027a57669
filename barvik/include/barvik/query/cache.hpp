// The calling thread's NUMA node, asked once per thread.
//
// The allocator picks its per-node pools by it on every slow path, so it must
// cost no more than a thread-local read after the first call. The first answer
// is kept for the thread's life even after the scheduler moves the thread: it
// is a placement hint, not a fact.
#pragma once

#include <optional>

#include "barvik/law/identity.hpp"
#include "barvik/query/platform.hpp"

namespace barvik::query::cache {

// The calling thread's node; 0 when the first query answered nothing.
law::identity::NumaNodeId cached_node();

// Asks the node again and keeps the new answer for the calling thread (the
// allocator does so when its own node's pools keep coming up empty).
law::identity::NumaNodeId refresh_cached_node();

// The node `cached_node` keeps for a query's answer.
law::identity::NumaNodeId node_or_default(
    const std::optional<std::pair<std::uint32_t, law::identity::NumaNodeId>>& locality);

}  // namespace barvik::query::cache
