// Bunch-Kaufman factorization: input checks, the pivot choice of each step,
// symmetric interchanges, and the 1 x 1 and 2 x 2 elimination steps on the
// working copy W.
//
// Follows J. R. Bunch and L. Kaufman, "Some stable methods for calculating
// inertia and solving symmetric linear systems", Math. Comp. 31 (1977), with
// alpha = (1 + sqrt(17)) / 8, step by step as LAPACK's DSYTF2 (lower) does,
// and for large orders with the delayed updates of DLASYF / DSYTRF. Where it
// departs from the textbook form:
// - W holds the symmetric matrix in its lower triangle only: after the
//   symmetry check nothing reads above the diagonal, so the pivot searches,
//   the interchanges and the updates all see one set of numbers (a
//   full-matrix update would let the two triangles drift apart by rounding),
//   and each elimination updates half the trailing block.
// - The pivot tests compare products as mantissa and exponent (`Wide`), and
//   a 2 x 2 block is inverted scaled by a power of two, so tiny or huge
//   entries decide and divide as the exact products would.
// - A finite input whose updates overflow is factored again scaled by a
//   power of two, D scaled back (L and P are unchanged by such scaling).
// - A zero 1 x 1 pivot is refused as an error, a guard the rule never trips.
// - From BLOCKED_FROM on, the panels of delayed updates: an interchange
//   inside a panel may change the last bits of the entries it mirrors (see
//   the section below); the pivot rule is the same function.
//
// The step-by-step update runs through the `Scalar` row-AXPY kernel, a group
// of rows per call, against the pivot column gathered once per step into a
// contiguous scratch vector. W is discarded at the end, so the columns left
// of the pivot are never cleared.
#include "sorn_ops/application/linalg/bunch_kaufman/bunch_kaufman.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>
#include <vector>

#include "sorn_ops/application/linalg/common/product.hpp"
#include "sorn_ops/application/linalg/scaling/gate.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::bunch_kaufman {

namespace {

using sorn::domain::error::fail;
using sorn::domain::error::SornError;
using Scalar = sorn_ops::domain::scalar::Scalar<double>;

// (1 + sqrt(17)) / 8: the growth bound of the Bunch-Kaufman pivot rule.
constexpr double ALPHA = 0.6403882032022076;

// A non-negative product held as a mantissa in [0.5, 1) (0 for zero) and a
// binary exponent. The pivot tests compare products of two entries, which
// under- or overflow long before the entries do (a 2 x 2 pivot of 1e-170
// squares to zero); the mantissa product rounds exactly as the plain product
// would while that stays normal, so the comparisons decide as the plain ones
// do on every matrix whose products are in range.
struct Wide {
  double mantissa;
  long exponent;
};

Wide wide(double x) {
  int e = 0;
  const double m = std::frexp(x, &e);
  return {m, e};
}

Wide operator*(Wide a, Wide b) {
  int e = 0;
  const double m = std::frexp(a.mantissa * b.mantissa, &e);
  return {m, a.exponent + b.exponent + e};
}

bool operator>=(Wide a, Wide b) {
  if (b.mantissa == 0.0) return true;
  if (a.mantissa == 0.0) return false;
  if (a.exponent != b.exponent) return a.exponent > b.exponent;
  return a.mantissa >= b.mantissa;
}

// ALPHA * x, rounded as the plain product is wherever that is normal.
Wide alpha_times(double x) { return wide(ALPHA) * wide(x); }

// Column k of W below row `from - 1`, rows from .. n-1, into scratch.
void gather_column(const Matrix& w, std::size_t k, std::size_t from, double* scratch) {
  for (std::size_t i = from; i < w.rows; ++i) scratch[i - from] = w.at(i, k);
}

// Rows updated by one row-AXPY call.
constexpr std::size_t UPDATE_ROWS = 16;

// W[i][j] += (0.0 - L[i][c]) * x[j - from] for from <= j <= i < n: one fused
// multiply-add per element, as a per-row AXPY would do it. Rows go
// UPDATE_ROWS at a time through one row-AXPY call each, over the columns up
// to the group's last row; the few entries this touches above the diagonal
// are never read again.
void update_lower(Matrix& w, const Matrix& l, std::size_t c, std::size_t from, const double* x, double* alphas) {
  const std::size_t n = w.rows;
  for (std::size_t r0 = from; r0 < n; r0 += UPDATE_ROWS) {
    const std::size_t rows = std::min(UPDATE_ROWS, n - r0);
    const std::size_t cols = r0 + rows - from;
    for (std::size_t r = 0; r < rows; ++r) alphas[r] = 0.0 - l.at(r0 + r, c);
    double* out = w.row(r0) + from;
    Scalar::axpy_rows(std::span<const double>(alphas, rows), std::span<const double>(x, cols),
                      std::span<double>(out, (rows - 1) * n + cols), n, rows, cols);
  }
}

// The 1 x 1 step at k: multipliers from column k, then the trailing update
// W[i][j] -= L[i][k] * W[j][k] for k < j <= i.
Result<void> eliminate_1x1(Matrix& w, BunchKaufmanDecomposition& f, std::size_t k, std::span<double> scratch) {
  const std::size_t n = f.n;
  const double dk = w.at(k, k);
  // The pivot rule keeps dk away from zero; the check stays as a guard, since
  // dividing by zero would hand back infinities and NaN as a factorization.
  if (dk == 0.0) return fail(SornError::storage("Bunch-Kaufman encountered a zero 1x1 pivot"));
  f.d.at(k, k) = dk;
  for (std::size_t i = k + 1; i < n; ++i) f.l.at(i, k) = w.at(i, k) / dk;
  gather_column(w, k, k + 1, scratch.data());
  update_lower(w, f.l, k, k + 1, scratch.data(), scratch.data() + 2 * n);
  return {};
}

// The 2 x 2 pivot block [[a11, a12], [a12, a22]] at k, stored into D, and
// its inverse for the multipliers. The block is solved scaled by 2^-e, e the
// exponent of a12 (non-zero: it is the column maximum that chose this
// pivot). The pivot rule then bounds |a11 a22| by alpha^2 a12^2, so the
// scaled determinant lies near a12^2 in [1, 4) and neither it nor the
// inverse block under- or overflows, where the plain a11 a22 - a12^2 of a
// block of 1e-170 is zero. Power-of-two scaling is exact, so every block
// whose plain products are in range gets the same bits as the plain
// formulas: det = det' 2^2e, b = b' 2^-e and b W[i] = b' (W[i] 2^-e).
struct InverseBlock {
  int e;
  double b11, b12, b22;

