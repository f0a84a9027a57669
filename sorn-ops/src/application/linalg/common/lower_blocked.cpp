// The recursive blocked lower factorization (see common/lower_blocked.hpp).
//
// Follows the recursive Cholesky of F. G. Gustavson, "Recursion leads to
// automatic variable blocking for dense linear-algebra algorithms", IBM J.
// Res. Develop. 41 (1997), the recursion of LAPACK's DPOTRF2 taken over
// column ranges: factor the left half of the columns (every row below it
// included), update the right half with it, factor the right half. Where it
// departs:
// - The update is one product of -L with (L C)ᵀ (C the UDU pivots or the
//   identity) over the lower trapezoid in tiles (common::lower_self_update),
//   not a symmetric rank-k update of the lower triangle alone; tiles on the
//   diagonal compute a few entries right of it, which are discarded.
// - Every entry is one fused multiply-add chain over its steps ascending,
//   the order `tiled_gemm` keeps, so neither the leaf size nor the thread
//   count changes a bit (LAPACK's order depends on its block size).
// - Leaves of at most `leaf` columns run right-looking column AXPYs on a
//   column-major copy, not the dot-product form of DPOTF2: the diagonal
//   block first, then the rows below it in independent blocks, taken by the
//   tasks of the update that follows the leaf. The pivot (the square root
//   for Cholesky, the entry itself for UDU) and its acceptance are the
//   caller's.
#include "sorn_ops/application/linalg/common/lower_blocked.hpp"

#include <algorithm>
#include <span>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/product.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "sorn_ops/domain/scalar/lanes.hpp"

