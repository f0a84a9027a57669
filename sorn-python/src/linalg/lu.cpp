// Entries of the functions built on LU factorizations: `det`, `inv`, `solve`
// (partial pivoting) and `full_piv_lu` (complete pivoting).
//
// Each computation runs with the interpreter lock released and returns owned
// results; the row-major result buffers reach NumPy without a copy.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <variant>
#include <vector>

#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/linalg/full_piv_lu/decompose.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/application/linalg/lu/decompose.hpp"
#include "sorn_ops/application/linalg/scaling/gate.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/linalg/frame.hpp"
#include "sorn_python/module/functions.hpp"

namespace sorn_python::linalg {

namespace {

namespace lu = sorn_ops::application::linalg::lu;
namespace full_piv_lu = sorn_ops::application::linalg::full_piv_lu;
namespace common = sorn_ops::application::linalg::common;
namespace scaling = sorn_ops::application::linalg::scaling;
using frame::FastcallArgs;
using frame::PyResult;
using sorn::domain::error::fail;
using sorn::domain::error::Result;
using sorn::domain::error::SornError;


// A copy of the finite square `a` scaled by 2^-e so that its largest
// magnitude lies in [1, 2), and e. Entries near the top of the range can
// overflow in the elimination's updates; every result of the LU family
// scales with the input by powers of two, exactly, so such a matrix is
// factored again scaled and its result scaled back.
struct ScaledInput {
  sorn::Array<double, 2> matrix;
  int exponent;
};

ScaledInput scaled_copy(const sorn::ArrayView<double, 2>& a) {
  common::Matrix copy = common::dense_copy(a);
  const double largest = common::largest_magnitude(copy.data(), copy.span().size());
  const int e = largest > 0.0 ? std::ilogb(largest) : 0;
  common::scale_pow2(copy.span(), -e);
  return {std::move(copy).into_array("invariant: a copy of a view keeps its shape and length"), e};
}

bool finite_values(const sorn::Array<double, 2>& m) {
  const std::span<const double> values(m.data(), m.shape()[0] * m.shape()[1]);
  return common::first_non_finite(values) == values.size();
}

// Whether the pivots u_jj are all finite. For a finite input that is
// whether every factor entry is: multipliers are at most 1 in magnitude
// unless their pivot column holds an infinity or NaN, which then is its
// pivot; and a non-finite entry written into a row of U or into the
// trailing block turns its whole column below non-finite (every later
// fused update keeps it so), so that column's pivot is non-finite too.
bool finite_pivots(const lu::LuDecomposition& d) {
  const std::size_t n = d.order();
  const double* f = d.factors.data();
  for (std::size_t j = 0; j < n; ++j) {
    if (!std::isfinite(f[j * n + j])) return false;
  }
  return true;
}

// Whether partial pivoting can have left the range on the copy's original,
// a finite matrix of order n whose largest magnitude is 2^e times [1, 2):
// no entry of the elimination grows beyond 2^(n-1) times the largest
// magnitude, so below 2^(e + n) < 2^1024 nothing overflows. Only then can
// an exactly zero pivot column be an overflow's work (an infinity in U
// divides the multipliers below it to zero) instead of the matrix's.
bool elimination_may_overflow(const ScaledInput& scaled) {
  const long order = static_cast<long>(scaled.matrix.shape()[0]);
  return order > 0 && static_cast<long>(scaled.exponent) + order >= 1023;
}

// The factorization of A 2^-e when the plain one of A met an exactly zero
// pivot column that an overflow may have made: null when A's own.
std::optional<ScaledInput> rescaled_after_singular(const sorn::ArrayView<double, 2>& a) {
  ScaledInput scaled = scaled_copy(a);
  if (!elimination_may_overflow(scaled)) return std::nullopt;
  return scaled;
}

Result<double> determinant(const sorn::ArrayView<double, 2>& a) {
  auto outcome = lu::lu_factor(a);
  if (!outcome) return fail(std::move(outcome).error());
  // An exactly zero pivot column (lu::SingularPivot): the determinant is 0,
  // unless the elimination overflowed on the way there.
  const auto* decomposition = std::get_if<lu::LuDecomposition>(&*outcome);
  long exponent = 0;
  if (decomposition == nullptr || !finite_pivots(*decomposition)) {
    // det(A) = det(A 2^-e) 2^(e n).
    std::optional<ScaledInput> scaled =
        decomposition == nullptr ? rescaled_after_singular(a) : std::optional<ScaledInput>(scaled_copy(a));
    if (!scaled) return 0.0;
    outcome = lu::lu_factor(scaled->matrix.view());
    if (!outcome) return fail(std::move(outcome).error());
    decomposition = std::get_if<lu::LuDecomposition>(&*outcome);
    if (decomposition == nullptr) return 0.0;
    exponent = static_cast<long>(scaled->exponent) * static_cast<long>(decomposition->order());
  }
  // The product of the pivots is carried as a mantissa in [0.5, 1) and a
  // binary exponent, so no partial product can overflow or underflow: each
  // step rounds the mantissa product exactly as the plain product would round
  // while that stays normal (scaling by powers of two is exact), and only the
  // final ldexp leaves the range, when the determinant itself does.
  double mantissa = decomposition->sign < 0 ? -1.0 : 1.0;
  for (std::size_t j = 0; j < decomposition->order(); ++j) {
    int e = 0;
    const double pivot = sorn::domain::error::expect_ok(decomposition->factors.get(j, j), "diagonal in bounds");
    mantissa *= std::frexp(pivot, &e);
    exponent += e;
    mantissa = std::frexp(mantissa, &e);
    exponent += e;
  }
  constexpr long LIMIT = 1L << 20;  // far beyond any finite double's exponent
  return std::ldexp(mantissa, static_cast<int>(std::clamp(exponent, -LIMIT, LIMIT)));
}

// A x = b through A 2^-ea and b 2^-eb, whose solution only scales (exactly)
// by 2^(eb - ea): for systems whose plain elimination or substitutions left
// the range. An error only when the solution itself is out of range; b's
// own infinities and NaNs pass through as they would unscaled.
Result<sorn::Array<double, 1>> solve_scaled(const ScaledInput& scaled, const sorn::ArrayView<double, 1>& b) {
  auto rescaled = lu::lu_decompose(scaled.matrix.view());
  if (!rescaled) return fail(std::move(rescaled).error());
  const std::size_t n = rescaled->order();
  // A wrong length is reported as the plain solve reports it.
  if (b.shape()[0] != n) return rescaled->solve(b);
  sorn::Array<double, 1> x = sorn::Array<double, 1>::from_elem(n, 0.0);
  const std::span<double> values(x.data(), n);
  for (std::size_t i = 0; i < n; ++i) values[i] = *b.get(i);
  const bool finite_b = common::first_non_finite(values) == n;
  double bmax = 0.0;
  for (double v : values) bmax = std::isfinite(v) ? std::max(bmax, std::fabs(v)) : bmax;
  const int eb = bmax > 0.0 ? std::ilogb(bmax) : 0;
  common::scale_pow2(values, -eb);
  std::vector<double> permuted(n);
  for (std::size_t i = 0; i < n; ++i) permuted[i] = values[rescaled->perm[i]];
  rescaled->solve_in_place(permuted);
  std::copy(permuted.begin(), permuted.end(), values.begin());
  if (!finite_b) {
    common::scale_pow2(values, eb - scaled.exponent);
    return x;
  }
  if (auto ok = scaling::restore_checked(values, eb - scaled.exponent, "solution entry exceeds the scalar range"); !ok)
    return fail(std::move(ok).error());
  return x;
}

Result<sorn::Array<double, 1>> solve_system(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 1>& b) {
  // The factorization comes first: a bad `a` is reported even when b's
  // length is wrong as well.
  auto outcome = lu::lu_factor(a);
  if (!outcome) return fail(std::move(outcome).error());
  const auto* plain = std::get_if<lu::LuDecomposition>(&*outcome);
  if (plain == nullptr) {
    const std::optional<ScaledInput> scaled = rescaled_after_singular(a);
    if (!scaled) return fail(std::get<lu::SingularPivot>(*outcome).error());
    return solve_scaled(*scaled, b);
  }
  auto x = plain->solve(b);
  if (!x) return x;
  const std::size_t n = plain->order();
  const std::span<const double> values(x->data(), n);
  // Pivots that overflowed leave even a finite solution meaningless; a
  // non-finite solution from finite pivots is an overflow of the
  // substitutions, unless b brought its own infinity or NaN.
  if (finite_pivots(*plain)) {
    if (common::first_non_finite(values) == n) return x;
    for (std::size_t i = 0; i < n; ++i)
      if (!std::isfinite(*b.get(i))) return x;
  }
  return solve_scaled(scaled_copy(a), b);
}

using FullPivLuResult =
    std::tuple<sorn::Array<double, 2>, sorn::Array<double, 2>, sorn::VecStorage<std::uint64_t>,
               sorn::VecStorage<std::uint64_t>>;

Result<FullPivLuResult> full_piv_lu_factors(const sorn::ArrayView<double, 2>& a) {
  auto decomposition = full_piv_lu::full_piv_lu_decompose(a);
  if (!decomposition) return fail(std::move(decomposition).error());
  // The factors are formed here too, so no numerical work holds the lock.
  const std::size_t n = decomposition->n;
  std::vector<std::uint64_t> row_perm = std::move(decomposition->row_perm);
  std::vector<std::uint64_t> col_perm = std::move(decomposition->col_perm);
  auto factors = std::move(*decomposition).into_factors();
  if (!finite_values(factors.second)) {
    // The updates overflowed. Pivots, threshold and early stop are the same
    // for A 2^-e; L is too and U scales by 2^-e.
    const ScaledInput scaled = scaled_copy(a);
    auto rerun = full_piv_lu::full_piv_lu_decompose(scaled.matrix.view());
    if (!rerun) return fail(std::move(rerun).error());
    row_perm = std::move(rerun->row_perm);
    col_perm = std::move(rerun->col_perm);
    factors = std::move(*rerun).into_factors();
    if (auto ok = scaling::restore_checked(std::span<double>(factors.second.data(), n * n), scaled.exponent,
                                           "FullPivLU factor entry exceeds the scalar range");
        !ok)
      return fail(std::move(ok).error());
  }
  return FullPivLuResult{std::move(factors.first), std::move(factors.second),
                         sorn::VecStorage<std::uint64_t>::from_vector(row_perm),
                         sorn::VecStorage<std::uint64_t>::from_vector(col_perm)};
}

PyResult<PyObject*> det_body(const FastcallArgs& call) { return matrix_entry<det_description>(call, determinant); }
// inv(A) = inv(A 2^-e) 2^-e: an inverse whose elimination overflowed is
// computed again scaled, and is an error only when it is itself out of range.
Result<sorn::Array<double, 2>> inverse(const sorn::ArrayView<double, 2>& a) {
  auto outcome = lu::lu_factor(a);
  if (!outcome) return fail(std::move(outcome).error());
  const auto* plain = std::get_if<lu::LuDecomposition>(&*outcome);
  std::optional<ScaledInput> scaled;
  if (plain == nullptr) {
    scaled = rescaled_after_singular(a);
    if (!scaled) return fail(std::get<lu::SingularPivot>(*outcome).error());
  } else if (finite_pivots(*plain)) {
    auto x = lu::inverse_of(*plain);
    if (!x || finite_values(*x)) return x;
  }
  if (!scaled) scaled = scaled_copy(a);
  auto rerun = lu::inv(scaled->matrix.view());
  if (!rerun) return rerun;
  const std::size_t n = rerun->shape()[0];
  if (auto ok = scaling::restore_checked(std::span<double>(rerun->data(), n * n), -scaled->exponent,
                                         "inverse entry exceeds the scalar range");
      !ok)
    return fail(std::move(ok).error());
  return rerun;
}

PyResult<PyObject*> inv_body(const FastcallArgs& call) { return matrix_entry<inv_description>(call, inverse); }
PyResult<PyObject*> solve_body(const FastcallArgs& call) { return system_entry<solve_description>(call, solve_system); }
PyResult<PyObject*> full_piv_lu_body(const FastcallArgs& call) {
  return matrix_entry<full_piv_lu_description>(call, full_piv_lu_factors);
}

}  // namespace

SORN_PY_ENTRY(det)
SORN_PY_ENTRY(inv)
SORN_PY_ENTRY(solve)
SORN_PY_ENTRY(full_piv_lu)

}  // namespace sorn_python::linalg
