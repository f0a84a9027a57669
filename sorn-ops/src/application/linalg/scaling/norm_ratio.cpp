// Extended-range sums of squares and exponent searches of the scaling gate
// (see norm_ratio.hpp).
//
// The sum of squares follows the (scale, sumsq) form of LAPACK's classical
// DLASSQ and the reference DNRM2: every term is squared only after division
// by a scale, so ||d||^2 / x^2 is formed without overflow. Where it departs:
// - The scale is the largest magnitude x, known beforehand, so no term ever
//   exceeds 1 and the running rescale of DLASSQ is not needed.
// - The terms are added pairwise, as N. J. Higham analyses it ("The accuracy
//   of floating point summation", SIAM J. Sci. Comput. 14 (1993)), each
//   partial sum a mantissa in (0, 2) beside its own binary exponent: the
//   relative error is then bounded by a power of two that depends only on
//   ceil(log2 len), and `norm_ratio_log2` uses that bound to make its
//   integer answer a true upper bound, not an estimate.
// - The results are exponents (bounds on log2 of the ratio), not the norm.
#include "sorn_ops/application/linalg/scaling/norm_ratio.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::scaling {

namespace {
using common::exponent_of;
using common::scale_pow2;
}  // namespace

std::int32_t ceil_log2(std::uint64_t x) noexcept {
  return x <= 1 ? 0 : static_cast<std::int32_t>(std::bit_width(x - 1));
}

std::pair<std::int32_t, double> pairwise_squares(std::span<const double> d, double x) noexcept {
  if (d.empty()) return {0, 0.0};
  if (d.size() == 1) {
    const double q = d[0] / x;
    return {0, q * q};
  }
  const std::size_t h = d.size() / 2;
  const auto [e1, s1] = pairwise_squares(d.first(h), x);
  const auto [e2, s2] = pairwise_squares(d.subspan(h), x);
  const std::int32_t top = std::max(e1, e2);
  const double s = scale_pow2(s1, e1 - top) + scale_pow2(s2, e2 - top);
  if (s >= 2.0) return {top + 1, s * 0.5};
  return {top, s};
}

std::optional<RatioSum> RatioSum::of(std::span<const double> d, double x) noexcept {
  const std::uint64_t len = d.size();
  const std::int32_t c = ceil_log2(std::max<std::uint64_t>(len, 1));
  // The pairwise sum's relative error grows with its depth c; the first term
  // covers the (never practical) case of lengths near the subnormal range.
  const std::int32_t t = std::max(ceil_log2(std::max<std::uint64_t>(4 * len, 1)) - 1074,
                                  ceil_log2(static_cast<std::uint64_t>(4 * c + 12)) - 53);
  const double bound = scale_pow2(1.0, t + 1);
  if (2.0 * bound >= 1.0) return std::nullopt;
  const auto [e, s] = pairwise_squares(d, x);
  if (!(s > 0.0) || !std::isfinite(s)) return std::nullopt;
  return RatioSum{s, bound, e};
}

std::int32_t norm_ratio_log2(std::span<const double> d, double x) noexcept {
  // ||d||_2 <= sqrt(len) * x whatever the rounding.
  const std::int32_t cap = (ceil_log2(std::max<std::uint64_t>(d.size(), 1)) + 1) / 2;
  const auto r = RatioSum::of(d, x);
  if (!r) return cap;
  const double s = r->mantissa;
  std::int32_t p = exponent_of(s);
  const double floor_pow = scale_pow2(1.0, p);
  if (s != floor_pow) p += 1;
  // S may sit just below 2^p only by rounding: then the true sum may reach it.
  const double pow_p = scale_pow2(1.0, p);
  if (s < pow_p && (1.0 - r->bound) * pow_p < s) p += 1;
  return std::min(cap, (r->exponent + p + 1) / 2);
}

std::optional<std::int32_t> balancing_exponent(double a, double lo, double hi) noexcept {
  if (lo <= a && a <= hi) return std::nullopt;
  if (a > hi) {
    std::int32_t k = std::max(1, exponent_of(a) - exponent_of(hi));
    while (scale_pow2(a, -k) > hi) ++k;
    while (k >= 2 && scale_pow2(a, -(k - 1)) <= hi) --k;
    return k;
  }
  std::int32_t k = std::max(1, exponent_of(lo) - exponent_of(a));
  while (scale_pow2(a, k) < lo) ++k;
  while (k >= 2 && scale_pow2(a, k - 1) >= lo) --k;
  return -k;
}

}  // namespace sorn_ops::application::linalg::scaling
