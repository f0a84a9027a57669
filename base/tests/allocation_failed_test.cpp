// The allocation-failure report: one line on standard error, then abort,
// with nothing allocated on the way.
#include <gtest/gtest.h>

#include <string>

#include <sorn_base/allocation_failed.hpp>

namespace {

TEST(AllocationFailedDeathTest, WritesOneLineAndAborts) {
  for (std::size_t size : {std::size_t{0}, std::size_t{4096}, ~std::size_t{0}}) {
    EXPECT_DEATH(sorn_base::allocation_failed(size),
                 "^memory allocation of " + std::to_string(size) + " bytes failed\n$");
  }
}

}  // namespace
