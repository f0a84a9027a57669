// Integer and extended-range arithmetic of the scaling gate: exact bounds on
// log2(||A||_F / max|a_ij|) from a pairwise sum of squares of the entries
// divided by their largest magnitude, and the search for the smallest power
// of two that moves a magnitude into a band.
//
// The one idea: the pairwise sum keeps its own binary exponent beside a
// mantissa in (0, 2), so squares of entries that span the whole double range
// are added without ever overflowing or underflowing, and the rounding error
// of the sum is bounded by a power of two `bound` that depends only on the
// length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace sorn_ops::application::linalg::scaling {

// ceil(log2 x) for x >= 1: the bit length of x - 1.
std::int32_t ceil_log2(std::uint64_t x) noexcept;

// (E, S): sum (d_i / x)^2 = S * 2^E, summed pairwise (halves split at
// floor(len / 2)), S in (0, 2) unless every term is zero. (0, 0.0) when empty.
std::pair<std::int32_t, double> pairwise_squares(std::span<const double> d, double x) noexcept;

// ||d||^2 / x^2 in extended range: mantissa * 2^exponent, with a relative
// rounding error below `bound`.
struct RatioSum {
  double mantissa = 0.0;
  double bound = 0.0;
  std::int32_t exponent = 0;

  // None when the error bound is not below 1/2 or the sum is not a positive
  // finite mantissa.
  static std::optional<RatioSum> of(std::span<const double> d, double x) noexcept;
};

// An integer upper bound on log2(||d||_2 / x), x > 0 the largest magnitude,
// never above ceil(ceil(log2 len) / 2).
std::int32_t norm_ratio_log2(std::span<const double> d, double x) noexcept;
// The same bound from RatioSum::of(d, x) already formed (len = d's length),
// for a caller that reads the sum for more than the bound: the pairwise
// sum is then taken once.
std::int32_t norm_ratio_log2(std::uint64_t len, const std::optional<RatioSum>& r) noexcept;

// The smallest k >= 1 with a * 2^-k <= hi (as e = k) when a > hi, or with
// a * 2^k >= lo (as e = -k) when a < lo; none when lo <= a <= hi, and none
// for an infinite or NaN a, which no power of two brings into the band.
std::optional<std::int32_t> balancing_exponent(double a, double lo, double hi) noexcept;

}  // namespace sorn_ops::application::linalg::scaling
