// The matrix exponential (see matrix_function/exponential.hpp).
//
// With ‖As‖∞ <= 0.5 the (6, 6) approximant is accurate to double precision
// and its denominator D = V - U is well conditioned, so one LU inverse is
// safe. The working matrices are dropped as soon as the next stage exists.
//
// Follows scaling and squaring with the diagonal Padé approximant as in
// C. Moler and C. Van Loan, "Nineteen dubious ways to compute the
// exponential of a matrix", SIAM Review 20 (1978), method 3, and G. H. Golub
// and C. F. Van Loan, "Matrix Computations" (3rd ed.), Algorithm 11.3.1 (the
// coefficient recurrence c_k = c_(k-1) (q-k+1) / (k (2q-k+1)) with q = 6).
// Where it departs:
// - The degree is fixed at q = 6 and s is the smallest with ‖A‖∞ / 2^s <=
//   0.5; there is no choice of degree and scaling from a backward-error
//   bound as in N. J. Higham, "The scaling and squaring method for the
//   matrix exponential revisited", SIAM J. Matrix Anal. Appl. 26 (2005), nor
//   balancing, so results may differ from such routines in the last bits.
// - N and D are assembled from the even part V = c0 I + c2 A² + c4 A⁴ +
//   c6 A⁶ and the odd part U = A (c1 I + c3 A² + c5 A⁴) (the evaluation of
//   Higham's paper: four products for the approximant) instead of the
//   textbook's running power, and D⁻¹ N is the product with an LU inverse
//   of D rather than a solve of D X = N.
// - A non-finite entry, a norm that would need more than MAX_SQUARINGS
//   halvings and a result beyond the double range are errors, not NaN or
//   infinities handed back.
#include "sorn_ops/application/linalg/matrix_function/exponential.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "sorn/application/iter/element.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/application/linalg/lu/decompose.hpp"
#include "sorn_ops/application/linalg/matrix_function/dense.hpp"