  // [L[i][k], L[i][k+1]] = [W[i][k], W[i][k+1]] times the inverse block.
  void multipliers(double wk, double wk1, double& lk, double& lk1) const {
    const double sk = std::scalbn(wk, -e);
    const double sk1 = std::scalbn(wk1, -e);
    lk = b12 * sk1 + b11 * sk;
    lk1 = b22 * sk1 + b12 * sk;
  }
};

Result<InverseBlock> pivot_block(BunchKaufmanDecomposition& f, std::size_t k, double a11, double a12, double a22) {
  const int e = std::ilogb(a12);
  const double s11 = std::scalbn(a11, -e);
  const double s12 = std::scalbn(a12, -e);
  const double s22 = std::scalbn(a22, -e);
  const double det = s11 * s22 - s12 * s12;
  if (det == 0.0) return fail(SornError::storage("Bunch-Kaufman encountered a singular 2x2 pivot"));
  f.d.at(k, k) = a11;
  f.d.at(k, k + 1) = a12;
  f.d.at(k + 1, k) = a12;
  f.d.at(k + 1, k + 1) = a22;
  f.two_by_two[k] = true;
  return InverseBlock{e, s22 / det, -s12 / det, s11 / det};
}

// The rule's choice at step k, from column k of the updated active block
// (`column(i)` = W[i][k] for i >= k) and, asked for only when the rule needs
// it, the updated column p (`make_cross(p)` returns `cross`, cross(t) = the
// entry of row and column p at t, for t >= k). Both forms of the
// factorization decide through this one function.
struct Choice {
  enum Kind { Diagonal, OneByOne, SwapOneByOne, TwoByTwo } kind;
  std::size_t p;
};

template <class Column, class MakeCross>
Choice choose_pivot(std::size_t k, std::size_t n, const Column& column, const MakeCross& make_cross) {
  if (k == n - 1) return {Choice::Diagonal, k};
  // colmax and the first row attaining it.
  double colmax = 0.0;
  std::size_t p = k + 1;
  for (std::size_t i = k + 1; i < n; ++i) {
    const double m = std::fabs(column(i));
    if (m > colmax) colmax = m, p = i;
  }
  if (colmax == 0.0) return {Choice::Diagonal, k};
  const double akk = std::fabs(column(k));
  if (wide(akk) >= alpha_times(colmax)) return {Choice::OneByOne, p};
  const auto cross = make_cross(p);
  double rowmax = 0.0;
  for (std::size_t t = k; t < n; ++t) {
    if (t == p) continue;
    const double m = std::fabs(cross(t));
    if (m > rowmax) rowmax = m;
  }
  if (wide(akk) * wide(rowmax) >= wide(colmax) * alpha_times(colmax)) return {Choice::OneByOne, p};
  if (wide(std::fabs(cross(p))) >= alpha_times(rowmax)) return {Choice::SwapOneByOne, p};
  return {Choice::TwoByTwo, p};
}

// One pivot step at k: returns the number of columns finished (1 or 2).
Result<std::size_t> pivot_step(Matrix& w, BunchKaufmanDecomposition& f, std::size_t k, std::span<double> scratch) {
  const auto column = [&w, k](std::size_t i) { return w.at(i, k); };
  // Row p left of the diagonal, then column p from the diagonal down.
  const auto make_cross = [&w](std::size_t p) {
    return [&w, p](std::size_t t) { return t < p ? w.at(p, t) : w.at(t, p); };
  };
  const Choice choice = choose_pivot(k, f.n, column, make_cross);
  switch (choice.kind) {
    case Choice::Diagonal:
      f.d.at(k, k) = w.at(k, k);
      return 1;
    case Choice::SwapOneByOne:
      decompose::symmetric_swap(w, f.l, f.perm, k, choice.p, k);
      [[fallthrough]];
    case Choice::OneByOne:
      if (auto r = eliminate_1x1(w, f, k, scratch); !r) return fail(std::move(r).error());
      return 1;
    case Choice::TwoByTwo:
      break;
  }
  decompose::symmetric_swap(w, f.l, f.perm, k + 1, choice.p, k);
  if (auto r = decompose::eliminate_2x2(w, f, k, scratch); !r) return fail(std::move(r).error());
  return 2;
}

}  // namespace

