// LU with complete pivoting and its factor accessors (see decompose.hpp).
//
// The routine: Gaussian elimination with complete pivoting, P A Q = L U
// (Golub and Van Loan, Matrix Computations, 4th ed., Algorithm 3.4.3; LAPACK
// dgetc2), right-looking, one column per step. Departures, each deliberate:
// - the scan order and ties: the trailing block is searched row by row on a
//   row-major copy and the first maximum met wins (dgetc2 walks columns);
// - the stop: the elimination ends without error at the first pivot of
//   magnitude at most 1e-12 max|a_ij| (fixed from the input), and the number
//   of completed steps is the numerical rank; dgetc2 instead replaces small
//   pivots by a floor and runs to the end;
// - each multiplier is a_ik / a_kk (dgetc2 multiplies by the reciprocal), and
//   each trailing entry takes one fused a_ij = fma(-l_ik, u_kj, a_ij);
// - the search is fused into the elimination: each row update returns the
//   largest magnitude it wrote, so a step reads n row maxima and rescans one
//   row instead of the whole block, with the pivot a full scan would pick;
// - from order PARALLEL_FROM on, large steps split their rows over the
//   executor (priced by the matrix layer's cost model); every row is
//   updated by the same single chain, so the bits never depend on the
//   thread count;
// - the column exchanges reach the rows already finished once, at the end.
#include "sorn_ops/application/linalg/full_piv_lu/decompose.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::linalg::full_piv_lu {

namespace {

using sorn::domain::error::fail;

struct Pivot {
  std::size_t row, col;
  double magnitude;
};

// The first maximum of |a_ij| over rows and columns k .. n-1 in row-major
// order: a later entry wins only when strictly larger. `row_max[i]` holds
// the largest magnitude of row i over columns k .. n-1 (left there by the
// previous elimination step); a row is searched for its position only when
// that maximum beats the best so far, and then its first entry of that
// magnitude is the one a row-major scan would keep.
Pivot find_pivot(const common::Matrix& a, std::size_t k, const std::vector<double>& row_max) {
  Pivot best{k, k, std::fabs(a.at(k, k))};
  for (std::size_t i = k; i < a.rows; ++i) {
    const double m = row_max[i];
    if (!(m > best.magnitude)) continue;
    const double* row = a.row(i) + k;
    std::size_t j = 0;
    while (std::fabs(row[j]) != m) ++j;
    best = {i, k + j, m};
  }
  return best;
}

// One elimination step, after the row exchange: the column exchange of the
// pivot column q with column k, then below the pivot the multipliers
// l_i = a_ik / a_kk and every trailing entry one fused a_ij = fma(-l_i, u_kj,
// a_ij), with the next pivot search fused in: each row update returns the
// largest magnitude it wrote, the row's maximum over columns k+1 .. n-1.
// Rows are independent of each other, so any split of them over threads
// gives the same bits.
struct Step {
  common::Matrix& a;
  std::vector<double>& row_max;
  std::size_t k, q;

  void exchange_columns(std::size_t i0, std::size_t i1) const {
    if (q == k) return;
    for (std::size_t i = i0; i < i1; ++i) std::swap(a.at(i, k), a.at(i, q));
  }

  // Each row takes its column exchange as it is updated, not in a strided
  // walk down the block first: the update is about to bring both entries
  // in anyway.
  void eliminate(std::size_t i0, std::size_t i1) const {
    const std::size_t n = a.rows;
    common::eliminate_rows_largest_magnitude(a.row(k) + k + 1, a.row(i0) + k, n, i1 - i0, n - k - 1, q - k,
                                             a.at(k, k), row_max.data() + i0);
  }
};

// Orders below this run every step on the caller. The cost model prices
// the first steps of an order-256 elimination as worth splitting, but each
// split step hands rows to other cores that the next step wants back, and
// the whole elimination takes under 2 ms: measured interleaved in one
// process, with a pause before each block, the split elimination took
// 2.7 ms at 256 and 6.2-6.6 ms at 384 against 1.8 and 5.0-5.2 ms on the
// caller alone; at 512 the split one wins (9.9-11.2 against 11.6 ms).
// A thread count forced for testing still splits smaller orders.
constexpr std::size_t PARALLEL_FROM = 512;

// A step's update priced as the matrix layer prices a streaming product
// (one fused multiply-add per entry loaded, below x width entries), so it
// is split over the executor only where that wins back the join, and the
// join cost observed under load (for instance a machine whose processors
// are busy with other work) moves later steps back onto the caller.
void run_step(const Step& step) {
  const std::size_t n = step.a.rows, k = step.k, below = n - k - 1;
  // The pivot row exchanges now (the update reads it); the finished rows
  // above it later (finish_column_exchanges).
  step.exchange_columns(k, k + 1);
  if (below == 0) return;
  const std::size_t threads =
      n < PARALLEL_FROM && !matrix::forced_matmul_threads()
          ? 1
          : std::min(below, matrix::product_thread_count(matrix::ProductRoute::Streaming, below, 1, below, sizeof(double)));
  if (threads <= 1) return step.eliminate(k + 1, n);
  struct Split {
    const Step& step;
    std::size_t below, tasks;
    matrix::ParallelRunTimer& timer;
  };
  matrix::ParallelRunTimer timer(threads);
  const Split split{step, below, threads, timer};
  // Task t: an equal share of the rows below the pivot.
  const tavrel::executor::schedule::runtime::IndexBody body{
      [](const void* context, std::uint64_t start, std::uint64_t end) {
        const Split& sp = *static_cast<const Split*>(context);
        for (std::uint64_t t = start; t < end; ++t) {
          sp.timer.task_started();
          const std::size_t first = sp.step.k + 1;
          sp.step.eliminate(first + sp.below * t / sp.tasks, first + sp.below * (t + 1) / sp.tasks);
        }
      },
      &split};
  tavrel::parallel::detail::run_or_fail(threads, body, "tavrel global executor: for_each_index_with");
}

// Row i finished at step i takes no further part in the elimination, so the
// column exchanges of the steps after it are applied here, row by row along
// contiguous rows and in step order, instead of one strided walk down the
// finished rows per step: the same entries end in the same places.
void finish_column_exchanges(common::Matrix& a, std::size_t rank, const std::vector<std::uint64_t>& exchanged) {
  for (std::size_t i = 0; i < rank; ++i) {
    double* row = a.row(i);
    for (std::size_t j = i + 1; j < rank; ++j) {
      if (exchanged[j] != j) std::swap(row[j], row[exchanged[j]]);
    }
  }
}

}  // namespace

