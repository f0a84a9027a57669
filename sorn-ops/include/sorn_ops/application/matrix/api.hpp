// The float32 matrix-multiplication front and the batched driver.
//
// `matmul_with_tile_policy` accepts an output of any layout: a C-contiguous C
// goes straight to route_matmul, an F-contiguous C is the transposed problem
// C^T = B^T * A^T (whose C^T is C-contiguous), and any other C is computed
// into a zero-filled row-major temporary that is copied into C afterwards.
//
// `batched_matmul` multiplies C[b] = A[b or 0] * B[b or 0] for every batch,
// broadcasting an operand whose batch extent is 1. When the output's batch
// windows cannot overlap, the cost model (parallel_plan.hpp) chooses between
// running the batches one after the other (each product with its own
// threads) and splitting the batches over threads; the first error stops
// the batches that have not started and is returned. Stacks of dense
// row-major matrices skip the per-batch views and run the dense kernel
// directly (the same bits).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "sorn/application/view/immutable.hpp"
#include "sorn/application/view/mutable_core.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::matrix {

// C := A * B; the previous contents of C are not read.
sorn::Result<void> matmul_with_tile_policy(const sorn::ArrayView<float, 2>& a, const sorn::ArrayView<float, 2>& b,
                                           const sorn::ArrayViewMut<float, 2>& c);

sorn::Result<void> batched_matmul(const sorn::ArrayView<float, 3>& a, const sorn::ArrayView<float, 3>& b,
                                  const sorn::ArrayViewMut<float, 3>& c);

// body(b) for every b < batches: in order on the caller with threads <= 1,
// otherwise as `threads` balanced ranges of batches, one task each.
template <class Body>
void run_batch_ranges(std::uint64_t batches, std::size_t threads, const Body& body) {
  if (threads <= 1) {
    for (std::uint64_t b = 0; b < batches; ++b) body(b);
    return;
  }
  ParallelRunTimer timer(threads);
  tavrel::parallel::for_each_index_with(
      threads,
      [&](std::uint64_t t) {
        timer.task_started();
        const std::uint64_t q = batches / threads, r = batches % threads;
        const std::uint64_t first = t * q + std::min<std::uint64_t>(t, r);
        const std::uint64_t last = first + q + (t < r ? 1 : 0);
        for (std::uint64_t b = first; b < last; ++b) body(b);
      },
      tavrel::parallel::LoopPolicy::Parallel);
}

// The first-error loop of the batch route: body(b) for b < batches through
// run_batch_ranges. A batch that finds the stop flag set does nothing; the
// first error to take the slot's lock is kept (on one thread: the lowest
// failing batch's), later ones are dropped, and every error sets the flag.
template <class Body>
sorn::Result<void> run_batches_until_first_error(std::uint64_t batches, std::size_t threads, const Body& body) {
  std::atomic<bool> stop{false};
  std::mutex slot_lock;
  std::optional<sorn::SornError> first_error;
  run_batch_ranges(batches, threads, [&](std::uint64_t batch) {
    // Relaxed: the flag only saves work; a batch may start just after another failed.
    if (stop.load(std::memory_order_relaxed)) return;
    sorn::Result<void> done = body(batch);
    if (done) return;
    const std::lock_guard<std::mutex> guard(slot_lock);
    if (!first_error) first_error.emplace(std::move(done).error());
    stop.store(true, std::memory_order_relaxed);
  });
  const std::lock_guard<std::mutex> guard(slot_lock);
  if (first_error) return sorn::domain::error::fail(std::move(*first_error));
  return {};
}

}  // namespace sorn_ops::application::matrix