namespace decompose {

void symmetric_swap(Matrix& w, Matrix& l, sorn::VecStorage<std::uint64_t>& perm, std::size_t i, std::size_t j,
                    std::size_t done) {
  if (i == j) return;
  if (i > j) std::swap(i, j);
  const std::size_t n = w.rows;
  // Rows and columns i and j of the symmetric matrix, as they lie in the
  // lower triangle: the row parts left of i, the diagonal pair, the stretch
  // between i and j (column i there mirrors row j), and the columns below j.
  // W[j][i] maps to itself.
  for (std::size_t t = 0; t < i; ++t) std::swap(w.at(i, t), w.at(j, t));
  std::swap(w.at(i, i), w.at(j, j));
  for (std::size_t t = i + 1; t < j; ++t) std::swap(w.at(t, i), w.at(j, t));
  for (std::size_t t = j + 1; t < n; ++t) std::swap(w.at(t, i), w.at(t, j));
  for (std::size_t t = 0; t < done; ++t) std::swap(l.at(i, t), l.at(j, t));
  std::swap(perm[i], perm[j]);
}

Result<void> eliminate_2x2(Matrix& w, BunchKaufmanDecomposition& f, std::size_t k, std::span<double> scratch) {
  const std::size_t n = f.n;
  auto block = pivot_block(f, k, w.at(k, k), w.at(k + 1, k), w.at(k + 1, k + 1));
  if (!block) return fail(std::move(block).error());
  if (k + 2 >= n) return {};
  for (std::size_t i = k + 2; i < n; ++i) block->multipliers(w.at(i, k), w.at(i, k + 1), f.l.at(i, k), f.l.at(i, k + 1));
  // W[i][j] -= L[i][k] * W[j][k], then -= L[i][k+1] * W[j][k+1], for
  // k+2 <= j <= i: columns k and k+1 gathered once.
  const std::size_t m = n - k - 2;
  double* col_k = scratch.data();
  double* col_k1 = scratch.data() + m;
  gather_column(w, k, k + 2, col_k);
  gather_column(w, k + 1, k + 2, col_k1);
  // Every element takes the k term before the k+1 term, as a row-by-row
  // pass would apply them.
  double* alphas = scratch.data() + 2 * n;
  update_lower(w, f.l, k, k + 2, col_k, alphas);
  update_lower(w, f.l, k + 1, k + 2, col_k1, alphas);
  return {};
}

}  // namespace decompose