Result<FullPivLuDecomposition> full_piv_lu_decompose(const sorn::ArrayView<double, 2>& view) {
  if (auto square = common::require_square(view); !square) return fail(std::move(square).error());
  auto copied = common::dense_finite_copy(view, "FullPivLU");
  if (!copied) return fail(std::move(copied).error());
  common::Matrix a = std::move(*copied);
  const std::size_t n = a.rows;
  std::vector<double> row_max(n);
  for (std::size_t i = 0; i < n; ++i) row_max[i] = common::largest_magnitude(a.row(i), n);
  // max |a_ij|, exactly: the largest of the (exact, finite) row maxima.
  double largest = 0.0;
  for (const double m : row_max) largest = std::max(largest, m);
  const double threshold = 1e-12 * largest;

  std::vector<std::uint64_t> row_perm(n), col_perm(n);
  for (std::size_t i = 0; i < n; ++i) row_perm[i] = col_perm[i] = i;
  // The pivot column of each completed step.
  std::vector<std::uint64_t> exchanged(n);
  std::size_t rank = 0;
  for (std::size_t k = 0; k < n; ++k, rank = k) {
    const Pivot p = find_pivot(a, k, row_max);
    // Also stops a zero matrix at once (threshold 0, magnitude 0).
    if (p.magnitude <= threshold) break;
    if (p.row != k) {
      common::swap_runs(a.row(k), a.row(p.row), n);
      std::swap(row_perm[k], row_perm[p.row]);
      std::swap(row_max[k], row_max[p.row]);
    }
    std::swap(col_perm[k], col_perm[p.col]);
    exchanged[k] = p.col;
    run_step(Step{a, row_max, k, p.col});
  }
  finish_column_exchanges(a, rank, exchanged);
  return FullPivLuDecomposition{std::move(a), std::move(row_perm), std::move(col_perm), n, rank};
}

// After an early stop at rank r the trailing block (rows and columns r ..
// n-1) holds reduced entries, not multipliers: splitting it between L and U
// would add products of two leftovers (up to threshold squared, which for a
// large matrix dwarfs the matrix itself) to L U. So L is the identity there
// and U takes the block whole.
sorn::Array<double, 2> FullPivLuDecomposition::l() const {
  common::Matrix out = common::Matrix::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    std::copy(packed.row(i), packed.row(i) + std::min(i, rank), out.row(i));
    out.at(i, i) = 1.0;
  }
  return std::move(out).into_array("L shape matches storage");
}

sorn::Array<double, 2> FullPivLuDecomposition::u() const {
  common::Matrix out = common::Matrix::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t from = std::min(i, rank);
    std::copy(packed.row(i) + from, packed.row(i) + n, out.row(i) + from);
  }
  return std::move(out).into_array("U shape matches storage");
}

std::pair<sorn::Array<double, 2>, sorn::Array<double, 2>> FullPivLuDecomposition::into_factors() && {
  sorn::Array<double, 2> lower = l();
  for (std::size_t i = 0; i < n; ++i) std::fill(packed.row(i), packed.row(i) + std::min(i, rank), 0.0);
  return {std::move(lower), std::move(packed).into_array("U shape matches storage")};
}

}  // namespace sorn_ops::application::linalg::full_piv_lu
