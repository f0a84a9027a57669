// UDU factorization, bottom-up: column j needs the finished columns right of
// it, and the products u_jk d_k are formed once per column in a scratch
// vector w so every entry of the column is one dot product of a contiguous
// row segment of U with w.
//
// Follows the U-D factorization of G. J. Bierman, "Factorization Methods for
// Discrete Sequential Estimation" (1977): the pivot-free L D Lᵀ of the
// reversed matrix, in the dot-product (left-looking) order. Where it departs:
// - A finite input whose products overflow is factored again scaled by a
//   power of two, d scaled back (U is unchanged by such scaling).
// - From BLOCKED_FROM on, every entry is one fused multiply-add chain in the
//   recursive blocked order (the section below), the same sums as the dot
//   products in another order: last bits may differ.
#include "sorn_ops/application/linalg/udu/udu.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "sorn_ops/application/linalg/common/lower_blocked.hpp"
#include "sorn_ops/application/linalg/scaling/gate.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::udu {

namespace {

using common::Matrix;
using sorn::domain::error::fail;
using sorn::domain::error::Result;
using sorn::domain::error::SornError;
using Scalar = sorn_ops::domain::scalar::Scalar<double>;

// Finiteness (first failure in row-major order), then symmetry; returns amax.
Result<double> check_input(std::span<const double> a, std::size_t n) {
  if (auto finite = common::require_finite(a, "UDU"); !finite) return fail(std::move(finite).error());
  const double amax = common::largest_magnitude(a.data(), a.size());
  if (auto sym = common::require_symmetric(a, n, amax, "UDU"); !sym) return fail(std::move(sym).error());
  return amax;
}

// The pivot floor, relative to the largest magnitude of the input: a pivot no
// larger is taken as zero, since dividing by it would only spread rounding.
constexpr double PIVOT_FLOOR = 1e-12;

constexpr const char* FACTOR_OVERFLOW = "UDU factor entry exceeds the scalar range";

// The pivot test of both forms: !(tol < |d|) so that a NaN pivot fails too.
bool pivot_fails(double d, double tol_piv) { return !(tol_piv < std::fabs(d)); }

// Columns n-1 down to 0 of the row-major input `a`. False when a pivot or a
// multiplier left the double range (finite input whose products overflowed).
Result<bool> factor(std::span<const double> a, UduDecomposition& f, double tol_piv) {
  const std::size_t n = f.n;
  sorn::VecStorage<double> w = sorn::VecStorage<double>::zeroed(n);
  for (std::size_t j = n; j-- > 0;) {
    const std::size_t m = n - 1 - j;
    const double* u_j = f.u.row(j) + j + 1;
    for (std::size_t t = 0; t < m; ++t) w[t] = u_j[t] * f.d[j + 1 + t];
    const std::span<const double> wm(w.data(), m);
    const double dj = a[j * n + j] - Scalar::dot_slice(std::span<const double>(u_j, m), wm);
    if (!std::isfinite(dj)) return false;
    if (pivot_fails(dj, tol_piv))
      return fail(SornError::storage("UDU encountered a zero pivot (needs symmetric pivoting)"));
    f.d[j] = dj;
    f.u.at(j, j) = 1.0;
    for (std::size_t i = j; i-- > 0;) {
      const double t = Scalar::dot_slice(std::span<const double>(f.u.row(i) + j + 1, m), wm);
      f.u.at(i, j) = (a[i * n + j] - t) / dj;
    }
  }
  return common::first_non_finite(f.u.span()) == f.u.span().size();
}

// ---- blocked form ----------------------------------------------------------------------
//
// From BLOCKED_FROM on, every entry is one fused multiply-add chain over the
// finished columns k from n-1 down to j+1: u_ij = (a_ij, then
// fma(-u_ik, w_jk, .), w_jk = u_jk d_k rounded once) / d_j, and d_j the same
// chain on a_jj. The same sums as the dot products, in another order. The
// work runs on the mirrored matrix (entry (i, j) at (n-1-i, n-1-j)), where it
// is the recursive blocked lower factorization over columns in ascending
// order (common/lower_blocked.hpp) with multipliers scaled by their pivots.
// Every leaf size gives the same bits.

constexpr std::size_t LEAF = 24;

struct PivotTest {
  double tol_piv;
  bool overflowed = false;  // a pivot left the double range (else: a zero pivot)
};

// The pivot is the updated diagonal itself, unless it left the range or
// fails the tolerance.
std::optional<double> udu_pivot(void* context, double d, std::size_t) {
  auto& test = *static_cast<PivotTest*>(context);
  if (!std::isfinite(d)) test.overflowed = true;
  if (test.overflowed || pivot_fails(d, test.tol_piv)) return std::nullopt;
  return d;
}

// As factor(): false when a pivot or a multiplier left the double range.
Result<bool> factor_blocked(std::span<const double> a, UduDecomposition& f, double tol_piv, std::size_t leaf) {
  const std::size_t n = f.n;
  // Mirrored lower triangle of the upper triangle the unblocked form reads.
  Matrix m = Matrix::zeros(n, n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i; j < n; ++j) m.at(n - 1 - i, n - 1 - j) = a[i * n + j];
  PivotTest test{tol_piv};
  if (!common::factor_lower_blocked(m, leaf, common::LowerSteps{true, udu_pivot, &test}, "UDU trailing update")) {
    if (test.overflowed) return false;
    return fail(SornError::storage("UDU encountered a zero pivot (needs symmetric pivoting)"));
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double* row = m.row(n - 1 - j);
    f.d[j] = row[n - 1 - j];
    f.u.at(j, j) = 1.0;
    for (std::size_t i = 0; i < j; ++i) f.u.at(i, j) = m.at(n - 1 - i, n - 1 - j);
  }
  return common::first_non_finite(f.u.span()) == f.u.span().size();
}

}  // namespace

