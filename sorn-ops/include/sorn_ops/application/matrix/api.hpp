// The float32 matrix-multiplication front and the batched driver.
//
// `matmul_with_tile_policy` accepts an output of any layout: a C-contiguous C
// goes straight to route_matmul, an F-contiguous C is the transposed problem
// C^T = B^T * A^T (whose C^T is C-contiguous), and any other C is computed
// into a zero-filled row-major temporary that is copied into C afterwards.
//
// `batched_matmul` multiplies C[b] = A[b or 0] * B[b or 0] for every batch,
// broadcasting an operand whose batch extent is 1. Batches run one after the
// other, or through the executor's Adaptive indexed loop when the output's
// batch windows cannot overlap (in parallel from 1024 batches); the first
// error stops the batches that have not started and is returned. Stacks of
// dense row-major matrices whose products each take the serial dense kernel
// skip the per-batch views and run that kernel directly (the same bits).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "sorn/application/view/immutable.hpp"
#include "sorn/application/view/mutable_core.hpp"
#include "sorn/domain/error/error.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::matrix {

// C := A * B; the previous contents of C are not read.
sorn::Result<void> matmul_with_tile_policy(const sorn::ArrayView<float, 2>& a, const sorn::ArrayView<float, 2>& b,
                                           const sorn::ArrayViewMut<float, 2>& c);

sorn::Result<void> batched_matmul(const sorn::ArrayView<float, 3>& a, const sorn::ArrayView<float, 3>& b,
                                  const sorn::ArrayViewMut<float, 3>& c);

// The first-error loop of the parallel batch route: body(b) for b < batches
// through for_each_index_with (Adaptive: in order on the caller below 1024
// batches). A batch that finds the stop flag set does nothing; the first
// error to take the slot's lock is kept, later ones are dropped, and every
// error sets the stop flag.
template <class Body>
sorn::Result<void> run_batches_until_first_error(std::uint64_t batches, const Body& body) {
  std::atomic<bool> stop{false};
  std::mutex slot_lock;
  std::optional<sorn::SornError> first_error;
  tavrel::parallel::for_each_index_with(batches, [&](std::uint64_t batch) {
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
