// The recursive blocked lower factorization (see common/lower_blocked.hpp).
//
// Follows the recursive Cholesky of F. G. Gustavson, "Recursion leads to
// automatic variable blocking for dense linear-algebra algorithms", IBM J.
// Res. Develop. 41 (1997), the recursion of LAPACK's DPOTRF2 taken over
// column ranges: factor the left half of the columns (every row below it
// included), update the right half with it, factor the right half. Where it
// departs:
// - The update is one product of -L with (L C)ᵀ (C the UDU pivots or the
//   identity) in column strips of STRIP down from the diagonal, not a
//   symmetric rank-k update of the whole lower triangle; a strip's upper
//   triangle is computed and discarded.
// - Every entry is one fused multiply-add chain over its steps ascending,
//   the order `tiled_gemm` keeps, so neither the leaf size nor the thread
//   count changes a bit (LAPACK's order depends on its block size).
// - Leaves of at most `leaf` columns run right-looking column AXPYs on a
//   column-major copy, not the dot-product form of DPOTF2; the pivot (the
//   square root for Cholesky, the entry itself for UDU) and its acceptance
//   are the caller's.
//
// Columns per trailing-update product: its rows start at the strip's first
// column, so the strip's upper triangle (STRIP²/2 entries, discarded) is the
// only work the lower-triangular update adds.
#include "sorn_ops/application/linalg/common/lower_blocked.hpp"

#include <algorithm>
#include <span>

#include "sorn_ops/application/linalg/common/product.hpp"
#include "sorn_ops/application/matrix/dispatch.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::linalg::common {

