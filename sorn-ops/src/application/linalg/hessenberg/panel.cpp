// Blocked Hessenberg reduction (see hessenberg/hessenberg.hpp), after
// LAPACK's DGEHRD with its panel routine DLAHR2 (Quintana-Ortí and van de
// Geijn's variant): the reflectors of `block` consecutive columns are
// gathered into one block reflector I - V T Vᵀ, and the panel also builds
// Y = A V T, so that the trailing matrix takes the whole panel as matrix
// products: A ← A - Y Vᵀ from the right, A ← (I - V Tᵀ Vᵀ) A from the left.
//
// The one idea: a panel column needs only its own column of the partly
// transformed matrix, and that column is rebuilt from the untouched one by
// the right products already in Y and the left products already in V and T.
// Only the product A v of each new reflector with the trailing columns is
// a matrix-vector product (split by rows on the executor for large orders);
// everything else is a tiled matrix product.
//
// Departures from the reflector-at-a-time loop, all of which change only
// how sums are ordered, so H and Q agree with it to rounding but not bit
// for bit:
// - the panel column is formed as a - Y vᵀ and then (I - V Tᵀ Vᵀ) applied,
//   instead of one reflector after the other;
// - the trailing matrix, the rows above the panel and Q receive each panel
//   as the three products of the block reflector (the tiled GEMM's fused
//   chains) instead of dot products and row updates;
// - Q is formed backwards from the identity, panel by panel from the left
//   (as DORGHR does), instead of accumulating each reflector from the right.
// A reflector that is not needed (its column is already reduced) enters the
// block with τ = 0 and a zero vector, so the block acts as the identity for
// it exactly as the skipped step does.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "sorn_ops/application/linalg/common/matvec.hpp"
#include "sorn_ops/application/linalg/common/product.hpp"
#include "sorn_ops/application/linalg/hessenberg/hessenberg.hpp"
#include "sorn_ops/application/linalg/householder/deferred.hpp"
#include "sorn_ops/application/linalg/householder/reflector.hpp"
#include "sorn_ops/application/linalg/reflector_block/accumulate.hpp"
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

