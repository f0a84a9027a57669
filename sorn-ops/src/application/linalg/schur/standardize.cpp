// The real Schur form and the eigenvalues of general matrices (see
// schur/schur.hpp): balancing, Hessenberg reduction, Francis iteration,
// standardisation of the 2×2 blocks and the restore of the balancing factor.
#include <cmath>
#include <optional>
#include <span>
#include <utility>

#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/application/linalg/hessenberg/hessenberg.hpp"
#include "sorn_ops/application/linalg/scaling/gate.hpp"
#include "sorn_ops/application/linalg/schur/francis.hpp"
#include "sorn_ops/application/linalg/schur/schur.hpp"
#include "sorn_ops/application/linalg/schur/standard_block.hpp"

namespace sorn_ops::application::linalg::schur {

namespace {

using sorn::domain::error::fail;

// The balanced working copy (checked square and finite) and the exponent e
// by which it was divided.
struct BalancedCopy {
  common::Matrix m;
  int e = 0;
};

sorn::Result<BalancedCopy> balanced_copy(const sorn::ArrayView<double, 2>& a) {
  const std::uint64_t n = a.shape()[0];
  auto gate = scaling::balanced_francis(a, n);
  if (!gate) return fail(std::move(gate).error());
  sorn::Result<common::Matrix> copy = hessenberg::checked_copy(scaling::matrix_of(*gate).view());
  if (!copy) return fail(std::move(copy).error());
  return BalancedCopy{std::move(*copy), scaling::exponent_to_restore(*gate)};
}

// (x, y) -> (cs·x + sn·y, cs·y - sn·x) on `len` pairs at x[k·stride], y[k·stride].
void rotate_pairs(double* x, double* y, std::size_t len, std::size_t stride, double cs, double sn) {
  for (std::size_t k = 0; k < len; ++k) {
    const double a = x[k * stride], b = y[k * stride];
    x[k * stride] = cs * a + sn * b;
    y[k * stride] = cs * b - sn * a;
  }
}

// The transpose of a square matrix, in place.
void transpose(common::Matrix& m) {
  for (std::size_t i = 0; i < m.rows; ++i)
    for (std::size_t j = i + 1; j < m.cols; ++j) std::swap(m.at(i, j), m.at(j, i));
}

// Brings every remaining 2×2 block of T to standard form, rotating the rest
// of T and the columns of Q (the rows of `qt`, which holds Qᵀ) along so that
// Q T Qᵀ is unchanged.
void standardize(common::Matrix& t, common::Matrix& qt) {
  const std::size_t n = t.rows;
  for (std::size_t i = 0; i + 1 < n;) {
    if (t.at(i + 1, i) == 0.0) {
      ++i;
      continue;
    }
    const auto b = standard_block::standardize_block(t.at(i, i), t.at(i, i + 1), t.at(i + 1, i), t.at(i + 1, i + 1));
    if (i + 2 < n) rotate_pairs(t.row(i) + i + 2, t.row(i + 1) + i + 2, n - i - 2, 1, b.cs, b.sn);
    rotate_pairs(t.data() + i, t.data() + i + 1, i, n, b.cs, b.sn);
    rotate_pairs(qt.row(i), qt.row(i + 1), n, 1, b.cs, b.sn);
    t.at(i, i) = b.a;
    t.at(i, i + 1) = b.b;
    t.at(i + 1, i) = b.c;
    t.at(i + 1, i + 1) = b.d;
    i += 2;
  }
}

}  // namespace

sorn::Result<SchurDecomposition> schur_decompose(const sorn::ArrayView<double, 2>& a) {
  if (auto ok = common::require_square(a); !ok) return fail(std::move(ok).error());
  const std::size_t n = a.shape()[0];
  if (n == 0)
    return SchurDecomposition{common::Matrix::zeros(0, 0).into_array("Q shape matches storage"),
                              common::Matrix::zeros(0, 0).into_array("T shape matches storage")};
  auto bal = balanced_copy(a);
  if (!bal) return fail(std::move(bal).error());
  common::Matrix& t = bal->m;
  common::Matrix q = common::Matrix::identity(n);
  hessenberg::reduce(t, &q);
  // From here on Q is kept transposed: every update then walks its rows.
  transpose(q);
  if (n >= 3)
    if (auto ok = francis::iterate(t.span(), n, q.span()); !ok) return fail(std::move(ok).error());
  if (n >= 2) standardize(t, q);
  transpose(q);
  if (auto ok = scaling::restore_checked(t.span(), bal->e, "Schur form entry exceeds the scalar range"); !ok)
    return fail(std::move(ok).error());
  return SchurDecomposition{std::move(q).into_array("Q shape matches storage"),
                            std::move(t).into_array("T shape matches storage")};
}

sorn::Result<sorn::VecStorage<std::complex<double>>> real_eigenvalues(const sorn::ArrayView<double, 2>& a) {
  if (auto ok = common::require_square(a); !ok) return fail(std::move(ok).error());
  const std::size_t n = a.shape()[0];
  sorn::VecStorage<std::complex<double>> w;
  if (n == 0) return w;
  auto bal = balanced_copy(a);
  if (!bal) return fail(std::move(bal).error());
  common::Matrix& t = bal->m;
  hessenberg::reduce(t, nullptr);
  if (n >= 3)
    if (auto ok = francis::iterate(t.span(), n, std::nullopt); !ok) return fail(std::move(ok).error());

  w = sorn::VecStorage<std::complex<double>>::with_capacity(n);
  for (std::size_t i = 0; i < n;) {
    if (i + 1 < n && t.at(i + 1, i) != 0.0) {
      const auto b = standard_block::standardize_block(t.at(i, i), t.at(i, i + 1), t.at(i + 1, i), t.at(i + 1, i + 1));
      if (b.c != 0.0) {
        const double im = std::sqrt(std::fabs(b.b)) * std::sqrt(std::fabs(b.c));
        w.push_back({b.a, im});
        w.push_back({b.d, -im});
      } else {
        w.push_back({b.a, 0.0});
        w.push_back({b.d, 0.0});
      }
      i += 2;
    } else {
      w.push_back({t.at(i, i), 0.0});
      i += 1;
    }
  }
  if (bal->e != 0) {
    // Real and imaginary parts side by side, as the restore step takes them.
    std::span<double> flat(reinterpret_cast<double*>(w.data()), 2 * n);
    if (auto ok = scaling::restore(flat, bal->e); !ok) return fail(std::move(ok).error());
  }
  return w;
}

}  // namespace sorn_ops::application::linalg::schur
