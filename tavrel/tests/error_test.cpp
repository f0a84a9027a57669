// Renderings of the executor's error types: display and debug texts of every
// variant, nesting, and the error source of placement failures.
#include "tavrel/core/error.hpp"

#include <gtest/gtest.h>

namespace tavrel::core {
namespace {

using EK = ExecutorError::Kind;
using TK = TaskError::Kind;

// Compares error values with the exact texts they must render, display being the readable sentence
// and debug the variant name with its payload. Tables hold one row per value and a loop checks
// each row, so a new variant needs only a new row. Variants that carry a payload are built by
// their own factory functions, the others through of(kind). Nested errors are checked through the
// outer error, whose text embeds that of the inner one. The last test also follows source() from a
// placement error to its cause.
struct Rendering {
  ExecutorError error;
  std::string display;
  std::string debug;
};

TEST(ExecutorErrorTest, DisplayAndDebugOfEveryVariant) {
  // Display puts a prefix before the inner error's own display, while debug wraps the inner debug
  // text in parentheses, so a change to a task or scheduler text shows up here too. The row with
  // quotes and a newline separates the two forms: display passes the message through unchanged,
  // debug quotes and escapes it. For a failed placement, display names only worker 3 and processor
  // 7; the code 22 appears in debug alone.
  const Rendering cases[] = {
      {ExecutorError::of(EK::ShuttingDown), "Executor is shutting down", "ShuttingDown"},
      {ExecutorError::of(EK::AlreadyRunning), "Executor is already running", "AlreadyRunning"},
      {ExecutorError::of(EK::InvalidConfiguration), "Invalid executor configuration", "InvalidConfiguration"},
      {ExecutorError::invalid_local_queue_initial_capacity(0),
       "local queue initial capacity 0 cannot form a supported allocation",
       "InvalidLocalQueueInitialCapacity { requested: 0 }"},
      {ExecutorError::of(EK::ThreadPoolCreationFailed), "Failed to create thread pool", "ThreadPoolCreationFailed"},
      {ExecutorError::spawn_failed(TaskError::of(TK::Panicked)),
       "Failed to spawn task: Task panicked during execution", "SpawnFailed(Panicked)"},
      {ExecutorError::spawn_failed(TaskError::execution_failed(TaskErrorKind::Io)),
       "Failed to spawn task: Task execution failed: I/O error", "SpawnFailed(ExecutionFailed(Io))"},
      {ExecutorError::resource_exhausted("worker 3 scheduler admission queue is full"),
       "Resource exhausted: worker 3 scheduler admission queue is full",
       "ResourceExhausted(\"worker 3 scheduler admission queue is full\")"},
      {ExecutorError::performance_anomaly("a \"b\"\n"), "Performance anomaly: a \"b\"\n",
       "PerformanceAnomaly(\"a \\\"b\\\"\\n\")"},
      {ExecutorError::of(EK::NoSchedulerAvailable), "No scheduler available", "NoSchedulerAvailable"},
      {ExecutorError::scheduler_error(SchedulerError::system_failure("boom")),
       "Scheduler error: System failure: boom", "SchedulerError(SystemFailure(\"boom\"))"},
      {ExecutorError::scheduler_error(SchedulerError::of(SchedulerError::Kind::StealFailed)),
       "Scheduler error: Work stealing failed", "SchedulerError(StealFailed)"},
      {ExecutorError::worker_placement_failed(3, 7, PlacementFailure::os(22)),
       "worker 3 could not be pinned to logical processor 7",
       "WorkerPlacementFailed { worker: 3, processor: 7, cause: Os { code: 22 } }"},
  };
  for (const Rendering& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TaskErrorTest, EveryVariantRenders) {
  // ExecutionFailed is absent because it carries a TaskErrorKind and is covered by the second
  // table. Timeout and ExecutionTimeout are separate variants with different texts, so neither may
  // be folded into the other.
  const std::pair<TK, std::pair<const char*, const char*>> cases[] = {
      {TK::Cancelled, {"Task was cancelled", "Cancelled"}},
      {TK::Panicked, {"Task panicked during execution", "Panicked"}},
      {TK::Timeout, {"Task exceeded execution time limit", "Timeout"}},
      {TK::ResourceExhausted, {"Task failed due to resource exhaustion", "ResourceExhausted"}},
      {TK::InvalidOperation, {"Invalid operation", "InvalidOperation"}},
      {TK::ExecutionTimeout, {"Task execution timed out", "ExecutionTimeout"}},
      {TK::ResultNotFound, {"Task result not found", "ResultNotFound"}},
      {TK::SpawnFailed, {"Task failed to spawn", "SpawnFailed"}},
      {TK::InvalidState, {"Task is not in a valid state for the operation", "InvalidState"}},
      {TK::AlreadyCompleted, {"Task has already completed", "AlreadyCompleted"}},
  };
  for (const auto& [kind, texts] : cases) {
    EXPECT_EQ(TaskError::of(kind).display(), texts.first);
    EXPECT_EQ(TaskError::of(kind).debug(), texts.second);
  }
  // These kinds appear only as the tail of an ExecutionFailed text: Io, for example, gives "Task
  // execution failed: I/O error".
  const std::pair<TaskErrorKind, const char*> kinds[] = {
      {TaskErrorKind::Io, "I/O error"}, {TaskErrorKind::Network, "Network error"},
      {TaskErrorKind::FileSystem, "File system error"}, {TaskErrorKind::PermissionDenied, "Permission denied"},
      {TaskErrorKind::NotFound, "Resource not found"}, {TaskErrorKind::WouldBlock, "Operation would block"},
      {TaskErrorKind::Interrupted, "Operation interrupted"}, {TaskErrorKind::InvalidInput, "Invalid input"},
      {TaskErrorKind::Other, "Other error"}};
  for (const auto& [kind, text] : kinds) {
    // The std::string is needed because two C strings cannot be joined with +. Only display is
    // compared here; the debug form of a nested kind is checked for Io in the executor test.
    EXPECT_EQ(TaskError::execution_failed(kind).display(), std::string("Task execution failed: ") + text);
  }
}

TEST(SchedulerErrorTest, EveryVariantRenders) {
  using SK = SchedulerError::Kind;
  // SystemFailure carries a message and is checked in the executor test instead. InvalidState
  // shares its debug name with the task error of that name, but its display text is different, so
  // the two tables must not be merged.
  const std::pair<SK, std::pair<const char*, const char*>> cases[] = {
      {SK::QueueFull, {"Task queue is full", "QueueFull"}},
      {SK::QueueEmpty, {"Task queue is empty", "QueueEmpty"}},
      {SK::StealFailed, {"Work stealing failed", "StealFailed"}},
      {SK::InvalidState, {"Invalid scheduler state", "InvalidState"}},
      {SK::InvalidScheduler, {"Invalid scheduler reference", "InvalidScheduler"}},
  };
  for (const auto& [kind, texts] : cases) {
    EXPECT_EQ(SchedulerError::of(kind).display(), texts.first);
    EXPECT_EQ(SchedulerError::of(kind).debug(), texts.second);
  }
}

TEST(PlacementFailureTest, RenderingsAndSources) {
  EXPECT_EQ(PlacementFailure::of(PlacementFailure::Kind::Unsupported).display(),
            "thread binding is unsupported on this target");
  EXPECT_EQ(PlacementFailure::of(PlacementFailure::Kind::OutOfRange).display(),
            "the processor is outside the range this target can bind");
  EXPECT_EQ(PlacementFailure::of(PlacementFailure::Kind::OutOfRange).debug(), "OutOfRange");
  // The code is printed as a signed number, so a negative one keeps its minus sign.
  EXPECT_EQ(PlacementFailure::os(-1).display(), "the operating system refused the binding (error code -1)");
  // A placement failure is the end of the chain: even one that holds a system error code reports
  // no further source.
  EXPECT_EQ(PlacementFailure::os(-1).source(), nullptr);

  // Kept in a named object so that it is still alive when the pointer from source() is
  // dereferenced below.
  ExecutorError placement = ExecutorError::worker_placement_failed(1, 2, PlacementFailure::os(13));
  // An assertion that stops the test, because the next line dereferences the pointer.
  ASSERT_NE(placement.source(), nullptr);
  // Compared by value, so both the kind and the code 13 have to survive being wrapped in the
  // executor error.
  EXPECT_EQ(*placement.source(), PlacementFailure::os(13));
  // SpawnFailed and SchedulerError can wrap another error, yet here they are built from the kind
  // alone and report no source, just like the variants without an inner error.
  for (EK kind : {EK::ShuttingDown, EK::SpawnFailed, EK::ResourceExhausted, EK::SchedulerError}) {
    EXPECT_EQ(ExecutorError::of(kind).source(), nullptr);
  }
}

}  // namespace
}  // namespace tavrel::core
