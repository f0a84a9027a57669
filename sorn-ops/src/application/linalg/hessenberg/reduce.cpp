// Householder reduction to upper Hessenberg form (see hessenberg/hessenberg.hpp):
// the reflector-at-a-time steps, after LAPACK's DGEHD2, and the choice
// between them and the panels of hessenberg/panel.cpp (DGEHRD).
//
// Every update walks contiguous rows: the left application is two AXPY passes
// over the trailing block, the right application one dot product per row and
// one row-update call per block, all through the `Scalar` kernels. The same
// right applications into Q are logged and applied at the end, row block by
// row block (DGEHD2 leaves Q to DORGHR; here the log gives exactly the bits
// of accumulating each reflector at once). Departure from DGEHD2: the
// reflector is this library's (its vector scaled, not normalised to a unit
// first entry), which changes nothing but last bits.
#include "sorn_ops/application/linalg/hessenberg/hessenberg.hpp"

#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "sorn_ops/application/linalg/householder/deferred.hpp"
#include "sorn_ops/application/linalg/householder/reflector.hpp"
#include "sorn_ops/application/linalg/scaling/gate.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::hessenberg {

namespace {

constexpr const char* FACTOR_OVERFLOW = "Hessenberg form entry exceeds the scalar range";

// Gathered columns up to this length need no allocation.
constexpr std::size_t FIXED_COLUMN = 128;

// Panels of this many columns: LAPACK's block size for the reduction, a
// block reflector whose products run at matrix-product speed while the
// panel's matrix-vector work stays a small share.
constexpr std::size_t PANEL_COLUMNS = 32;
// Trailing orders up to this one finish reflector by reflector: below it the
// block products no longer pay for building Y and T. Above it they pay
// mostly through Q, whose block updates replace a logged right product per
// reflector over all of Q's rows. hessenberg (with Q), interleaved in one
// process, crossover 128 against 32: order 96 642 against 529 us, 128 1.53
// against 1.26 ms, 256 7.6 against 5.9 ms (one processor 7.8 against 6.5),
// 512 34 against 27 ms, 1024 131 against 121 ms; 48 and 64 even; 16 gave
// the same as 32.
constexpr std::size_t BLOCKED_CROSSOVER = 32;

}  // namespace

void apply_right_rows(const householder::Reflector& r, common::Matrix& m, std::size_t c0,
                      std::vector<double>& alphas) {
  using domain::scalar::Scalar;
  const std::size_t len = r.v.size();
  const std::span<const double> v = r.v.span();
  alphas.resize(m.rows);
  common::dot_rows(m.data() + c0, m.cols, m.rows, v, alphas.data());
  for (double& alpha : alphas) alpha = 0.0 - alpha * r.tau;
  Scalar<double>::axpy_rows(alphas, v, m.span().subspan(c0), m.cols, m.rows, len);
}

sorn::Result<common::Matrix> checked_copy(const sorn::ArrayView<double, 2>& a) {
  if (auto ok = common::require_square(a); !ok) return sorn::domain::error::fail(std::move(ok).error());
  common::Matrix h = common::dense_copy(a);
  if (auto ok = common::require_finite(h.span(), "Hessenberg"); !ok)
    return sorn::domain::error::fail(std::move(ok).error());
  return h;
}

void reduce_steps(common::Matrix& h, std::size_t first, householder::DeferredRightProducts* log) {
  const std::size_t n = h.rows;
  std::vector<double> scratch(n, 0.0);
  std::vector<double> alphas(n, 0.0);
  std::array<double, FIXED_COLUMN> fixed;
  std::vector<double> heap;
  for (std::size_t k = first; k + 2 < n; ++k) {
    const std::size_t m = n - k - 1;
    std::span<double> x;
    if (m <= FIXED_COLUMN) {
      fixed.fill(0.0);
      x = std::span<double>(fixed).first(m);
    } else {
      heap.assign(m, 0.0);
      x = heap;
    }
    for (std::size_t i = 0; i < m; ++i) x[i] = h.at(k + 1 + i, k);
    auto r = householder::reflector(x);
    if (!r) continue;  // already reduced: H and Q stay as they are
    householder::apply_left(*r, h.span(), n, k + 1, k, n, scratch);
    apply_right_rows(*r, h, k + 1, alphas);
    // Q is not read during the reduction: its right products wait in the
    // log and are applied in cache-sized blocks of rows at the end, with
    // exactly the bits of applying each at once.
    if (log != nullptr) log->push(k + 1, *r);
  }
}

Blocking blocking_for(std::size_t n) {
  (void)n;
  return Blocking{PANEL_COLUMNS, BLOCKED_CROSSOVER};
}

void reduce(common::Matrix& h, common::Matrix* q) { reduce_with(h, q, blocking_for(h.rows)); }

sorn::Result<HessenbergDecomposition> hessenberg(const sorn::ArrayView<double, 2>& a) {
  auto h = checked_copy(a);
  if (!h) return sorn::domain::error::fail(std::move(h).error());
  const std::size_t n = h->rows;
  common::Matrix q = common::Matrix::identity(n);
  reduce(*h, &q);
  if (common::first_non_finite(h->span()) != h->span().size() ||
      common::first_non_finite(q.span()) != q.span().size()) {
    // The dot products of the reflections overflowed (entries near the top
    // of the range). Q is the same for A 2^-e and H scales by 2^-e, so the
    // reduction runs again with the largest entry in [1, 2) and H is scaled
    // back; only an H that is itself out of range is an error. Every other
    // matrix keeps the plain reduction's bits.
    common::Matrix original = common::dense_copy(a);
    const int e = std::ilogb(common::largest_magnitude(original.data(), n * n));
    common::scale_pow2(original.span(), -e);
    q = common::Matrix::identity(n);
    reduce(original, &q);
    if (common::first_non_finite(q.span()) != q.span().size())
      return sorn::domain::error::fail(sorn::SornError::overflow(FACTOR_OVERFLOW));
    if (auto ok = scaling::restore_checked(original.span(), e, FACTOR_OVERFLOW); !ok)
      return sorn::domain::error::fail(std::move(ok).error());
    *h = std::move(original);
  }
  return HessenbergDecomposition{std::move(q).into_array("Q shape matches storage"),
                                 std::move(*h).into_array("H shape matches storage")};
}

}  // namespace sorn_ops::application::linalg::hessenberg