namespace sorn_ops::application::linalg::hessenberg {

namespace {

namespace mv = common::matvec;
using reflector_block::BlockReflector;

// Matrix-vector products below this many elements (1 MiB of traffic) run on
// the calling thread: waking the workers costs more than it saves there.
constexpr std::size_t PARALLEL_GEMV_MIN = std::size_t{1} << 17;

// y = A x for a row-major rows x cols block A (row stride lda); rows are
// split among threads, and each row's sum is the same kernel chain whatever
// the split, so the bits do not depend on the thread count.
void matvec(const double* a, std::size_t lda, const double* x, double* y, std::size_t rows, std::size_t cols) {
  std::fill(y, y + rows, 0.0);
  if (rows == 0 || cols == 0) return;
  auto range = [&](std::uint64_t r0, std::uint64_t count) {
    const std::size_t r = static_cast<std::size_t>(r0), m = static_cast<std::size_t>(count);
    mv::gemv_plain({a + r * lda, (m - 1) * lda + cols, x, cols, y + r, m, m, cols, lda});
  };
  if (rows * cols < PARALLEL_GEMV_MIN) return range(0, rows);
  infrastructure::parallel::schedule_unit_ranges(rows, cols * sizeof(double), range);
}

// One panel: its reflectors' block (V, T) and Y = A V T over the rows below
// the panel's first column, which the trailing update needs.
struct Panel {
  std::size_t k0;  // first column of the panel
  std::size_t r;   // rows k0+1 .. n-1 the reflectors act on
  std::size_t nb;
  std::vector<double> v;  // r x nb, column j zero above row j
  std::vector<double> y;  // r x nb
  std::vector<double> t;  // nb x nb, upper triangular
  std::vector<double> taus;
};

// Column c = k0 + j of the panel, rows k0+1 .. n-1, as the reflectors
// 0 .. j-1 leave it: b ← b - Y[:, :j] V[j-1, :j]ᵀ (their right products, A V T
// Vᵀ read at column c), then b ← (I - V Tᵀ Vᵀ) b (their left products).
void transformed_column(const Panel& p, std::size_t j, std::span<double> b, std::vector<double>& w,
                        std::vector<double>& tmp) {
  if (j == 0) return;
  const std::size_t r = p.r, nb = p.nb;
  tmp.assign(r, 0.0);
  mv::gemv_plain({p.y.data(), (r - 1) * nb + j, p.v.data() + (j - 1) * nb, j, tmp.data(), r, r, j, nb});
  for (std::size_t i = 0; i < r; ++i) b[i] = b[i] - tmp[i];
  // w = Tᵀ (Vᵀ b), Tᵀ lower triangular: from the last entry up, so each
  // w[i] still reads the untouched entries above it.
  w.assign(j, 0.0);
  mv::gemv_transposed({p.v.data(), (r - 1) * nb + j, b.data(), r, w.data(), j, r, j, nb});
  for (std::size_t i = j; i-- > 0;) {
    double s = 0.0;
    for (std::size_t q = 0; q <= i; ++q) s += p.t[q * nb + i] * w[q];
    w[i] = s;
  }
  tmp.assign(r, 0.0);
  mv::gemv_plain({p.v.data(), (r - 1) * nb + j, w.data(), j, tmp.data(), r, r, j, nb});
  for (std::size_t i = 0; i < r; ++i) b[i] = b[i] - tmp[i];
}

// Reduces columns k0 .. k0+nb-1 of the row-major order-n `a`: the panel's
// columns get their final values in rows k0+1 .. n-1 (rows above are left
// for the block update), and the panel's V, T and Y are returned.
Panel reduce_panel(double* a, std::size_t n, std::size_t k0, std::size_t nb) {
  Panel p{k0, n - k0 - 1, nb, {}, {}, {}, {}};
  const std::size_t r = p.r;
  p.v.assign(r * nb, 0.0);
  p.y.assign(r * nb, 0.0);
  p.t.assign(nb * nb, 0.0);
  p.taus.assign(nb, 0.0);
  std::vector<double> b(r), w, tmp, av(r), vv(r);
  double* rows = a + (k0 + 1) * n;  // row k0+1 of a
  for (std::size_t j = 0; j < nb; ++j) {
    const std::size_t c = k0 + j;
    for (std::size_t i = 0; i < r; ++i) b[i] = rows[i * n + c];
    transformed_column(p, j, b, w, tmp);
    auto h = householder::reflector(std::span<const double>(b).subspan(j));
    // Rows k0+1 .. c keep the left products; the reflector maps the rest of
    // the column onto beta at row c+1 (or, when none is needed, leaves it).
    if (h) {
      b[j] = h->beta;
      std::fill(b.begin() + static_cast<std::ptrdiff_t>(j + 1), b.end(), 0.0);
    }
    for (std::size_t i = 0; i < r; ++i) rows[i * n + c] = b[i];
    if (!h) continue;  // τ = 0, v = 0: the block leaves this step out
    const std::span<const double> v = h->v.span();
    const double tau = h->tau;
    p.taus[j] = tau;
    for (std::size_t i = 0; i < v.size(); ++i) p.v[(j + i) * nb + j] = v[i];
    // Y[:, j] = τ (A[:, c+1:] v - Y[:, :j] (V[:, :j]ᵀ v)), A the matrix as the
    // panel found it: its columns right of c are still untouched.
    matvec(rows + c + 1, n, v.data(), av.data(), r, v.size());
    std::fill(vv.begin(), vv.begin() + static_cast<std::ptrdiff_t>(j), 0.0);
    if (j > 0) {
      mv::gemv_transposed(
          {p.v.data() + j * nb, (v.size() - 1) * nb + j, v.data(), v.size(), vv.data(), j, v.size(), j, nb});
      tmp.assign(r, 0.0);
      mv::gemv_plain({p.y.data(), (r - 1) * nb + j, vv.data(), j, tmp.data(), r, r, j, nb});
      for (std::size_t i = 0; i < r; ++i) av[i] = av[i] - tmp[i];
    }
    for (std::size_t i = 0; i < r; ++i) p.y[i * nb + j] = av[i] * tau;
    // T[:j, j] = -τ T[:j, :j] (V[:, :j]ᵀ v), T upper triangular.
    for (std::size_t i = 0; i < j; ++i) {
      double s = 0.0;
      for (std::size_t q = i; q < j; ++q) s += p.t[i * nb + q] * vv[q];
      p.t[i * nb + j] = (0.0 - tau) * s;
    }
    p.t[j * nb + j] = tau;
  }
  return p;
}

std::vector<double> transposed(const std::vector<double>& m, std::size_t rows, std::size_t cols) {
  std::vector<double> out(rows * cols);
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) out[j * rows + i] = m[i * cols + j];
  return out;
}

BlockReflector block_of(const Panel& p) {
  BlockReflector b;
  b.rows = p.r;
  b.kb = p.nb;
  b.v = p.v;
  b.vt = transposed(p.v, p.r, p.nb);
  b.t = p.t;
  b.tt = transposed(p.t, p.nb, p.nb);
  return b;
}

// The rest of the matrix takes the panel: rows 0 .. k0 of columns k0+1 ..
// n-1 become A P; rows k0+1 .. n-1 of the columns right of the panel become
// Pᵀ (A - Y Vᵀ) = Pᵀ A P.
void update_outside_panel(double* a, std::size_t n, const Panel& p, const BlockReflector& b) {
  const std::size_t k0 = p.k0, nb = p.nb, r = p.r;
  reflector_block::apply_right(b, reflector_block::Order::Forward, a + k0 + 1, n, k0 + 1);
  const std::size_t first = k0 + nb;
  if (first >= n) return;
  const std::size_t width = n - first;
  // Vᵀ's columns for the trailing columns: V's rows nb-1 .. r-1.
  std::vector<double> vt_trail(nb * width);
  for (std::size_t i = 0; i < nb; ++i)
    for (std::size_t q = 0; q < width; ++q) vt_trail[i * width + q] = p.v[(nb - 1 + q) * nb + i];
  double* trail = a + (k0 + 1) * n + first;
  common::gemm_update_minus(p.y.data(), nb, vt_trail.data(), width, trail, n, r, width, nb);
  reflector_block::apply_left(b, reflector_block::Order::Reversed, trail, n, width);
}

}  // namespace

