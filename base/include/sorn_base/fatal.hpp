// Fatal internal errors: the one unwinding failure of the project.
//
// Fallible operations return their errors as values. A fatal internal error is
// different: it reports a broken invariant (an expectation on a result that a
// caller's own checks guaranteed, a capacity overflow, a call that must
// succeed). It writes exactly one report to standard error at the point of
// failure and then unwinds as `FatalError`, which the Python entry frame and
// the executor's job runners catch at their top. Every library raises it
// through `fatal` so that the report is never forgotten.
#pragma once

#include <cstdio>
#include <exception>
#include <string>
#include <utility>

namespace sorn_base {

class FatalError : public std::exception {
 public:
  explicit FatalError(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }

 private:
  std::string message_;
};

// Writes the report and unwinds. The report is a single write so that
// reports of concurrent failures on several threads do not interleave.
[[noreturn]] inline void fatal(std::string message) {
  std::string report = "sorn: fatal internal error: " + message + "\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
  throw FatalError(std::move(message));
}

// For expectations on results: "<expectation>: <debug rendering of error>".
[[noreturn]] inline void fatal_expect(const std::string& expectation, const std::string& error_debug) {
  fatal(expectation + ": " + error_debug);
}

}  // namespace sorn_base