Result<UduDecomposition> decompose_blocked(const sorn::ArrayView<double, 2>& a, std::size_t block) {
  if (auto square = common::require_square(a); !square) return fail(std::move(square).error());
  const std::size_t n = static_cast<std::size_t>(a.shape()[0]);
  if (n == 0) return UduDecomposition{Matrix::zeros(0, 0), {}, 0};
  // Read in place when the view is one row-major run; copy otherwise.
  std::optional<Matrix> copy;
  std::span<const double> values;
  if (auto block = a.c_contiguous_slice()) {
    values = *block;
  } else {
    copy.emplace(common::dense_copy(a));
    values = copy->span();
  }
  auto amax = check_input(values, n);
  if (!amax) return fail(std::move(amax).error());
  UduDecomposition f{Matrix::zeros(n, n), sorn::VecStorage<double>::zeroed(n), n};
  auto run = [block, &f](std::span<const double> v, double tol) {
    return block == 0 ? factor(v, f, tol) : factor_blocked(v, f, tol, block);
  };
  auto plain = run(values, PIVOT_FLOOR * *amax);
  if (!plain) return fail(std::move(plain).error());
  if (*plain) return f;
  // The products of a matrix near the top of the range overflowed. U is the
  // same for A 2^-e and d scales by 2^-e (power-of-two scaling is exact), so
  // the factorization runs again with the largest entry in [1, 2) and d is
  // scaled back; only a d or U that is itself out of range is an error.
  const int e = std::ilogb(*amax);
  Matrix scaled = common::dense_copy(a);
  common::scale_pow2(scaled.span(), -e);
  f = UduDecomposition{Matrix::zeros(n, n), sorn::VecStorage<double>::zeroed(n), n};
  auto rerun = run(scaled.span(), PIVOT_FLOOR * std::scalbn(*amax, -e));
  if (!rerun) return fail(std::move(rerun).error());
  if (!*rerun) return fail(SornError::overflow(FACTOR_OVERFLOW));
  if (auto ok = scaling::restore_checked(f.d.span(), e, FACTOR_OVERFLOW); !ok) return fail(std::move(ok).error());
  return f;
}

Result<UduDecomposition> decompose(const sorn::ArrayView<double, 2>& a) {
  return decompose_blocked(a, a.shape()[0] >= BLOCKED_FROM ? LEAF : 0);
}

}  // namespace sorn_ops::application::linalg::udu
