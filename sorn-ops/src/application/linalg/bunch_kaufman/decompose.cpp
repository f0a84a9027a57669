// Bunch-Kaufman factorization: input checks, the pivot choice of each step,
// symmetric interchanges, and the 1 x 1 and 2 x 2 elimination steps on the
// working copy W.
//
// W holds the symmetric matrix in its lower triangle only: after the
// symmetry check nothing reads or writes above the diagonal, so the pivot
// searches, the interchanges and the updates all see one set of numbers, and
// each elimination updates half the trailing block. The update runs through
// the `Scalar` row-AXPY kernel, a group of rows per call, against the pivot
// column gathered once per step into a contiguous scratch vector (the pivot
// row's entries right of the diagonal are that column's). W is discarded at the end, so the
// columns left of the pivot are never cleared.
#include "sorn_ops/application/linalg/bunch_kaufman/bunch_kaufman.hpp"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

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

// Largest |W[i][k]| for i > k and the first row attaining it.
std::pair<double, std::size_t> column_max(const Matrix& w, std::size_t k) {
  double colmax = 0.0;
  std::size_t p = k + 1;
  for (std::size_t i = k + 1; i < w.rows; ++i) {
    const double m = std::fabs(w.at(i, k));
    if (m > colmax) colmax = m, p = i;
  }
  return {colmax, p};
}

// Largest |W[t][p]| over t = k .. n-1, t != p: row p left of the diagonal,
// then column p below it.
double row_max(const Matrix& w, std::size_t k, std::size_t p) {
  double rowmax = 0.0;
  for (std::size_t t = k; t < w.rows; ++t) {
    if (t == p) continue;
    const double m = std::fabs(t < p ? w.at(p, t) : w.at(t, p));
    if (m > rowmax) rowmax = m;
  }
  return rowmax;
}

// One pivot step at k: returns the number of columns finished (1 or 2).
Result<std::size_t> pivot_step(Matrix& w, BunchKaufmanDecomposition& f, std::size_t k, std::span<double> scratch) {
  const std::size_t n = f.n;
  if (k == n - 1) {
    f.d.at(k, k) = w.at(k, k);
    return 1;
  }
  const auto [colmax, p] = column_max(w, k);
  if (colmax == 0.0) {
    f.d.at(k, k) = w.at(k, k);
    return 1;
  }
  const double akk = std::fabs(w.at(k, k));
  if (wide(akk) >= alpha_times(colmax)) {
    if (auto r = eliminate_1x1(w, f, k, scratch); !r) return fail(std::move(r).error());
    return 1;
  }
  const double rowmax = row_max(w, k, p);
  if (wide(akk) * wide(rowmax) >= wide(colmax) * alpha_times(colmax)) {
    if (auto r = eliminate_1x1(w, f, k, scratch); !r) return fail(std::move(r).error());
    return 1;
  }
  if (wide(std::fabs(w.at(p, p))) >= alpha_times(rowmax)) {
    decompose::symmetric_swap(w, f.l, f.perm, k, p, k);
    if (auto r = eliminate_1x1(w, f, k, scratch); !r) return fail(std::move(r).error());
    return 1;
  }
  decompose::symmetric_swap(w, f.l, f.perm, k + 1, p, k);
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
  const double a11 = w.at(k, k);
  const double a12 = w.at(k + 1, k);
  const double a22 = w.at(k + 1, k + 1);
  // The block is solved scaled by 2^-e, e the exponent of a12 (non-zero: it
  // is the column maximum that chose this pivot). The pivot rule then bounds
  // |a11 a22| by alpha^2 a12^2, so the scaled determinant lies near a12^2 in
  // [1, 4) and neither it nor the inverse block under- or overflows, where the
  // plain a11 a22 - a12^2 of a block of 1e-170 is zero. Power-of-two scaling
  // is exact, so every block whose plain products are in range gets the same
  // bits as the plain formulas: det = det' 2^2e, b = b' 2^-e and
  // b W[i] = b' (W[i] 2^-e).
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
  if (k + 2 >= n) return {};
  // [L[i][k], L[i][k+1]] = [W[i][k], W[i][k+1]] times the inverse block.
  const double b11 = s22 / det;
  const double b12 = -s12 / det;
  const double b22 = s11 / det;
  for (std::size_t i = k + 2; i < n; ++i) {
    const double wk = std::scalbn(w.at(i, k), -e);
    const double wk1 = std::scalbn(w.at(i, k + 1), -e);
    f.l.at(i, k) = b12 * wk1 + b11 * wk;
    f.l.at(i, k + 1) = b22 * wk1 + b12 * wk;
  }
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

namespace {

constexpr const char* FACTOR_OVERFLOW = "Bunch-Kaufman factor entry exceeds the scalar range";

// The pivot steps on the checked working copy W.
Result<BunchKaufmanDecomposition> factor(Matrix w) {
  const std::size_t n = w.rows;
  BunchKaufmanDecomposition f{Matrix::identity(n), Matrix::zeros(n, n), sorn::VecStorage<std::uint64_t>::zeroed(n),
                              std::vector<bool>(n, false), n};
  // The pivot column(s) of a step below the pivot block, then the negated
  // multipliers of one row group.
  sorn::VecStorage<double> scratch = sorn::VecStorage<double>::zeroed(2 * n + UPDATE_ROWS);
  for (std::size_t i = 0; i < n; ++i) f.perm[i] = i;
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
  auto plain = factor(std::move(w));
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
  auto f = factor(std::move(scaled));
  if (!f) return f;
  if (common::first_non_finite(f->l.span()) != f->l.span().size())
    return fail(SornError::overflow(FACTOR_OVERFLOW));
  if (auto ok = scaling::restore_checked(f->d.span(), e, FACTOR_OVERFLOW); !ok) return fail(std::move(ok).error());
  return f;
}

}  // namespace sorn_ops::application::linalg::bunch_kaufman