namespace {

using Scalar = sorn_ops::domain::scalar::Scalar<double>;

constexpr std::size_t STRIP = 96;
// Rows of -L gathered per parallel task, and the smallest gather (values)
// split among tasks: 256 KiB, tens of microseconds of copying.
constexpr std::size_t GATHER_ROWS = 64;
constexpr std::size_t PARALLEL_GATHER = std::size_t{1} << 15;

struct Blocked {
  Matrix& m;
  std::size_t leaf;
  const LowerSteps& steps;
  const char* what;
  std::vector<double> cols, minus_l, b, scale;
};

// Loops of a fixed count of eight, which the compiler packs into vector
// instructions without changing what each element computes.
constexpr std::size_t RUN = 8;

// x[r] = x[r] / d for r < len.
void divide_run(double* x, std::size_t len, double d) {
  std::size_t r = 0;
  for (; r + RUN <= len; r += RUN)
    for (std::size_t t = 0; t < RUN; ++t) x[r + t] = x[r + t] / d;
  for (; r < len; ++r) x[r] = x[r] / d;
}

// out[p] = 0.0 - x[p] for p < len.
void negate_run(const double* x, std::size_t len, double* out) {
  std::size_t p = 0;
  for (; p + RUN <= len; p += RUN)
    for (std::size_t t = 0; t < RUN; ++t) out[p + t] = 0.0 - x[p + t];
  for (; p < len; ++p) out[p] = 0.0 - x[p];
}

// Columns k0 .. k1-1 over rows k0 .. n-1, all of whose entries have taken
// the steps before k0. Column j takes the steps k0 .. j-1 of the panel in
// order over its rows j .. n-1 (the diagonal included), then its pivot and
// the divisions.
bool factor_panel(Blocked& f, std::size_t k0, std::size_t k1) {
  Matrix& m = f.m;
  const std::size_t n = m.rows, h = n - k0, w = k1 - k0;
  f.cols.resize(w * h);
  double* cols = f.cols.data();
  for (std::size_t r = 0; r < h; ++r) {
    const double* row = m.row(k0 + r) + k0;
    for (std::size_t c = 0; c < std::min(w, r + 1); ++c) cols[c * h + r] = row[c];
  }
  for (std::size_t j = 0; j < w; ++j) {
    double* cj = cols + j * h;
    const std::span<double> below(cj + j, h - j);
    for (std::size_t k = 0; k < j; ++k) {
      const double* ck = cols + k * h;
      // ck[k] holds column k's pivot, ck[j] the multiplier l_jk.
      const double coefficient = f.steps.scale_by_pivot ? 0.0 - ck[j] * ck[k] : 0.0 - ck[j];
      Scalar::axpy_slice(std::span<const double>(ck + j, h - j), below, coefficient);
    }
    const std::optional<double> pivot = f.steps.pivot(f.steps.context, cj[j], k0 + j);
    if (!pivot) return false;
    cj[j] = *pivot;
    divide_run(cj + j + 1, h - j - 1, *pivot);
  }
  for (std::size_t r = 0; r < h; ++r) {
    double* row = m.row(k0 + r) + k0;
    for (std::size_t c = 0; c < std::min(w, r + 1); ++c) row[c] = cols[c * h + r];
  }
  return true;
}

// Rows mid .. n-1 over columns mid .. k1-1, on and below the diagonal, take
// the steps k0 .. mid-1: A = -L, B = (L C)ᵀ with C the pivots or the identity.
void update_trailing(Blocked& f, std::size_t k0, std::size_t mid, std::size_t k1) {
  Matrix& m = f.m;
  const std::size_t n = m.rows, kb = mid - k0, rows = n - mid;
  f.minus_l.resize(rows * kb);
  // -L is a strided gather over all rows below; where the products will run
  // on the executor and it is large enough to pay for a fork-join of its
  // own, it is gathered there too, in row chunks.
  const bool threaded =
      rows * kb >= PARALLEL_GATHER &&
      matrix::product_thread_count(matrix::ProductRoute::Gemm, rows, kb, k1 - mid, sizeof(double)) > 1;
  const std::size_t chunks = (rows + GATHER_ROWS - 1) / GATHER_ROWS;
  tavrel::parallel::for_each_index_with(
      chunks,
      [&](std::uint64_t c) {
        for (std::size_t i = c * GATHER_ROWS; i < std::min(rows, (c + 1) * GATHER_ROWS); ++i)
          negate_run(m.row(mid + i) + k0, kb, f.minus_l.data() + i * kb);
      },
      threaded ? tavrel::parallel::LoopPolicy::Parallel : tavrel::parallel::LoopPolicy::Adaptive);
  // The multipliers' scale per column (a product by 1.0 is exact).
  f.scale.resize(kb);
  for (std::size_t p = 0; p < kb; ++p) f.scale[p] = f.steps.scale_by_pivot ? m.at(k0 + p, k0 + p) : 1.0;
  for (std::size_t cs = mid; cs < k1; cs += STRIP) {
    const std::size_t sw = std::min(STRIP, k1 - cs);
    f.b.resize(kb * sw);
    for (std::size_t t = 0; t < sw; ++t) {
      const double* row = m.row(cs + t) + k0;
      for (std::size_t p = 0; p < kb; ++p) f.b[p * sw + t] = row[p] * f.scale[p];
    }
    gemm_update(f.minus_l.data() + (cs - mid) * kb, f.b.data(), m.row(cs) + cs, n, n - cs, sw, kb, f.what);
  }
}

bool factor_columns(Blocked& f, std::size_t k0, std::size_t k1) {
  if (k1 - k0 <= f.leaf) return factor_panel(f, k0, k1);
  const std::size_t mid = k0 + (k1 - k0) / 2;
  if (!factor_columns(f, k0, mid)) return false;
  update_trailing(f, k0, mid, k1);
  return factor_columns(f, mid, k1);
}

}  // namespace

bool factor_lower_blocked(Matrix& m, std::size_t leaf, const LowerSteps& steps, const char* what) {
  if (m.rows == 0) return true;
  Blocked f{m, std::max<std::size_t>(leaf, 1), steps, what, {}, {}, {}, {}};
  return factor_columns(f, 0, m.rows);
}

}  // namespace sorn_ops::application::linalg::common
