// Deferred right products with reflectors (see householder/deferred.hpp).
//
// Follows the forward accumulation of an orthogonal factor from its
// reflectors, Q <- Q H_1, Q <- Q H_2, ..., each product done as LAPACK's
// DLARF (SIDE = 'R') does it: per row, one dot product with v and one AXPY.
// Where it departs:
// - The loops are swapped: each block of BLOCK_ROWS rows takes every logged
//   reflector before the next block starts. Each element still gets the same
//   operations in the same order, so the bits are those of applying every
//   reflector at once to all of Q; only the memory traffic changes.
// - It is not LAPACK's way of forming Q (DORG2R, DORGHR), which accumulates
//   backward to skip the part of Q still equal to the identity, nor the
//   compact WY form of DORGQR: both would give Q other last bits than the
//   reflector-by-reflector products of the factorizations that log here.
// - Blocks of rows are independent, so large products run on the executor.
#include "sorn_ops/application/linalg/householder/deferred.hpp"

#include <algorithm>

#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

namespace sorn_ops::application::linalg::householder {

namespace {

using Kernels = domain::scalar::Scalar<double>;

// Rows per block: 16 rows of up to 1024 columns are 128 KiB, at home in a
// core's L2 while every reflector passes over them.
constexpr std::size_t BLOCK_ROWS = 16;

// Below this many multiply-adds (rows times the logged vectors' total
// length, about order 400 for a square Q) the blocks run on the calling
// thread: at order 256 waking the workers cost more than they saved.
constexpr std::uint64_t PARALLEL_MIN_WORK = std::uint64_t{1} << 25;

}  // namespace

void DeferredRightProducts::push(std::size_t first, const Reflector& h) {
  const std::span<const double> v = h.v.span();
  log_.push_back(Entry{first, vectors_.size(), v.size(), h.tau});
  vectors_.insert(vectors_.end(), v.begin(), v.end());
}

void DeferredRightProducts::apply(std::span<double> q, std::size_t rows, std::size_t cols) {
  if (log_.empty() || rows == 0) {
    log_.clear();
    vectors_.clear();
    return;
  }
  const std::size_t blocks = (rows + BLOCK_ROWS - 1) / BLOCK_ROWS;
  auto run = [&](std::uint64_t b0, std::uint64_t count) {
    double coefficients[BLOCK_ROWS];
    for (std::uint64_t b = b0; b < b0 + count; ++b) {
      const std::size_t r0 = static_cast<std::size_t>(b) * BLOCK_ROWS;
      const std::size_t nr = std::min(BLOCK_ROWS, rows - r0);
      for (const Entry& e : log_) {
        const std::span<const double> v(vectors_.data() + e.offset, e.len);
        common::dot_rows(q.data() + r0 * cols + e.first, cols, nr, v, coefficients);
        for (std::size_t i = 0; i < nr; ++i) coefficients[i] = 0.0 - coefficients[i] * e.tau;
        Kernels::axpy_rows(std::span<const double>(coefficients, nr), v,
                           q.subspan(r0 * cols + e.first, (nr - 1) * cols + e.len), cols, nr, e.len);
      }
    }
  };
  std::uint64_t work = 0;
  for (const Entry& e : log_) work += e.len;
  if (work * rows < PARALLEL_MIN_WORK) {
    run(0, blocks);
  } else {
    // Each block of rows is a parallel unit of its own (its traffic is far
    // above the executor's block size).
    infrastructure::parallel::schedule_unit_ranges(blocks, work * BLOCK_ROWS * 2 * sizeof(double), run);
  }
  log_.clear();
  vectors_.clear();
}

}  // namespace sorn_ops::application::linalg::householder
