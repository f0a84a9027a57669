// The power-of-two scaling gate and its three bound rules (see gate.hpp).
//
// Follows the scaling that LAPACK's drivers (DGESVD, DGEES, DGEEV) wrap
// around a decomposition: take the largest magnitude max|a_ij| (DLANGE 'M'),
// scale A with DLASCL when it lies outside a safe band, and scale the results
// back afterwards. Where it departs:
// - The factor is the smallest power of two that moves the largest magnitude
//   into the band, not cto / cfrom onto the band's end, so scaling and
//   restoring round nothing unless a value leaves the normal range.
// - The band is the decomposition's own and depends on the order and on how
//   far ||A||_F may exceed max|a_ij| (bounded from an extended-range sum of
//   squares), where LAPACK uses the fixed [sqrt(safmin) / eps, its inverse]
//   for every driver: hi keeps squares, shifts and products of the scaled
//   entries finite, lo is K = (1 + eps) sqrt(safmin / eps) or, for the SVD and
//   Francis rules, the level that keeps the absolute deflation floor below
//   eps ||A||_F if that is higher. At any practical order the band is wider
//   than LAPACK's, so ordinary matrices are left alone.
// - A matrix inside its band is not copied; the caller keeps its own view.
// - Restoring fails with `Overflow` when a restored value leaves the range,
//   where DLASCL would hand back an infinity.
#include "sorn_ops/application/linalg/scaling/gate.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <variant>

#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/application/linalg/scaling/norm_ratio.hpp"

