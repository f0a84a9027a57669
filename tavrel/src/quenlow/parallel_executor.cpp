// Storage of the process-wide parallel-executor hook.
#include "tavrel/quenlow/parallel_executor.hpp"

namespace quenlow {

constinit std::atomic<RunIndexedEntry> PARALLEL_EXECUTOR{nullptr};

}  // namespace quenlow
