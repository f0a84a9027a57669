// Display and debug renderings of the executor's error types.
#include "tavrel/core/error.hpp"

#include <array>

#include "sorn_base/quoted.hpp"

namespace tavrel::core {
namespace {

// The enumerator's numeric value is the array index, with no range check, so each table below must
// list its strings in the declaration order of its enum and cover each value. A table with fewer
// strings than N still compiles, and its missing entries are null pointers, which must not be
// turned into a std::string.
template <class Enum, std::size_t N>
const char* name_of(Enum value, const std::array<const char*, N>& names) {
  return names[static_cast<std::size_t>(value)];
}

// Names and texts are parallel tables: index 3 gives "PermissionDenied" for debug and "Permission
// denied" for display, so a new kind goes into the same position in both.
constexpr std::array<const char*, 9> kKindNames = {
    "Io", "Network", "FileSystem", "PermissionDenied", "NotFound", "WouldBlock", "Interrupted", "InvalidInput", "Other"};
constexpr std::array<const char*, 9> kKindTexts = {
    "I/O error", "Network error", "File system error", "Permission denied", "Resource not found",
    "Operation would block", "Operation interrupted", "Invalid input", "Other error"};

constexpr std::array<const char*, 11> kTaskNames = {
    "Cancelled", "Panicked", "Timeout", "ResourceExhausted", "InvalidOperation", "ExecutionFailed",
    "ExecutionTimeout", "ResultNotFound", "SpawnFailed", "InvalidState", "AlreadyCompleted"};
// "Task execution failed: " ends in a colon and a space because TaskError::display appends the
// text of the inner kind to it.
constexpr std::array<const char*, 11> kTaskTexts = {
    "Task was cancelled", "Task panicked during execution", "Task exceeded execution time limit",
    "Task failed due to resource exhaustion", "Invalid operation", "Task execution failed: ",
    "Task execution timed out", "Task result not found", "Task failed to spawn",
    "Task is not in a valid state for the operation", "Task has already completed"};

constexpr std::array<const char*, 6> kSchedulerNames = {
    "QueueFull", "QueueEmpty", "StealFailed", "InvalidState", "SystemFailure", "InvalidScheduler"};
// "System failure: " is likewise a prefix, completed with the error's own text by
// SchedulerError::display.
constexpr std::array<const char*, 6> kSchedulerTexts = {
    "Task queue is full", "Task queue is empty", "Work stealing failed", "Invalid scheduler state",
    "System failure: ", "Invalid scheduler reference"};

// Placement failures have no table of texts, since their display sentences are written out in a
// switch and one of them carries a number.
constexpr std::array<const char*, 3> kPlacementNames = {"Unsupported", "OutOfRange", "Os"};

constexpr std::array<const char*, 11> kExecutorNames = {
    "ShuttingDown", "AlreadyRunning", "InvalidConfiguration", "InvalidLocalQueueInitialCapacity",
    "ThreadPoolCreationFailed", "SpawnFailed", "ResourceExhausted", "PerformanceAnomaly",
    "NoSchedulerAvailable", "SchedulerError", "WorkerPlacementFailed"};

}  // namespace

std::string display(TaskErrorKind kind) { return name_of(kind, kKindTexts); }
std::string debug(TaskErrorKind kind) { return name_of(kind, kKindNames); }

// `execution_kind` is read only for ExecutionFailed and ignored for the other kinds.
// ExecutionFailed with Io gives "Task execution failed: I/O error", and debug gives
// "ExecutionFailed(Io)".
std::string TaskError::display() const {
  std::string text = name_of(kind, kTaskTexts);
  // The `core::` qualifier is required: inside the member function, a plain `display` would find
  // the member, which takes no argument, and not the namespace function.
  if (kind == Kind::ExecutionFailed) text += core::display(execution_kind);
  return text;
}

std::string TaskError::debug() const {
  std::string text = name_of(kind, kTaskNames);
  if (kind == Kind::ExecutionFailed) text += "(" + core::debug(execution_kind) + ")";
  return text;
}

std::string SchedulerError::display() const {
  std::string out = name_of(kind, kSchedulerTexts);
  if (kind == Kind::SystemFailure) out += text;
  return out;
}

std::string SchedulerError::debug() const {
  std::string out = name_of(kind, kSchedulerNames);
  // Debug passes the text through debug_quoted, whereas display appends it as it is.
  if (kind == Kind::SystemFailure) out += "(" + sorn_base::debug_quoted(text) + ")";
  return out;
}

std::string PlacementFailure::display() const {
  switch (kind) {
    case Kind::Unsupported: return "thread binding is unsupported on this target";
    case Kind::OutOfRange: return "the processor is outside the range this target can bind";
    case Kind::Os: return "the operating system refused the binding (error code " + std::to_string(code) + ")";
  }
  // Reached only when `kind` holds a value without a case above; the result is then an empty
  // string.
  return {};
}

std::string PlacementFailure::debug() const {
  // Os is handled before the table lookup because it carries a code: code 22 gives "Os { code: 22
  // }".
  if (kind == Kind::Os) return "Os { code: " + std::to_string(code) + " }";
  return name_of(kind, kPlacementNames);
}

// The other factories start from this one and then fill in just the fields their kind uses. The
// rest keep their defaults, which is harmless because display and debug pick the fields to read by
// `kind`.
ExecutorError ExecutorError::of(Kind kind) {
  ExecutorError e;
  e.kind = kind;
  return e;
}
ExecutorError ExecutorError::invalid_local_queue_initial_capacity(std::uint64_t requested) {
  ExecutorError e = of(Kind::InvalidLocalQueueInitialCapacity);
  e.requested = requested;
  return e;
}
ExecutorError ExecutorError::spawn_failed(TaskError task) {
  ExecutorError e = of(Kind::SpawnFailed);
  e.task = task;
  return e;
}
ExecutorError ExecutorError::resource_exhausted(std::string text) {
  ExecutorError e = of(Kind::ResourceExhausted);
  // The parameter is taken by value and moved on, so a caller passing a temporary pays for no copy
  // of the string.
  e.text = std::move(text);
  return e;
}
ExecutorError ExecutorError::performance_anomaly(std::string text) {
  ExecutorError e = of(Kind::PerformanceAnomaly);
  e.text = std::move(text);
  return e;
}
ExecutorError ExecutorError::scheduler_error(core::SchedulerError error) {
  ExecutorError e = of(Kind::SchedulerError);
  e.scheduler = std::move(error);
  return e;
}
ExecutorError ExecutorError::worker_placement_failed(std::uint64_t worker, std::uint32_t processor,
                                                     PlacementFailure cause) {
  ExecutorError e = of(Kind::WorkerPlacementFailed);
  e.worker = worker;
  e.processor = processor;
  e.cause = cause;
  return e;
}

std::string ExecutorError::display() const {
  switch (kind) {
    case Kind::ShuttingDown: return "Executor is shutting down";
    case Kind::AlreadyRunning: return "Executor is already running";
    case Kind::InvalidConfiguration: return "Invalid executor configuration";
    case Kind::InvalidLocalQueueInitialCapacity:
      return "local queue initial capacity " + std::to_string(requested) + " cannot form a supported allocation";
    case Kind::ThreadPoolCreationFailed: return "Failed to create thread pool";
    // Nested errors render through their own display, so prefixes chain: "Failed to spawn task:
    // Task execution failed: I/O error".
    case Kind::SpawnFailed: return "Failed to spawn task: " + task.display();
    case Kind::ResourceExhausted: return "Resource exhausted: " + text;
    case Kind::PerformanceAnomaly: return "Performance anomaly: " + text;
    case Kind::NoSchedulerAvailable: return "No scheduler available";
    case Kind::SchedulerError: return "Scheduler error: " + scheduler.display();
    // The cause is left out of this text; a caller who needs the reason for the refusal finds it
    // in debug or in `cause`.
    case Kind::WorkerPlacementFailed:
      return "worker " + std::to_string(worker) + " could not be pinned to logical processor " +
             std::to_string(processor);
  }
  return {};
}

std::string ExecutorError::debug() const {
  // The name is looked up before the switch, so kinds without extra fields need just their table
  // entry and fall to the default case.
  std::string name = name_of(kind, kExecutorNames);
  switch (kind) {
    case Kind::InvalidLocalQueueInitialCapacity: return name + " { requested: " + std::to_string(requested) + " }";
    case Kind::SpawnFailed: return name + "(" + task.debug() + ")";
    case Kind::ResourceExhausted:
    case Kind::PerformanceAnomaly: return name + "(" + sorn_base::debug_quoted(text) + ")";
    case Kind::SchedulerError: return name + "(" + scheduler.debug() + ")";
    // Worker 2, processor 5 and an Os cause with code 22 give "WorkerPlacementFailed { worker: 2,
    // processor: 5, cause: Os { code: 22 } }".
    case Kind::WorkerPlacementFailed:
      return name + " { worker: " + std::to_string(worker) + ", processor: " + std::to_string(processor) +
             ", cause: " + cause.debug() + " }";
    default: return name;
  }
}

}  // namespace tavrel::core