namespace sorn_ops::application::linalg::common {

namespace {

using Scalar = sorn_ops::domain::scalar::Scalar<double>;

struct Blocked {
  Matrix& m;
  std::size_t leaf;
  const LowerSteps& steps;
  const char* what;
  std::vector<double> cols, scratch, scale, coefficients;
  // The last leaf, k0 .. k1-1, whose rows below its diagonal block are
  // still to do (pending_k1 == pending_k0 when none are).
  std::size_t pending_k0 = 0, pending_k1 = 0;
};

namespace lanes = sorn_ops::domain::scalar::lanes;

// x[r] = x[r] / d for r < len, two quotients per packed division (each
// element's quotient is the same correctly rounded x / d).
void divide_run(double* x, std::size_t len, double d) {
  const lanes::F64x2 dd = lanes::splat(d);
  std::size_t r = 0;
  for (; r + 2 <= len; r += 2) lanes::store(x + r, lanes::load(x + r) / dd);
  for (; r < len; ++r) x[r] = x[r] / d;
}

// Values of packed product operands a thread keeps between calls (8 MiB:
// an order-2048 factorization's largest update).
constexpr std::size_t KEEP_SCRATCH = std::size_t{1} << 20;

// -l_jk (UDU: -(l_jk d_k)) for the panel's steps k < j, coefficient[j * w + k],
// from its factored diagonal block (row-major, rows `ld` apart).
void panel_coefficients(const Blocked& f, const double* block, std::size_t ld, std::size_t w,
                        std::vector<double>& coefficient) {
  coefficient.assign(w * w, 0.0);
  for (std::size_t j = 0; j < w; ++j)
    for (std::size_t k = 0; k < j; ++k) {
      const double ljk = block[j * ld + k];
      coefficient[j * w + k] = f.steps.scale_by_pivot ? 0.0 - ljk * block[k * ld + k] : 0.0 - ljk;
    }
}

// The diagonal block of the panel k0 .. k1-1 (rows k0 .. k1-1), on a
// column-major copy: column j takes the steps k0 .. j-1 in order over its
// rows j .. k1-1 (the diagonal included), then its pivot and the divisions.
bool factor_diagonal_block(Blocked& f, std::size_t k0, std::size_t k1) {
  Matrix& m = f.m;
  const std::size_t w = k1 - k0;
  f.cols.resize(w * w);
  double* cols = f.cols.data();
  for (std::size_t r = 0; r < w; ++r)
    for (std::size_t c = 0; c <= r; ++c) cols[c * w + r] = m.at(k0 + r, k0 + c);
  for (std::size_t j = 0; j < w; ++j) {
    double* cj = cols + j * w;
    const std::span<double> below(cj + j, w - j);
    for (std::size_t k = 0; k < j; ++k) {
      const double* ck = cols + k * w;
      // ck[k] holds column k's pivot, ck[j] the multiplier l_jk.
      const double coefficient = f.steps.scale_by_pivot ? 0.0 - ck[j] * ck[k] : 0.0 - ck[j];
      Scalar::axpy_slice(std::span<const double>(ck + j, w - j), below, coefficient);
    }
    const std::optional<double> pivot = f.steps.pivot(f.steps.context, cj[j], k0 + j);
    if (!pivot) return false;
    cj[j] = *pivot;
    divide_run(cj + j + 1, w - j - 1, *pivot);
  }
  for (std::size_t r = 0; r < w; ++r)
    for (std::size_t c = 0; c <= r; ++c) m.at(k0 + r, k0 + c) = cols[c * w + r];
  return true;
}

// Rows r0 .. r1-1 below the diagonal block of the panel k0 .. k1-1: the
// same steps as the block's own columns take (each row's entries depend only
// on the factored block and on the row itself), on a column-major copy of
// the rows: column j takes coefficient (j, k) times column k for k < j in
// order, each one fused multiply-add (as the block's AXPYs), then the
// division by the pivot.
void factor_panel_rows(const Blocked& f, std::size_t k0, std::size_t k1, std::size_t r0, std::size_t r1,
                       const std::vector<double>& coefficient) {
  Matrix& m = f.m;
  const std::size_t w = k1 - k0, h = r1 - r0;
  thread_local std::vector<double> cols;
  cols.resize(w * h);
  transpose(m.row(r0) + k0, m.cols, h, w, cols.data(), h);
  for (std::size_t j = 0; j < w; ++j) {
    // Column j takes coefficient (j, k) times column k for k < j: the
    // columns before it are the rows of a product's B.
    row_update(coefficient.data() + j * w, cols.data(), h, cols.data() + j * h, h, j);
    divide_run(cols.data() + j * h, h, m.at(k0 + j, k0 + j));
  }
  transpose(cols.data(), h, w, h, m.row(r0) + k0, m.cols);
}

// Columns k0 .. k1-1 over rows k0 .. n-1, all of whose entries have taken
// the steps before k0: the diagonal block now; the rows below it are left
// pending for the next update, whose tasks take them in blocks before
// reading them. Every entry takes the same operations however the rows are
// cut.
bool factor_panel(Blocked& f, std::size_t k0, std::size_t k1) {
  if (!factor_diagonal_block(f, k0, k1)) return false;
  if (k1 < f.m.rows) {
    panel_coefficients(f, f.m.row(k0) + k0, f.m.rows, k1 - k0, f.coefficients);
    f.pending_k0 = k0;
    f.pending_k1 = k1;
  }
  return true;
}

// The pending leaf's rows r0 .. r1-1 (below its diagonal block).
void pending_rows(void* context, std::size_t r0, std::size_t r1) {
  const Blocked& f = *static_cast<const Blocked*>(context);
  factor_panel_rows(f, f.pending_k0, f.pending_k1, r0, r1, f.coefficients);
}

// Rows mid .. n-1 over columns mid .. k1-1, on and below the diagonal, take
// the steps k0 .. mid-1: fma(-l_ik, l_jk c_k, .) with c_k the pivots (UDU)
// or 1. The last leaf ends at mid; its rows below (mid .. n-1, the rows the
// product reads) are done by the product's own tasks, each block before
// its first read, so the leaf's rows and the update share one fork-join.
void update_trailing(Blocked& f, std::size_t k0, std::size_t mid, std::size_t k1) {
  Matrix& m = f.m;
  const std::size_t n = m.rows, kb = mid - k0;
  if (f.pending_k1 != mid) sorn_base::fatal("invariant: a lower update follows the leaf that ends at its first column");
  if (f.steps.scale_by_pivot) {
    f.scale.resize(kb);
    for (std::size_t p = 0; p < kb; ++p) f.scale[p] = m.at(k0 + p, k0 + p);
  }
  // Rows relative to the product's first row, mid.
  struct Offset {
    Blocked& f;
    std::size_t mid;
  } offset{f, mid};
  const LowerRowsFirst first{[](void* context, std::size_t r0, std::size_t r1) {
                               const auto& o = *static_cast<const Offset*>(context);
                               pending_rows(&o.f, o.mid + r0, o.mid + r1);
                             },
                             &offset};
  lower_self_update(m.row(mid) + k0, n, f.steps.scale_by_pivot ? f.scale.data() : nullptr, m.row(mid) + mid, n,
                    n - mid, k1 - mid, kb, f.scratch, &first);
  f.pending_k0 = f.pending_k1 = 0;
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
  // The products' packed operands (up to n^2/2 values) are kept by the
  // thread between calls, as the other blocked routines keep theirs: a
  // fresh buffer each call is page-faulted in anew. Above KEEP_SCRATCH
  // values it is released when the call is done.
  thread_local std::vector<double> kept;
  std::swap(f.scratch, kept);
  const bool factored = factor_columns(f, 0, m.rows);
  if (f.scratch.size() <= KEEP_SCRATCH) std::swap(f.scratch, kept);
  return factored;
}

}  // namespace sorn_ops::application::linalg::common
