// Building an executor: the configuration, `ExecutorBuilder` and
// `HybridExecutor`, which validates the configuration, sizes the queues,
// creates every worker's queues and shared state, starts one named thread per
// worker and waits until each has started (and, with pinning, bound itself).
//
// A failed construction shuts down whatever it started, so no worker thread
// outlives it. Dropping an executor shuts its scheduler down and joins its
// workers; the process-wide executor is never dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "tavrel/core/error.hpp"
#include "tavrel/executor/schedule/runtime/placement.hpp"
#include "tavrel/executor/schedule/runtime/scheduler.hpp"

namespace tavrel::executor {

using core::ExecutorError;
using schedule::runtime::ThreadScheduler;

inline constexpr std::uint64_t kTotalInjectionCapacity = 8192;
inline constexpr std::uint64_t kLocalQueueCapacity = 128;
inline constexpr std::size_t kWorkerStackBytes = 2 * 1024 * 1024;

struct ExecutorConfig {
  std::string thread_name_prefix = "tavrel-worker";
  // Worker threads. 0 starts none: every loop then runs on its caller, which
  // is what a process allowed a single processor needs.
  std::uint64_t worker_count = 1;
  std::uint64_t second_count = 4;  // kept for completeness; nothing reads it
  bool pin = false;
  std::uint64_t total_injection_capacity = kTotalInjectionCapacity;  // split over the workers' rings
  std::uint64_t local_queue_capacity = kLocalQueueCapacity;          // capacity of each worker's plane 1
};

struct ExecutorMetrics {
  std::chrono::steady_clock::time_point start;
  std::uint64_t worker_count = 0;
  std::uint64_t construction_ns = 0;
};

class HybridExecutor {
 public:
  // Validates, then (with pinning) detects the placement and builds.
  static std::expected<std::unique_ptr<HybridExecutor>, ExecutorError> create(const ExecutorConfig& config);
  // Builds with a given placement (absent: no pinning).
  static std::expected<std::unique_ptr<HybridExecutor>, ExecutorError> create_placed(
      const ExecutorConfig& config, std::optional<schedule::runtime::Pinning> pinning);

  HybridExecutor(const HybridExecutor&) = delete;
  HybridExecutor& operator=(const HybridExecutor&) = delete;
  ~HybridExecutor();

  const ThreadScheduler& scheduler() const { return scheduler_; }
  const ExecutorConfig& configuration() const { return config_; }
  const ExecutorMetrics& metrics() const { return *metrics_; }

 private:
  HybridExecutor(ExecutorConfig config, ThreadScheduler scheduler, std::shared_ptr<ExecutorMetrics> metrics)
      : config_(std::move(config)), scheduler_(std::move(scheduler)), metrics_(std::move(metrics)) {}

  ExecutorConfig config_;
  ThreadScheduler scheduler_;
  std::shared_ptr<ExecutorMetrics> metrics_;
  std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
};

struct ExecutorBuilder {
  std::uint64_t worker_count = 1;  // 0 builds one worker
  std::uint64_t second_count = 4;
  bool pin = false;

  std::expected<std::unique_ptr<HybridExecutor>, ExecutorError> build() const;
};

// Per-worker ring capacity for `workers` workers sharing `total` slots: the
// largest power of two not above total / workers; `InvalidConfiguration`
// below 2.
std::expected<std::uint64_t, ExecutorError> ring_capacity_for(std::uint64_t total, std::uint64_t workers);
// Plane-1 capacity: the next power of two of `requested`, at least 16.
std::expected<std::uint64_t, ExecutorError> local_capacity_for(std::uint64_t requested);
// "prefix-index", cut to the 15 bytes a Linux thread name holds.
std::string worker_thread_name(const std::string& prefix, std::uint64_t index);

}  // namespace tavrel::executor
