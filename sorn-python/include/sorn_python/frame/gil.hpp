// The interpreter lock as seen by an entry point.
//
// `GIL_COUNT` records how deeply the current thread holds the lock through
// this module: every entry adds one for its duration, and while a computation
// runs with the lock released the count is saved and set to 0. Code that must
// not touch Python objects can therefore tell whether the lock is held through
// us. `allow_threads` is the only way the module releases the lock; the
// closure it runs must neither create, read nor release a Python object, and
// the lock is taken back on every way out, a fatal internal error included.
#pragma once

#include <Python.h>

#include <cstdint>
#include <utility>

namespace sorn_python::frame {

inline thread_local std::int64_t GIL_COUNT = 0;

// Frame prologue/epilogue: one level of lock depth for the call's duration.
class GilDepth {
 public:
  GilDepth() noexcept { ++GIL_COUNT; }
  ~GilDepth() { --GIL_COUNT; }
  GilDepth(const GilDepth&) = delete;
  GilDepth& operator=(const GilDepth&) = delete;
};

// Releases the interpreter lock for its lifetime.
class SuspendGIL {
 public:
  SuspendGIL() noexcept : saved_count_(std::exchange(GIL_COUNT, 0)), state_(PyEval_SaveThread()) {}
  ~SuspendGIL() {
    GIL_COUNT = saved_count_;
    PyEval_RestoreThread(state_);
  }
  SuspendGIL(const SuspendGIL&) = delete;
  SuspendGIL& operator=(const SuspendGIL&) = delete;

 private:
  std::int64_t saved_count_;
  PyThreadState* state_;
};

// Runs `work` with the lock released and returns its result once the lock is
// back. Exceptions from `work` propagate after the lock has been re-taken.
template <class Work>
decltype(auto) allow_threads(Work&& work) {
  SuspendGIL released;
  return std::forward<Work>(work)();
}

}  // namespace sorn_python::frame