void reduce_with(common::Matrix& h, common::Matrix* q, Blocking blocking) {
  const std::size_t n = h.rows;
  const std::size_t nb = blocking.block;
  std::vector<std::size_t> firsts;  // each logged panel's first column
  std::vector<BlockReflector> blocks;
  std::size_t k = 0;
  // Panels while the trailing matrix is larger than the crossover; a panel
  // needs at least one row below its last column's subdiagonal.
  while (nb > 0 && k + 2 < n && n - k > blocking.crossover && k + nb + 1 < n) {
    Panel p = reduce_panel(h.data(), n, k, nb);
    BlockReflector b = block_of(p);
    update_outside_panel(h.data(), n, p, b);
    k += nb;
    if (q != nullptr) {
      firsts.push_back(p.k0);
      blocks.push_back(std::move(b));
    }
  }
  householder::DeferredRightProducts tail;
  reduce_steps(h, k, q != nullptr ? &tail : nullptr);
  if (q != nullptr) {
    // Q = P_0 P_1 ... P_last H_a ... H_b: the unblocked tail on the identity,
    // then each panel's block from the left, last panel first; each only
    // touches the rows and columns past its first column.
    *q = common::Matrix::identity(n);
    tail.apply(q->span(), n, n);
    for (std::size_t i = blocks.size(); i-- > 0;) {
      const std::size_t first = firsts[i] + 1;
      reflector_block::apply_left(blocks[i], reflector_block::Order::Forward, q->data() + first * n + first, n,
                                  n - first);
    }
  }
  for (std::size_t i = 2; i < n; ++i)
    for (std::size_t j = 0; j + 1 < i; ++j) h.at(i, j) = 0.0;
}

}  // namespace sorn_ops::application::linalg::hessenberg
