// Matrix norms: order parsing, the absolute-sum and absolute-maximum
// accumulators (kernel row or portable loop), and the walk over dense and
// strided views.
//
// The portable loops keep four independent two-lane accumulators over blocks
// of eight so that the additions (or comparisons) of one block do not wait on
// each other; their combination order is fixed, so results are reproducible.
#include "sorn_ops/application/linalg/norms/norms.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "jostra/simd/kernel_table.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::linalg::norms {

namespace {

using sorn::domain::error::fail;
using sorn::domain::error::Result;
using Scalar = sorn_ops::domain::scalar::Scalar<double>;
// The larger of p and q, and NaN when either is NaN: once a lane meets a
// NaN it keeps it.
double max_keeping_nan(double p, double q) noexcept { return (p > q || p != p) ? p : q; }

// The portable loops keep four accumulators of two lanes each, lane l of
// accumulator k in acc[2k + l], so that the eight entries of a block are
// folded by `op` into eight independent chains.
template <class Op>
double fold_magnitudes_portable(std::span<const double> x, Op op) noexcept {
  const std::size_t n = x.size();
  if (n == 0) return 0.0;
  const double* p = x.data();
  double v0 = 0.0, v1 = 0.0;
  std::size_t i = 0;
  if (n >= 8) {
    double acc[8];
    for (std::size_t j = 0; j < 8; ++j) acc[j] = std::fabs(p[j]);
    for (i = 8; i + 8 <= n; i += 8) {
      for (std::size_t j = 0; j < 8; ++j) acc[j] = op(acc[j], std::fabs(p[i + j]));
    }
    v0 = op(op(acc[2], acc[0]), op(acc[4], acc[6]));
    v1 = op(op(acc[3], acc[1]), op(acc[5], acc[7]));
  }
  for (; i + 2 <= n; i += 2) {
    v0 = op(v0, std::fabs(p[i]));
    v1 = op(v1, std::fabs(p[i + 1]));
  }
  double r = op(v1, v0);
  if (i < n) r = op(r, std::fabs(p[i]));
  return r;
}

double abs_sum_portable(std::span<const double> x) noexcept {
  return fold_magnitudes_portable(x, [](double a, double b) { return a + b; });
}

double abs_max_portable(std::span<const double> x) noexcept {
  return fold_magnitudes_portable(x, max_keeping_nan);
}

const jostra::simd::KernelTable* kernels() noexcept { return jostra::simd::active_kernels(); }

// From this many entries the sum of squares is taken in fixed chunks of
// SQUARES_CHUNK entries, one dot product each, and the chunks' sums are
// added in chunk order, on the executor or on the caller alone: the chunks
// do not depend on the thread count, so neither do the bits. Below it, one
// dot product over the run.
constexpr std::size_t SQUARES_SPLIT_FROM = 1u << 17;
constexpr std::size_t SQUARES_CHUNK = 1u << 15;
// Bytes one core sums the squares of per nanosecond when the run is not in
// its caches: measured on the 8-processor VM, 8 MB in 240-285 us on one core
// and 1 MB shares in 30-33 us on each of 8 (about 30 GB/s either way).
constexpr double SQUARES_BYTES_PER_NS = 30.0;

// How many threads sum the chunks: all of them when the share of each
// participant plus the fork-join beats one core, the fork-join priced as the
// matrix products price it (hot while the workers are awake, with the
// stream's share of a wake-up otherwise), else one. A 1024 x 1024 matrix
// (8 MB, about 270 us on one core) always splits; a 256 x 600 one (1.2 MB,
// 41 us) only with the workers awake or a few calls into a stream. A count
// forced by a test for the matrix products applies here too.
std::size_t squares_threads(std::size_t entries) {
  namespace plan = sorn_ops::application::matrix;
  const plan::ParallelContext context = plan::current_parallel_context();
  plan::note_candidate_product();
  if (const auto forced = plan::forced_matmul_threads()) return *forced;
  if (context.max_threads <= 1) return 1;
  const double serial_ns = static_cast<double>(entries * sizeof(double)) / SQUARES_BYTES_PER_NS;
  const double join_ns = context.join_ns + (context.stream ? 0.0 : context.wake_ns);
  return serial_ns / static_cast<double>(context.max_threads) + join_ns < serial_ns ? context.max_threads : 1;
}

// Chunks are claimed one at a time. Task t claims the chunks of its own share
// first (the same chunks on every call: the loop hands task t to the same
// worker from call to call, so a matrix summed again finds each share in the
// cache of the core that read it last time), then those left in the other
// shares, so a thread that runs late (its processor taken by other work, or
// its task started by another worker after that one's own) leaves its chunks
// to the threads that are done. Which thread sums a chunk never changes the
// chunk's sum, nor the order in which the sums are added.
struct alignas(64) ChunkShare {
  std::atomic<std::size_t> claimed{0};
};

double sum_of_squares(std::span<const double> x) {
  if (x.size() < SQUARES_SPLIT_FROM) return Scalar::dot_slice(x, x);
  const std::size_t chunks = (x.size() + SQUARES_CHUNK - 1) / SQUARES_CHUNK;
  std::vector<double> partial(chunks);
  const auto chunk_sum = [&](std::size_t c) {
    const std::span<const double> run = x.subspan(c * SQUARES_CHUNK, std::min(SQUARES_CHUNK, x.size() - c * SQUARES_CHUNK));
    partial[c] = Scalar::dot_slice(run, run);
  };
  if (const std::size_t threads = squares_threads(x.size()); threads > 1) {
    const std::unique_ptr<ChunkShare[]> shares(new ChunkShare[threads]);
    sorn_ops::application::matrix::ParallelRunTimer timer(threads);
    const auto run = [&](std::uint64_t t) {
      timer.task_started();
      for (std::size_t k = 0; k < threads; ++k) {
        const std::size_t s = (t + k) % threads;
        const std::size_t first = s * chunks / threads, end = (s + 1) * chunks / threads;
        // Relaxed: the claim only has to be unique; the loop's join
        // publishes every partial sum to the caller.
        for (std::size_t c; (c = first + shares[s].claimed.fetch_add(1, std::memory_order_relaxed)) < end;) chunk_sum(c);
      }
    };
    tavrel::parallel::for_each_index_with(threads, run, tavrel::parallel::LoopPolicy::Parallel);
  } else {
    for (std::size_t c = 0; c < chunks; ++c) chunk_sum(c);
  }
  double total = partial[0];
  for (std::size_t c = 1; c < chunks; ++c) total = total + partial[c];
  return total;
}

// One accumulator over one contiguous run: the per-slice operation of each
// order.
double slice_value(std::span<const double> x, NormOrder order) {
  switch (order) {
    case NormOrder::Frobenius: return sum_of_squares(x);
    case NormOrder::L1: return NormL1::accumulate_slice(x);
    case NormOrder::Max: return NormMax::accumulate_slice(x);
  }
  return 0.0;
}

// Folds one element into a running lane value.
double fold_element(double running, double x, NormOrder order) {
  switch (order) {
    case NormOrder::Frobenius: return running + x * x;
    case NormOrder::L1: return running + std::fabs(x);
    case NormOrder::Max: return max_keeping_nan(running, std::fabs(x));
  }
  return running;
}

double combine(double total, double lane, NormOrder order) {
  return order == NormOrder::Max ? max_keeping_nan(total, lane) : total + lane;
}

double finish(double total, NormOrder order) { return order == NormOrder::Frobenius ? std::sqrt(total) : total; }

// Whether a plain sum of `count` squares may have lost its value to the
// range: it overflowed, or it is so small that the squares below the normal
// range (each off by up to half the smallest subnormal) could matter at
// double precision. NaN (a NaN entry) and infinity from an infinite entry
// are told apart by the caller.
bool squares_left_range(double total, std::uint64_t count) {
  if (std::isinf(total)) return true;
  return total < static_cast<double>(count) * std::numeric_limits<double>::min();
}

// The Frobenius norm summed with every entry scaled by 2^-e, e the exponent
// of the largest magnitude, so that the squares of the large entries neither
// overflow nor those near the largest underflow; the root is scaled back and
// is infinite only when the norm itself is. Infinite or NaN entries give the
// plain result.
Result<double> scaled_frobenius(const sorn::ArrayView<double, 2>& a, double plain) {
  common::Matrix copy = common::dense_copy(a);
  const double largest = common::largest_magnitude(copy.data(), copy.span().size());
  if (!std::isfinite(largest) || common::first_non_finite(copy.span()) != copy.span().size()) return plain;
  if (largest == 0.0) return 0.0;
  const int e = std::ilogb(largest);
  common::scale_pow2(copy.span(), -e);
  return std::scalbn(std::sqrt(Scalar::dot_slice(copy.span(), copy.span())), e);
}

// One row of a view that is not one dense run.
Result<double> row_value(const sorn::ArrayView<double, 2>& a, std::uint64_t row, NormOrder order) {
  const std::uint64_t cols = a.shape()[1];
  const std::int64_t stride = a.strides()[1];
  auto start = a.layout().physical_offset({row, 0});
  if (!start) return fail(std::move(start).error());
  const std::uint64_t len = a.storage_len();
  if (stride == 1 && *start <= len && cols <= len - *start)
    return slice_value(std::span<const double>(a.data() + *start, cols), order);
  if (stride == -1 && *start < len && *start + 1 >= cols)
    return slice_value(std::span<const double>(a.data() + (*start + 1 - cols), cols), order);
  double lane = 0.0;
  for (std::uint64_t j = 0; j < cols; ++j) {
    auto v = a.get(row, j);
    if (!v) return fail(std::move(v).error());
    lane = fold_element(lane, *v, order);
  }
  return lane;
}

}  // namespace

