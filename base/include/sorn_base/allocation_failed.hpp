// The allocation-failure report: what every library does when a block of
// memory it cannot do without is refused (the allocator's own refill, the
// executor's rings and deque stamps on the C heap, a processor set).
//
// It is not a fatal internal error: nothing is broken, the memory is simply
// gone, and unwinding would need memory too. So it writes one report to
// standard error without allocating and aborts. It lives here, below every
// library, so that a caller of the C heap need not link the allocator for it.
#pragma once

#include <cstddef>

namespace sorn_base {

// Writes "memory allocation of <size> bytes failed" and aborts.
[[noreturn]] void allocation_failed(std::size_t size) noexcept;

}  // namespace sorn_base
