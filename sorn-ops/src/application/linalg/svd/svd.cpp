// SVD and singular values (see svd.hpp).
#include "sorn_ops/application/linalg/svd/svd.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <string>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/bidiagonal/bidiagonal.hpp"
#include "sorn_ops/application/linalg/scaling/gate.hpp"
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/chase.hpp"

namespace sorn_ops::application::linalg::svd {

namespace {

using common::Matrix;
using sorn::domain::error::fail;

constexpr const char* RESTORE_TEXT = "singular value exceeds the scalar range";

// The SVD of a tall matrix (p rows, k <= p columns) before the columns are
// ordered: the thin factors as rows (ut: k x p, columns of U; vt: k x k, rows
// of Vt) and the order `perm` of non-increasing values.
struct TallSvd {
  bidiagonal::ThinBidiagonal factors;
  std::vector<std::size_t> perm;
};

// Indices 0 .. k-1 ordered by non-increasing value; equal values keep their
// order. A NaN would make the order meaningless: fatal with `nan_text`.
std::vector<std::size_t> descending_order(const std::vector<double>& d, const char* nan_text) {
  for (double x : d) {
    if (std::isnan(x)) sorn_base::fatal(nan_text);
  }
  std::vector<std::size_t> perm(d.size());
  std::iota(perm.begin(), perm.end(), std::size_t{0});
  std::stable_sort(perm.begin(), perm.end(), [&](std::size_t a, std::size_t b) { return d[a] > d[b]; });
  return perm;
}

Result<TallSvd> svd_tall(const sorn::ArrayView<double, 2>& a) {
  auto reduced = bidiagonal::bidiagonalize_thin(a);
  if (!reduced) return fail(std::move(reduced.error()));
  bidiagonal::ThinBidiagonal& t = *reduced;
  const std::size_t p = a.shape()[0];
  const std::size_t k = a.shape()[1];
  if (k >= 2) {
    auto run = bidiagonal_qr::iterate_bidiagonal_qr(t.d, t.e, k, {t.ut.data(), k, p}, {t.vt.data(), k, k});
    if (!run) return fail(std::move(run.error()));
  }
  // Signs move into U: column i of U is row i of ut. A negative zero stays.
  for (std::size_t i = 0; i < k; ++i) {
    if (t.d[i] < 0.0) {
      t.d[i] = -t.d[i];
      double* row = t.ut.row(i);
      for (std::size_t c = 0; c < p; ++c) row[c] = -row[c];
    }
  }
  std::vector<std::size_t> perm = descending_order(t.d, "singular values are finite");
  return TallSvd{std::move(t), std::move(perm)};
}

// The rows perm[0], perm[1], ... of x, as the columns of a new matrix.
Matrix permuted_columns(const Matrix& x, const std::vector<std::size_t>& perm) {
  Matrix out = Matrix::zeros(x.cols, perm.size());
  for (std::size_t j = 0; j < perm.size(); ++j) {
    const double* row = x.row(perm[j]);
    for (std::size_t r = 0; r < x.cols; ++r) out.at(r, j) = row[r];
  }
  return out;
}

// The rows perm[0], perm[1], ... of x.
Matrix permuted_rows(const Matrix& x, const std::vector<std::size_t>& perm) {
  Matrix out = Matrix::zeros(perm.size(), x.cols);
  for (std::size_t j = 0; j < perm.size(); ++j) std::copy_n(x.row(perm[j]), x.cols, out.row(j));
  return out;
}

sorn::VecStorage<double> permuted_values(const std::vector<double>& d, const std::vector<std::size_t>& perm) {
  sorn::VecStorage<double> s = sorn::VecStorage<double>::zeroed(perm.size());
  for (std::size_t j = 0; j < perm.size(); ++j) s[j] = d[perm[j]];
  return s;
}

// `work` on the gate's copy of the input (scaled or not), checked there: the
// caller's view is not read again.
template <class Work>
auto behind_gate(const sorn::ArrayView<double, 2>& a, Work&& work)
    -> Result<std::pair<typename std::invoke_result_t<Work&, const sorn::ArrayView<double, 2>&>::value_type,
                        std::int32_t>> {
  auto gate = scaling::balanced_svd(a, a.shape()[0], a.shape()[1]);
  if (!gate) return fail(std::move(gate.error()));
  const sorn::ArrayView<double, 2> copy = scaling::matrix_of(*gate).view();
  if (auto ok = validate_input(copy); !ok) return fail(std::move(ok.error()));
  auto r = work(copy);
  if (!r) return fail(std::move(r.error()));
  return std::pair{std::move(*r), scaling::exponent_to_restore(*gate)};
}

}  // namespace

// ---- checks and transposition -----------------------------------------------------------

Result<void> validate_input(const sorn::ArrayView<double, 2>& a) {
  const std::uint64_t m = a.shape()[0];
  const std::uint64_t n = a.shape()[1];
  if (m == 0 || n == 0) {
    const std::array<std::uint64_t, 2> lhs{m, n};
    const std::array<std::uint64_t, 2> rhs{std::max<std::uint64_t>(m, 1), std::max<std::uint64_t>(n, 1)};
    return fail(sorn::SornError::shape_mismatch(lhs, rhs));
  }
  if (auto block = a.c_contiguous_slice()) return common::require_finite(*block, "SVD");
  const Matrix copy = common::dense_copy(a);
  return common::require_finite(copy.span(), "SVD");
}

Result<Matrix> transpose_to_owned(const sorn::ArrayView<double, 2>& a) {
  const std::size_t m = a.shape()[0];
  const std::size_t n = a.shape()[1];
  Matrix t = Matrix::zeros(n, m);
  if (auto block = a.c_contiguous_slice()) {
    const double* src = block->data();
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < n; ++j) t.at(j, i) = src[i * n + j];
    }
    return t;
  }
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      auto value = a.get(i, j);
      if (!value) return fail(std::move(value.error()));
      t.at(j, i) = *value;
    }
  }
  return t;
}