// ---- delayed-update panels ----------------------------------------------------------
//
// From BLOCKED_FROM on, the steps go PANEL at a time (one more when a 2 x 2
// block ends a panel), and the trailing block takes a panel's updates only at
// its end, through one product: entry (i, j) of the lower triangle gains
// fma(-L[i][s], x_s[j], .) for the panel's eliminating steps s in order, x_s
// the updated pivot column of step s, exactly the terms the step-by-step
// updates add. Within the panel a step needs its own column k (and maybe
// column p) as updated so far: those are the stored entries with the
// panel's terms applied on the spot, in the same order.
//
// The lower triangle is held mirrored, entry (i, j) at U[j][i] of the
// row-major working copy, so the column every step reads is one contiguous
// row. An interchange inside a panel moves the not yet updated entries and
// exchanges the two rows of the panel's multipliers and columns alike, so
// every entry keeps its terms, except the stretch between the two
// positions, where entry (t, i) takes the value of (j, t): its remaining
// terms are then taken with the indices in the other order (-L[t][s] x_s[i]
// in place of -L[j][s] x_s[t]), which may change its last bits. The pivot
// rule is the same function on the values this form computes.

namespace {

constexpr std::size_t BLOCKED_FROM = 128;
constexpr std::size_t PANEL = 32;

// The panel's eliminating steps as columns over absolute row indices, for
// the rows below the step: l[s * n + i] = L[i][c_s], neg_l = 0.0 - l, and
// x = the updated entry (i, c_s). L itself receives the panel's columns at
// its end, row by row.
struct Panel {
  Matrix& u;
  BunchKaufmanDecomposition& f;
  std::size_t n;
  std::vector<double> l, neg_l, x, column, cross, a, b;
  std::vector<std::size_t> step_column, step_from;
  std::size_t start = 0;

  std::size_t steps() const { return step_column.size(); }

  // Entries (i, k) for i = k .. n-1, updated by the panel's steps.
  void updated_column(std::size_t k, double* out) const {
    std::copy_n(u.row(k) + k, n - k, out + k);
    for (std::size_t s = 0; s < steps(); ++s) {
      Scalar::axpy_slice(std::span<const double>(neg_l.data() + s * n + k, n - k),
                         std::span<double>(out + k, n - k), x[s * n + k]);
    }
  }

  // The entries of row and column p at t = k .. n-1 (row p left of the
  // diagonal, then column p from the diagonal down), updated likewise.
  void updated_cross(std::size_t k, std::size_t p, double* out) const {
    for (std::size_t t = k; t < p; ++t) out[t] = u.at(t, p);
    std::copy_n(u.row(p) + p, n - p, out + p);
    for (std::size_t s = 0; s < steps(); ++s) {
      const double* ls = neg_l.data() + s * n;
      const double* xs = x.data() + s * n;
      Scalar::axpy_slice(std::span<const double>(xs + k, p - k), std::span<double>(out + k, p - k), ls[p]);
      Scalar::axpy_slice(std::span<const double>(ls + p, n - p), std::span<double>(out + p, n - p), xs[p]);
    }
  }

