// The executor's error vocabulary: `ExecutorError` for every executor
// operation, with the nested `TaskError`, `TaskErrorKind`, `SchedulerError`
// and `PlacementFailure`.
//
// Each type renders two ways: `display()` is the sentence shown to people,
// `debug()` the structural form (Name, Name(field), Name { field: value })
// that fatal internal errors carry after their expectation text, for example
// "tavrel global executor: for_each_index_with: SpawnFailed(Panicked)".
#pragma once

#include <cstdint>
#include <string>

namespace tavrel::core {

enum class TaskErrorKind : std::uint8_t {
  Io, Network, FileSystem, PermissionDenied, NotFound, WouldBlock, Interrupted, InvalidInput, Other,
};
std::string display(TaskErrorKind kind);
std::string debug(TaskErrorKind kind);

struct TaskError {
  enum class Kind : std::uint8_t {
    Cancelled, Panicked, Timeout, ResourceExhausted, InvalidOperation, ExecutionFailed,
    ExecutionTimeout, ResultNotFound, SpawnFailed, InvalidState, AlreadyCompleted,
  };
  Kind kind = Kind::Cancelled;
  TaskErrorKind execution_kind = TaskErrorKind::Other;  // ExecutionFailed only

  static TaskError of(Kind kind) { return TaskError{kind, TaskErrorKind::Other}; }
  static TaskError execution_failed(TaskErrorKind why) { return TaskError{Kind::ExecutionFailed, why}; }
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const TaskError&, const TaskError&) = default;
};

struct SchedulerError {
  enum class Kind : std::uint8_t { QueueFull, QueueEmpty, StealFailed, InvalidState, SystemFailure, InvalidScheduler };
  Kind kind = Kind::QueueFull;
  std::string text;  // SystemFailure only

  static SchedulerError of(Kind kind) { return SchedulerError{kind, {}}; }
  static SchedulerError system_failure(std::string text) { return SchedulerError{Kind::SystemFailure, std::move(text)}; }
  std::string display() const;
  std::string debug() const;
  friend bool operator==(const SchedulerError&, const SchedulerError&) = default;
};

// Why a worker thread could not be bound to its processor. An error with no
// source.
struct PlacementFailure {
  enum class Kind : std::uint8_t { Unsupported, OutOfRange, Os };
  Kind kind = Kind::Unsupported;
  std::int32_t code = 0;  // Os only: the operating-system error number

  static PlacementFailure of(Kind kind) { return PlacementFailure{kind, 0}; }
  static PlacementFailure os(std::int32_t code) { return PlacementFailure{Kind::Os, code}; }
  std::string display() const;
  std::string debug() const;
  const void* source() const { return nullptr; }
  friend bool operator==(const PlacementFailure&, const PlacementFailure&) = default;
};

struct ExecutorError {
  enum class Kind : std::uint8_t {
    ShuttingDown, AlreadyRunning, InvalidConfiguration, InvalidLocalQueueInitialCapacity,
    ThreadPoolCreationFailed, SpawnFailed, ResourceExhausted, PerformanceAnomaly,
    NoSchedulerAvailable, SchedulerError, WorkerPlacementFailed,
  };
  Kind kind = Kind::ShuttingDown;
  std::uint64_t requested = 0;     // InvalidLocalQueueInitialCapacity
  std::uint64_t worker = 0;        // WorkerPlacementFailed
  std::uint32_t processor = 0;     // WorkerPlacementFailed
  PlacementFailure cause;          // WorkerPlacementFailed
  TaskError task;                  // SpawnFailed
  core::SchedulerError scheduler;  // SchedulerError
  std::string text;                // ResourceExhausted, PerformanceAnomaly

  static ExecutorError of(Kind kind);
  static ExecutorError invalid_local_queue_initial_capacity(std::uint64_t requested);
  static ExecutorError spawn_failed(TaskError task);
  static ExecutorError resource_exhausted(std::string text);
  static ExecutorError performance_anomaly(std::string text);
  static ExecutorError scheduler_error(core::SchedulerError error);
  static ExecutorError worker_placement_failed(std::uint64_t worker, std::uint32_t processor, PlacementFailure cause);

  std::string display() const;
  std::string debug() const;
  // The underlying failure: the placement failure of WorkerPlacementFailed,
  // nothing for every other variant.
  const PlacementFailure* source() const { return kind == Kind::WorkerPlacementFailed ? &cause : nullptr; }
  friend bool operator==(const ExecutorError&, const ExecutorError&) = default;
};

}  // namespace tavrel::core