std::optional<NormOrder> parse_norm_order(std::string_view text) noexcept {
  if (text == "fro" || text == "2" || text == "l2") return NormOrder::Frobenius;
  if (text == "1" || text == "l1") return NormOrder::L1;
  if (text == "inf" || text == "max") return NormOrder::Max;
  return std::nullopt;
}

double NormL1::accumulate_slice(std::span<const double> x) noexcept {
  const auto* table = kernels();
  if (table != nullptr && table->abs_sum_f64 != nullptr) return table->abs_sum_f64(x.data(), x.size());
  return abs_sum_portable(x);
}

double NormMax::accumulate_slice(std::span<const double> x) noexcept {
  const auto* table = kernels();
  if (table == nullptr || table->abs_max_f64 == nullptr) return abs_max_portable(x);
  // The kernels compare sign-cleared bit patterns, so a NaN anywhere in the
  // slice comes out as NaN on every family, as the portable loop's does.
  return table->abs_max_f64(x.data(), x.size());
}

Result<double> matrix_norm(const sorn::ArrayView<double, 2>& a, NormOrder order) {
  if (auto ok = a.validate(); !ok) return fail(std::move(ok).error());
  const std::uint64_t rows = a.shape()[0];
  const std::uint64_t cols = a.shape()[1];
  // Before any per-lane arithmetic: an empty matrix has no lanes to divide
  // the entries into.
  if (rows == 0 || cols == 0) return 0.0;
  double total = 0.0;
  if (auto dense = a.dense_slice()) {
    total = slice_value(*dense, order);
  } else {
    for (std::uint64_t i = 0; i < rows; ++i) {
      auto lane = row_value(a, i, order);
      if (!lane) return fail(std::move(lane).error());
      total = combine(total, *lane, order);
    }
  }
  // Only a sum of squares that left the range is summed again scaled: every
  // other matrix keeps the plain result's bits.
  if (order == NormOrder::Frobenius && squares_left_range(total, rows * cols)) return scaled_frobenius(a, finish(total, order));
  return finish(total, order);
}

}  // namespace sorn_ops::application::linalg::norms
