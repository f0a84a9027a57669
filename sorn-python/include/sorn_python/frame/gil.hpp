// The interpreter lock as seen by an entry point.
//
// `GIL_COUNT` records how deeply the current thread holds the lock through
// this module: every entry adds one for its duration, and while a computation
// runs with the lock released the count is saved and set to 0. Code that must
// not touch Python objects can therefore tell whether the lock is held through
// us. `allow_threads` is the only way the module releases the lock; the
// closure it runs must neither create, read nor release a Python object, and
// the lock is taken back on every way out, a fatal internal error included.
//
// Re-taking the lock can end the thread: when the interpreter is finalizing,
// CPython ends a (daemon) thread that asks for the lock with pthread_exit,
// which unwinds the thread's stack as `abi::__forced_unwind`. That unwind
// must pass through every frame of ours: nothing may swallow it, and it may
// not start inside a destructor or a `noexcept` function (either terminates
// the process). So the lock is re-taken in ordinary control flow, never by a
// destructor, and the thread then records that it lost the lock for good:
// the destructors the unwind runs afterwards leave Python objects alone, since
// touching them without the lock would race with the finalizing interpreter
// (the process is exiting; what they held is left to it).
#pragma once

#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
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

// Set once the thread has been ended while re-taking the lock; from then on
// it never holds the lock again.
inline thread_local bool LOCK_LOST_AT_EXIT = false;

// Whether Python objects may be released on this thread: false only while a
// thread ended by the finalizing interpreter unwinds. Destructors of values
// that own Python references ask this first.
inline bool may_release_python_objects() noexcept { return !LOCK_LOST_AT_EXIT; }

// Whether the exception being handled is the forced unwind of a thread being
// ended (`abi::__forced_unwind`). Call only inside `catch (...)`. The forced
// unwind is no C++ exception and has no exception object, which is what
// tells it apart: std::current_exception() is empty for it (as for any
// exception not thrown by C++, and no other such exception reaches our
// frames). A handler for it by type would bind a reference to an object that
// does not exist.
inline bool handling_forced_unwind() noexcept { return !std::current_exception(); }

// Takes the lock back after `PyEval_SaveThread`, then restores the depth. A
// forced unwind out of PyEval_RestoreThread leaves the depth at 0 (the lock
// is not held) and marks the thread before passing the unwind on.
inline void retake_lock(PyThreadState* state, std::int64_t saved_count) {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // Nothing but the forced unwind leaves PyEval_RestoreThread.
    LOCK_LOST_AT_EXIT = true;
    throw;
  }
  GIL_COUNT = saved_count;
}

// Runs `work` with the lock released and returns its result once the lock is
// back. Exceptions from `work` propagate after the lock has been re-taken:
// they are held while the lock is taken back in ordinary control flow, so
// that a forced unwind out of the re-take never starts during another
// unwind. A forced unwind out of `work` itself passes straight on; the lock
// is not held then, and re-taking it could only end the thread again.
template <class Work>
auto allow_threads(Work&& work) -> std::invoke_result_t<Work&> {
  using Value = std::invoke_result_t<Work&>;
  static_assert(!std::is_reference_v<Value>, "a computation returns its result by value");
  const std::int64_t saved_count = std::exchange(GIL_COUNT, 0);
  PyThreadState* state = PyEval_SaveThread();
  std::exception_ptr failure;
  std::optional<std::conditional_t<std::is_void_v<Value>, bool, Value>> value;
  try {
    if constexpr (std::is_void_v<Value>) {
      work();
      value.emplace(true);
    } else {
      value.emplace(work());
    }
  } catch (...) {
    if (handling_forced_unwind()) {
      LOCK_LOST_AT_EXIT = true;
      throw;
    }
    failure = std::current_exception();
  }
  retake_lock(state, saved_count);
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Value>) return std::move(*value);
}

// Computations over fewer elements than this keep the lock: handing it over
// and taking it back (PyEval_SaveThread and PyEval_RestoreThread, two mutex
// round trips and a condition signal) costs about 100-150 ns uncontended on
// the development VM, a third of a whole 1 x 1 call, while 4096 elements of
// elementwise arithmetic or of a sum take a few hundred nanoseconds: too
// short for another thread to do anything useful with the lock.
inline constexpr std::uint64_t kReleaseLockFromElements = 4096;

// `allow_threads(work)` when `release`, else `work()` with the lock held.
template <class Work>
auto allow_threads_if(bool release, Work&& work) -> std::invoke_result_t<Work&> {
  if (release) return allow_threads(std::forward<Work>(work));
  return work();
}

}  // namespace sorn_python::frame
