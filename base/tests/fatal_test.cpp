// The fatal internal error: one report on standard error at the point of
// failure, then an unwinding FatalError carrying exactly the message.
#include <gtest/gtest.h>

#include <string>

#include <sorn_base/fatal.hpp>

namespace {

// The raise member is a plain function pointer, so the lambdas in the table must not capture
// anything.
struct Case {
  const char* label;
  void (*raise)();
  const char* message;
};

const Case kCases[] = {
    {"plain", [] { sorn_base::fatal("Capacity overflow"); }, "Capacity overflow"},
    {"expectation", [] { sorn_base::fatal_expect("invariant: last index is valid", "Overflow { reason: \"x\" }"); },
     "invariant: last index is valid: Overflow { reason: \"x\" }"},
    {"empty", [] { sorn_base::fatal(""); }, ""},
};

// Comparing the whole captured text, not searching in it, is what proves a single report: a second
// one would make the text longer.
TEST(FatalTest, ReportsOnceThenUnwindsWithTheMessage) {
  for (const auto& c : kCases) {
    ::testing::internal::CaptureStderr();
    std::string caught;
    bool raised = false;
    try {
      c.raise();
    } catch (const sorn_base::FatalError& e) {
      raised = true;
      caught = e.message();
      EXPECT_STREQ(e.what(), c.message) << c.label;
    }
    // The capture ends before the ASSERT, which returns on failure and would otherwise leave
    // standard error redirected for later tests.
    const std::string report = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(raised) << c.label;
    EXPECT_EQ(caught, c.message) << c.label;
    EXPECT_EQ(report, std::string("sorn: fatal internal error: ") + c.message + "\n") << c.label;
  }
}

// Catching by the base class shows that a handler unaware of FatalError still gets the message
// through what().
TEST(FatalTest, IsAStandardException) {
  try {
    sorn_base::fatal("x");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "x");
    return;
  }
  FAIL() << "fatal did not unwind as a std::exception";
}

}  // namespace