// ---- decompositions of balanced input ----------------------------------------------------------

Result<SvdFactors> svd_of_balanced(const sorn::ArrayView<double, 2>& a) {
  const std::size_t m = a.shape()[0];
  const std::size_t n = a.shape()[1];
  if (m >= n) {
    auto tall = svd_tall(a);
    if (!tall) return fail(std::move(tall.error()));
    const auto& f = tall->factors;
    return SvdFactors{permuted_values(f.d, tall->perm),
                      permuted_columns(f.ut, tall->perm).into_array("U shape matches storage"),
                      permuted_rows(f.vt, tall->perm).into_array("V shape matches storage")};
  }
  // A = T^T with T tall: T = U' S V'^T gives A = V' S U'^T.
  auto t = transpose_to_owned(a);
  if (!t) return fail(std::move(t.error()));
  const std::array<std::uint64_t, 2> shape{n, m};
  const sorn::ArrayView<double, 2> tv(
      t->data(), sorn::Layout<2>{shape, {static_cast<std::int64_t>(m), 1}, 0}, t->values.size());
  auto tall = svd_tall(tv);
  if (!tall) return fail(std::move(tall.error()));
  *t = Matrix{};
  const auto& f = tall->factors;
  return SvdFactors{permuted_values(f.d, tall->perm),
                    permuted_columns(f.vt, tall->perm).into_array("U shape matches storage"),
                    permuted_rows(f.ut, tall->perm).into_array("V shape matches storage")};
}

Result<sorn::VecStorage<double>> singular_values_of_balanced(const sorn::ArrayView<double, 2>& a) {
  const std::size_t m = a.shape()[0];
  const std::size_t n = a.shape()[1];
  const std::size_t k = std::min(m, n);
  Result<std::pair<std::vector<double>, std::vector<double>>> de;
  if (m < n) {
    auto t = transpose_to_owned(a);
    if (!t) return fail(std::move(t.error()));
    const std::array<std::uint64_t, 2> shape{n, m};
    de = bidiagonal::bidiagonal_diag_colmajor(sorn::ArrayView<double, 2>(
        t->data(), sorn::Layout<2>{shape, {static_cast<std::int64_t>(m), 1}, 0}, t->values.size()));
  } else {
    de = bidiagonal::bidiagonal_diag_colmajor(a);
  }
  if (!de) return fail(std::move(de.error()));
  auto& [d, e] = *de;
  if (k >= 2) {
    if (e.size() < k - 1) sorn_base::fatal("invariant: the superdiagonal holds k - 1 values");
    auto run = bidiagonal_qr::iterate_bidiagonal_qr(d, e, k, {}, {});
    if (!run) return fail(std::move(run.error()));
  }
  // Clearing the sign bit also turns a negative zero into +0.
  for (double& x : d) x = std::fabs(x);
  const std::vector<std::size_t> perm = descending_order(d, "singular values are finite (not NaN)");
  sorn::VecStorage<double> out = sorn::VecStorage<double>::zeroed(k);
  for (std::size_t j = 0; j < k; ++j) out[j] = d[perm[j]];
  return out;
}

// ---- behind the gate ---------------------------------------------------------------------------------

Result<SvdFactors> svd(const sorn::ArrayView<double, 2>& a) {
  auto r = behind_gate(a, [](const sorn::ArrayView<double, 2>& v) { return svd_of_balanced(v); });
  if (!r) return fail(std::move(r.error()));
  auto& [factors, e] = *r;
  if (e != 0) {
    if (auto ok = scaling::restore_checked(factors.s.span(), e, RESTORE_TEXT); !ok) return fail(std::move(ok.error()));
  }
  return std::move(factors);
}

Result<sorn::VecStorage<double>> singular_values(const sorn::ArrayView<double, 2>& a) {
  auto r = behind_gate(a, [](const sorn::ArrayView<double, 2>& v) { return singular_values_of_balanced(v); });
  if (!r) return fail(std::move(r.error()));
  auto& [values, e] = *r;
  if (e != 0) {
    if (auto ok = scaling::restore_checked(values.span(), e, RESTORE_TEXT); !ok) return fail(std::move(ok.error()));
  }
  return std::move(values);
}

}  // namespace sorn_ops::application::linalg::svd