namespace sorn_ops::application::linalg::matrix_function::exponential {

namespace {

using sorn::SornError;
using sorn::domain::error::fail;
using Matrix = sorn::Array<double, 2>;

constexpr std::size_t PADE_TERMS = 7;
// exp(A) is reached from the approximant by at most this many squarings.
constexpr int MAX_SQUARINGS = 1024;

// c[k] = c[k-1]·(7-k) / (k·(13-k)): the product rounded first, then divided
// by the exact integer.
std::array<double, PADE_TERMS> pade_coefficients() {
  std::array<double, PADE_TERMS> c{};
  c[0] = 1.0;
  for (int k = 1; k < static_cast<int>(PADE_TERMS); ++k)
    c[static_cast<std::size_t>(k)] =
        (c[static_cast<std::size_t>(k - 1)] * static_cast<double>(7 - k)) / static_cast<double>(k * (13 - k));
  return c;
}

// The largest absolute row sum, each row summed left to right from +0.0;
// the first non-finite entry in logical order fails the call.
// A contiguous matrix is read as one flat run, in the same order.
sorn::Result<double> checked_infinity_norm(const sorn::ArrayView<double, 2>& a) {
  const std::uint64_t cols = a.shape()[1];
  double norm = 0.0, row = 0.0;
  std::uint64_t j = 0;
  const auto take = [&](double v) {
    if (!std::isfinite(v)) return false;
    row += std::fabs(v);
    if (++j == cols) {
      if (row > norm) norm = row;
      row = 0.0;
      j = 0;
    }
    return true;
  };
  const auto non_finite = [] { return fail(SornError::storage("matrix exponential requires finite entries")); };
  if (const auto flat = a.c_contiguous_slice()) {
    for (const double v : *flat)
      if (!take(v)) return non_finite();
    return norm;
  }
  sorn::application::iter::ElementIter<double, 2> it(a);
  while (auto v = it.next())
    if (!take(*v)) return non_finite();
  return norm;
}

// The smallest s with norm / 2^s <= 0.5.
sorn::Result<int> squarings_for(double norm) {
  int s = 0;
  for (double x = norm; x > 0.5; x *= 0.5)
    if (++s == MAX_SQUARINGS) return fail(SornError::storage("matrix exponential scaling exponent overflow"));
  return s;
}

Matrix identity(std::size_t n) { return std::move(common::Matrix::identity(n)).into_array("identity shape matches storage"); }

bool all_finite(const Matrix& x) { return common::first_non_finite(x.as_slice()) == x.as_slice().size(); }

// One term c·T of the even or the odd part.
struct Term {
  double c;
  const Matrix* m;
};

// ((c0·T0 + c1·T1) + c2·T2) + …, every product and every sum rounded in
// the order dense::scale and dense::add take them (the term's entry times
// its coefficient, the running sum plus the product), so the bits are those
// of the bracketed scale-and-add chain; but one pass per term fills a single
// new matrix, where the chain builds and frees a matrix per scaling and per
// sum. The terms are this file's own n×n row-major arrays.
Matrix combination(std::initializer_list<Term> terms, std::size_t n) {
  sorn::VecStorage<double> r = sorn::VecStorage<double>::for_overwrite(n * n);
  double* out = r.data();
  bool first = true;
  for (const Term& term : terms) {
    const double* x = term.m->as_slice().data();
    if (first) {
      for (std::size_t t = 0; t < n * n; ++t) out[t] = x[t] * term.c;
      first = false;
    } else {
      for (std::size_t t = 0; t < n * n; ++t) out[t] = out[t] + x[t] * term.c;
    }
  }
  return sorn::domain::error::expect_ok(Matrix::from_vec({n, n}, std::move(r)), "sum storage matches shape");
}

// N(As) = V + U and D(As) = V - U of the (6, 6) approximant, then D⁻¹ N.
sorn::Result<Matrix> pade_approximant(const Matrix& as, std::size_t n) {
  const auto c = pade_coefficients();
  const Matrix id = identity(n);
  auto a2 = dense::mul(as.view(), as.view());
  if (!a2) return fail(std::move(a2).error());
  auto a4 = dense::mul(a2->view(), a2->view());
  if (!a4) return fail(std::move(a4).error());
  auto a6 = dense::mul(a2->view(), a4->view());
  if (!a6) return fail(std::move(a6).error());

  const Matrix v = combination({{c[0], &id}, {c[2], &*a2}, {c[4], &*a4}, {c[6], &*a6}}, n);
  const Matrix w = combination({{c[1], &id}, {c[3], &*a2}, {c[5], &*a4}}, n);
  auto u = dense::mul(as.view(), w.view());
  if (!u) return fail(std::move(u).error());

  const Matrix p = dense::add(v.view(), u->view());
  const Matrix q = dense::sub(v.view(), u->view());
  auto q_inv = lu::inv(q.view());
  if (!q_inv) return fail(std::move(q_inv).error());
  return dense::mul(q_inv->view(), p.view());
}

}  // namespace

sorn::Result<Matrix> matexp(const sorn::ArrayView<double, 2>& a) {
  if (auto ok = common::require_square(a); !ok) return fail(std::move(ok).error());
  const std::size_t n = a.shape()[0];
  auto norm = checked_infinity_norm(a);
  if (!norm) return fail(std::move(norm).error());
  if (n == 0) return Matrix();
  auto s = squarings_for(*norm);
  if (!s) return fail(std::move(s).error());

  const Matrix as = dense::scale(a, common::scale_pow2(1.0, -*s));
  auto x = pade_approximant(as, n);
  if (!x) return fail(std::move(x).error());
  for (int k = 0; k < *s; ++k) {
    auto next = dense::mul(x->view(), x->view());
    if (!next) return fail(std::move(next).error());
    *x = std::move(*next);
  }
  // Squaring past the double range leaves infinities and NaN: report it
  // rather than hand back a matrix that only looks like a result.
  if (!all_finite(*x)) return fail(SornError::overflow("matrix exponential result exceeds the scalar range"));
  return x;
}

}  // namespace sorn_ops::application::linalg::matrix_function::exponential
