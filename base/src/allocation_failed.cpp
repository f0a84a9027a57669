// The allocation-failure report (see allocation_failed.hpp).
#include "sorn_base/allocation_failed.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace sorn_base {

void allocation_failed(std::size_t size) noexcept {
  // Formatted into a fixed buffer and written in one call: nothing here may
  // allocate, the allocator is what just failed.
  char report[96];
  int len = std::snprintf(report, sizeof report, "memory allocation of %zu bytes failed\n", size);
  if (len > 0) {
    ssize_t ignored = ::write(2, report, static_cast<std::size_t>(len) < sizeof report ? len : sizeof report - 1);
    (void)ignored;
  }
  std::abort();
}

}  // namespace sorn_base