  void interchange(std::size_t i, std::size_t j);
  void record(std::size_t c, std::size_t from, const double* updated, const double* multipliers);
  Result<std::size_t> step(std::size_t k);
  void finish(std::size_t end);
};

// Positions i < j trade places in the active block (columns before i are
// finished and no longer read, so they stay), in the finished rows of L, in
// the panel's columns and in perm.
void Panel::interchange(std::size_t i, std::size_t j) {
  if (i > j) std::swap(i, j);
  std::swap(u.at(i, i), u.at(j, j));
  for (std::size_t t = i + 1; t < j; ++t) std::swap(u.at(i, t), u.at(t, j));
  for (std::size_t t = j + 1; t < n; ++t) std::swap(u.at(i, t), u.at(j, t));
  for (std::size_t t = 0; t < start; ++t) std::swap(f.l.at(i, t), f.l.at(j, t));
  for (std::size_t s = 0; s < steps(); ++s) {
    std::swap(l[s * n + i], l[s * n + j]);
    std::swap(neg_l[s * n + i], neg_l[s * n + j]);
    std::swap(x[s * n + i], x[s * n + j]);
  }
  std::swap(f.perm[i], f.perm[j]);
}

void Panel::record(std::size_t c, std::size_t from, const double* updated, const double* multipliers) {
  const std::size_t s = steps();
  for (std::size_t i = from; i < n; ++i) {
    l[s * n + i] = multipliers[i];
    neg_l[s * n + i] = 0.0 - multipliers[i];
    x[s * n + i] = updated[i];
  }
  step_column.push_back(c);
  step_from.push_back(from);
}

Result<std::size_t> Panel::step(std::size_t k) {
  double* col = column.data();
  double* crs = cross.data();
  updated_column(k, col);
  const auto at_column = [col](std::size_t i) { return col[i]; };
  const auto make_cross = [this, k, crs](std::size_t p) {
    updated_cross(k, p, crs);
    return [crs](std::size_t t) { return crs[t]; };
  };
  const Choice choice = choose_pivot(k, n, at_column, make_cross);
  const std::size_t p = choice.p;
  double* mult = l.data() + steps() * n;  // the next step's multiplier column
  switch (choice.kind) {
    case Choice::Diagonal:
      f.d.at(k, k) = col[k];
      return 1;
    case Choice::SwapOneByOne:
      // Column p becomes column k: its entries at k and p trade places.
      interchange(k, p);
      std::swap(crs[k], crs[p]);
      col = crs;
      [[fallthrough]];
    case Choice::OneByOne: {
      const double dk = col[k];
      if (dk == 0.0) return fail(SornError::storage("Bunch-Kaufman encountered a zero 1x1 pivot"));
      f.d.at(k, k) = dk;
      for (std::size_t i = k + 1; i < n; ++i) mult[i] = col[i] / dk;
      record(k, k + 1, col, mult);
      return 1;
    }
    case Choice::TwoByTwo:
      break;
  }
  // Positions k+1 and p trade places in column k, and column p becomes
  // column k+1.
  interchange(k + 1, p);
  std::swap(col[k + 1], col[p]);
  std::swap(crs[k + 1], crs[p]);
  auto block = pivot_block(f, k, col[k], col[k + 1], crs[k + 1]);
  if (!block) return fail(std::move(block).error());
  if (k + 2 >= n) return 2;
  double* mult1 = mult + n;
  for (std::size_t i = k + 2; i < n; ++i) block->multipliers(col[i], crs[i], mult[i], mult1[i]);
  record(k, k + 2, col, mult);
  record(k + 1, k + 2, crs, mult1);
  return 2;
}

// The panel's columns into L, and its steps into the trailing block from
// row and column `end` on.
void Panel::finish(std::size_t end) {
  const std::size_t kb = steps(), m = n - end;
  for (std::size_t i = start; i < n; ++i) {
    for (std::size_t s = 0; s < kb; ++s) {
      if (i >= step_from[s]) f.l.at(i, step_column[s]) = l[s * n + i];
    }
  }
  if (m != 0 && kb != 0) {
    // U[j][i] += sum over s of x_s[j] (0.0 - L[i][s]) for end <= j <= i.
    a.resize(m * kb);
    b.resize(kb * m);
    for (std::size_t j = 0; j < m; ++j)
      for (std::size_t s = 0; s < kb; ++s) a[j * kb + s] = x[s * n + end + j];
    for (std::size_t s = 0; s < kb; ++s) std::copy_n(neg_l.data() + s * n + end, m, b.data() + s * m);
    common::gemm_update_upper(a.data(), b.data(), u.row(end) + end, n, m, kb);
  }
  step_column.clear();
  step_from.clear();
  start = end;
}

// The lower triangle of `w` mirrored onto its upper triangle, in tiles so
// that both sides stay in cache.
void mirror_lower(Matrix& w) {
  constexpr std::size_t TILE = 32;
  const std::size_t n = w.rows;
  for (std::size_t i0 = 0; i0 < n; i0 += TILE) {
    for (std::size_t j0 = 0; j0 <= i0; j0 += TILE) {
      for (std::size_t i = i0; i < std::min(n, i0 + TILE); ++i)
        for (std::size_t j = j0; j < std::min(i, j0 + TILE); ++j) w.at(j, i) = w.at(i, j);
    }
  }
}

Result<void> factor_panels(Matrix& w, BunchKaufmanDecomposition& f, std::size_t panel) {
  const std::size_t n = f.n;
  mirror_lower(w);
  const std::size_t slots = (panel + 1) * n;
  Panel pn{w, f, n, std::vector<double>(slots), std::vector<double>(slots), std::vector<double>(slots),
           std::vector<double>(n), std::vector<double>(n), {}, {}, {}, {}};
  for (std::size_t k = 0; k < n;) {
    const std::size_t end = std::min(n, k + panel);
    while (k < end) {
      auto step = pn.step(k);
      if (!step) return fail(std::move(step).error());
      k += *step;
    }
    pn.finish(k);
  }
  return {};
}

}  // namespace