namespace sorn_ops::application::linalg::scaling {

namespace {

using common::machine;
using common::scale_pow2;
using sorn::domain::error::SornError;

constexpr const char* BOUNDED_INTERMEDIATES =
    "the matrix order exceeds the scalar's exponent range: its bounded intermediates cannot be kept finite";
constexpr const char* DEFLATION_FLOOR =
    "the matrix order exceeds the scalar's exponent range: no scaling keeps the absolute deflation floor "
    "2^ceil(log2 n)*safmin at or below eps*||A||_F";

// K = (1 + eps) * sqrt(safmin / eps): below it, squares of entries could
// fall under the floor where eps-relative accuracy is lost.
double lower_limit() {
  const auto& c = machine();
  return (1.0 + c.eps) * std::sqrt(c.safmin / c.eps);
}

// (1 - eps) * sqrt(fmax * 2^-shift), the power of two applied exactly.
double upper_limit(std::int32_t shift) {
  const auto& c = machine();
  return (1.0 - c.eps) * std::sqrt(scale_pow2(c.fmax, -shift));
}

// f: a lower bound on log2(||A||_F / a) from the extended-range sum.
std::int32_t frobenius_floor_log2(const std::optional<RatioSum>& r) {
  if (!r) return 0;
  const std::int32_t lead = common::exponent_of((1.0 - 2.0 * r->bound) * r->mantissa) + r->exponent;
  return std::max(lead, 0) / 2;
}

// The shared checks of the SVD and Francis rules, for a deflation floor
// (safmin / eps) * 2^(q - f).
Result<Band> band_with_floor(double hi, std::int32_t q, std::int32_t f) {
  const auto& c = machine();
  const double k = lower_limit();
  const double floor = scale_pow2(c.safmin / c.eps, q - f);
  if (hi < k) return sorn::domain::error::fail(SornError::overflow(BOUNDED_INTERMEDIATES));
  if (floor > hi) return sorn::domain::error::fail(SornError::overflow(DEFLATION_FLOOR));
  return Band{std::max(floor, k), hi};
}

// The gate around a bound rule: a dense copy of the input (the only read of
// it), its largest magnitude (a non-finite entry or an all-zero matrix leaves
// it unscaled), the rule's band, and the power of two that brings the copy
// inside it.
template <class Rule>
Result<Balanced> balance(const sorn::ArrayView<double, 2>& view, Rule&& rule) {
  common::Matrix copy = common::dense_copy(view);
  const auto as_read = [&] {
    return Balanced{NotScaled{std::move(copy).into_array("invariant: a copy of a view keeps its shape and length")}};
  };
  const std::span<const double> values = copy.span();
  if (values.empty() || common::first_non_finite(values) != values.size()) return as_read();
  const double a = common::largest_magnitude(values.data(), values.size());
  if (a == 0.0) return as_read();
  Result<Band> band = rule(values, a);
  if (!band) return sorn::domain::error::fail(std::move(band).error());
  const auto e = balancing_exponent(a, band->lo, band->hi);
  if (!e) return as_read();
  scale_pow2(copy.span(), -*e);
  return Balanced{Scaled{std::move(copy).into_array("invariant: a copy of a view keeps its shape and length"), *e}};
}

}  // namespace

// ---- bound rules ---------------------------------------------------------------

Result<Band> svd_bound(std::span<const double> d, double a, std::uint64_t m, std::uint64_t n) {
  const std::optional<RatioSum> r = RatioSum::of(d, a);
  const std::int32_t g = norm_ratio_log2(d.size(), r);
  const std::int32_t c = ceil_log2(std::max<std::uint64_t>({m, n, 1}));
  const double hi = upper_limit(g + (c + 1) / 2 + 2);
  const std::int32_t q = (ceil_log2(std::max<std::uint64_t>(std::min(m, n), 1)) + 1) / 2;
  return band_with_floor(hi, q, frobenius_floor_log2(r));
}

Result<Band> francis_bound(std::span<const double> d, double a, std::uint64_t n) {
  const std::optional<RatioSum> r = RatioSum::of(d, a);
  const std::int32_t g = norm_ratio_log2(d.size(), r);
  const double hi = upper_limit(2 * g);
  const std::int32_t q = (ceil_log2(std::max<std::uint64_t>(n, 1)) + 1) / 2;
  return band_with_floor(hi, q, frobenius_floor_log2(r));
}

Result<Band> col_piv_qr_bound(std::uint64_t m) {
  const auto& c = machine();
  const double hi = upper_limit(ceil_log2(std::max<std::uint64_t>(m, 1)));
  const double k = lower_limit();
  const double floor = c.safmin / c.eps;
  if (k > hi) return sorn::domain::error::fail(SornError::overflow(BOUNDED_INTERMEDIATES));
  if (floor > hi) return sorn::domain::error::fail(SornError::overflow(DEFLATION_FLOOR));
  return Band{std::max(floor, k), hi};
}

// ---- the gate --------------------------------------------------------------------

Result<Balanced> balanced_svd(const sorn::ArrayView<double, 2>& a, std::uint64_t rows, std::uint64_t cols) {
  return balance(a, [&](std::span<const double> d, double x) { return svd_bound(d, x, rows, cols); });
}

Result<Balanced> balanced_francis(const sorn::ArrayView<double, 2>& a, std::uint64_t n) {
  return balance(a, [&](std::span<const double> d, double x) { return francis_bound(d, x, n); });
}

Result<Balanced> balanced_col_piv_qr(const sorn::ArrayView<double, 2>& a) {
  const std::uint64_t m = a.shape()[0];
  return balance(a, [&](std::span<const double>, double) { return col_piv_qr_bound(m); });
}

const sorn::Array<double, 2>& matrix_of(const Balanced& b) noexcept {
  return std::visit([](const auto& outcome) -> const sorn::Array<double, 2>& { return outcome.matrix; }, b);
}

std::int32_t exponent_to_restore(const Balanced& b) noexcept {
  const auto* scaled = std::get_if<Scaled>(&b);
  return scaled == nullptr ? 0 : scaled->exponent;
}

// ---- restoring results -------------------------------------------------------------

Result<void> restore_checked(std::span<double> values, std::int32_t e, const char* message) {
  scale_pow2(values, e);
  if (common::first_non_finite(values) != values.size()) {
    return sorn::domain::error::fail(SornError::overflow(message));
  }
  return {};
}

Result<void> restore(std::span<double> values, std::int32_t e) {
  return restore_checked(values, e, "eigenvalue exceeds the scalar range");
}

}  // namespace sorn_ops::application::linalg::scaling