namespace {

constexpr const char* FACTOR_OVERFLOW = "Bunch-Kaufman factor entry exceeds the scalar range";

// The pivot steps on the checked working copy W.
Result<BunchKaufmanDecomposition> factor(Matrix w, std::size_t panel) {
  const std::size_t n = w.rows;
  BunchKaufmanDecomposition f{Matrix::identity(n), Matrix::zeros(n, n), sorn::VecStorage<std::uint64_t>::zeroed(n),
                              std::vector<bool>(n, false), n};
  // The pivot column(s) of a step below the pivot block, then the negated
  // multipliers of one row group.
  sorn::VecStorage<double> scratch = sorn::VecStorage<double>::zeroed(2 * n + UPDATE_ROWS);
  for (std::size_t i = 0; i < n; ++i) f.perm[i] = i;
  if (panel != 0) {
    if (auto r = factor_panels(w, f, panel); !r) return fail(std::move(r).error());
    return f;
  }
  for (std::size_t k = 0; k < n;) {
    auto step = pivot_step(w, f, k, scratch.span());
    if (!step) return fail(std::move(step).error());
    k += *step;
  }
  return f;
}

bool finite_factors(const BunchKaufmanDecomposition& f) {
  return common::first_non_finite(f.l.span()) == f.l.span().size() &&
         common::first_non_finite(f.d.span()) == f.d.span().size();
}

}  // namespace

Result<BunchKaufmanDecomposition> bunch_kaufman_decompose(const sorn::ArrayView<double, 2>& a) {
  return bunch_kaufman_decompose_blocked(a, a.shape()[0] >= BLOCKED_FROM ? PANEL : 0);
}

Result<BunchKaufmanDecomposition> bunch_kaufman_decompose_blocked(const sorn::ArrayView<double, 2>& a,
                                                                  std::size_t panel) {
  if (auto square = common::require_square(a); !square) return fail(std::move(square).error());
  const std::size_t n = static_cast<std::size_t>(a.shape()[0]);
  if (n == 0) {
    return BunchKaufmanDecomposition{Matrix::identity(0), Matrix::zeros(0, 0), sorn::VecStorage<std::uint64_t>::zeroed(0),
                                     {}, 0};
  }
  Matrix w = common::dense_copy(a);
  if (auto finite = common::require_finite(w.span(), "Bunch-Kaufman"); !finite)
    return fail(std::move(finite).error());
  const double amax = common::largest_magnitude(w.data(), w.span().size());
  if (auto sym = common::require_symmetric(w.span(), n, amax, "Bunch-Kaufman"); !sym)
    return fail(std::move(sym).error());
  auto plain = factor(std::move(w), panel);
  if (!plain || finite_factors(*plain)) return plain;
  // The growth of the trailing updates overflowed (entries near the top of
  // the range). The factorization commutes with power-of-two scaling: L and
  // P are the same for A 2^-e, and D scales by 2^-e. So it runs again with
  // the largest entry in [1, 2) and D is scaled back, an overflow there being
  // a D that is itself out of range. Only such matrices pay for the second
  // run; all others keep the plain factors.
  const int e = std::ilogb(amax);
  Matrix scaled = common::dense_copy(a);
  common::scale_pow2(scaled.span(), -e);
  auto f = factor(std::move(scaled), panel);
  if (!f) return f;
  if (common::first_non_finite(f->l.span()) != f->l.span().size())
    return fail(SornError::overflow(FACTOR_OVERFLOW));
  if (auto ok = scaling::restore_checked(f->d.span(), e, FACTOR_OVERFLOW); !ok) return fail(std::move(ok).error());
  return f;
}

}  // namespace sorn_ops::application::linalg::bunch_kaufman
