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
#include <array>
#include <bit>
#include <cmath>

#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

namespace sorn_ops::application::linalg::scaling {

namespace {
using common::exponent_of;
using common::scale_pow2;
}  // namespace

std::int32_t ceil_log2(std::uint64_t x) noexcept {
  return x <= 1 ? 0 : static_cast<std::int32_t>(std::bit_width(x - 1));
}

namespace {

// x 2^n for -1022 <= n <= 0: one multiplication by the exact power of two,
// which is what scale_pow2 does in that range, without its step table (the
// sum below calls it twice per node).
double times_pow2(double x, std::int32_t n) noexcept {
  return n == 0 ? x : x * std::bit_cast<double>(static_cast<std::uint64_t>(1023 + n) << 52);
}

// Terms squared ahead of the sum in blocks of this many: the block's
// quotients and squares run as one loop, so the divisions overlap instead of
// waiting on the recursion's calls. The same two roundings per term (d / x,
// then its square), so the sum keeps its bits.
constexpr std::size_t SQUARED_BLOCK = 64;

// A node of the pairwise sum: its two halves brought to the larger exponent
// and added, the mantissa halved once it reaches 2.
std::pair<std::int32_t, double> joined(std::pair<std::int32_t, double> a, std::pair<std::int32_t, double> b) noexcept {
  const std::int32_t top = std::max(a.first, b.first);
  const double s = times_pow2(a.second, a.first - top) + times_pow2(b.second, b.first - top);
  if (s >= 2.0) return {top + 1, s * 0.5};
  return {top, s};
}

// The pairwise sum over precomputed squares q[0 .. len-1], len >= 1; pairs
// of leaves are joined in place (their shifts are zero), halving the calls.
std::pair<std::int32_t, double> sum_of_squared(const double* q, std::size_t len) noexcept {
  if (len == 1) return {0, q[0]};
  if (len == 2) return joined({0, q[0]}, {0, q[1]});
  const std::size_t h = len / 2;
  return joined(sum_of_squared(q, h), sum_of_squared(q + h, len - h));
}

// The pairwise sum of (d[i] / x)^2 over d[0 .. len-1], len >= 1: the same
// tree as sum_of_squared, its subtrees of up to SQUARED_BLOCK terms summed
// from their squares.
std::pair<std::int32_t, double> squares_of(const double* d, std::size_t len, double x) noexcept {
  if (len <= SQUARED_BLOCK) {
    double q[SQUARED_BLOCK];
    for (std::size_t i = 0; i < len; ++i) {
      const double r = d[i] / x;
      q[i] = r * r;
    }
    return sum_of_squared(q, len);
  }
  const std::size_t h = len / 2;
  return joined(squares_of(d, h, x), squares_of(d + h, len - h, x));
}

// From this many terms the subtrees SUBTREE_DEPTH levels below the root
// (32 of them) are summed on the executor and joined on the calling thread
// in the tree's own order: the same tree, so the same bits, whichever
// thread sums a subtree. One thread takes about 4 ns a term. singular_values,
// interleaved in one process against the serial sum, eight processors:
// 3000x300 and 2000x200 0.90, 4000x100 0.93, 1024x1024 0.96, 512x512 0.95;
// one processor even.
constexpr std::size_t PARALLEL_MIN_TERMS = std::size_t{1} << 17;
constexpr std::size_t SUBTREE_DEPTH = 5;
constexpr std::size_t SUBTREES = std::size_t{1} << SUBTREE_DEPTH;

using Node = std::pair<std::int32_t, double>;

// The subtrees `depth` levels below the node over [offset, offset + len),
// left to right, as squares_of splits them (a node of at most
// SQUARED_BLOCK terms is not split).
void subtrees_of(std::size_t offset, std::size_t len, std::size_t depth, std::array<std::size_t, SUBTREES>& offsets,
                 std::array<std::size_t, SUBTREES>& lens, std::size_t& count) noexcept {
  if (depth == 0 || len <= SQUARED_BLOCK) {
    offsets[count] = offset;
    lens[count] = len;
    ++count;
    return;
  }
  const std::size_t h = len / 2;
  subtrees_of(offset, h, depth - 1, offsets, lens, count);
  subtrees_of(offset + h, len - h, depth - 1, offsets, lens, count);
}

// The node over len terms from the subtrees' sums, taken in order from
// `next`.
Node joined_subtrees(std::size_t len, std::size_t depth, const Node*& next) noexcept {
  if (depth == 0 || len <= SQUARED_BLOCK) return *next++;
  const std::size_t h = len / 2;
  const Node left = joined_subtrees(h, depth - 1, next);
  return joined(left, joined_subtrees(len - h, depth - 1, next));
}

Node squares_on_all_cores(const double* d, std::size_t len, double x) noexcept {
  std::array<std::size_t, SUBTREES> offsets{}, lens{};
  std::size_t count = 0;
  subtrees_of(0, len, SUBTREE_DEPTH, offsets, lens, count);
  std::array<Node, SUBTREES> sums{};
  try {
    infrastructure::parallel::schedule_unit_shares(
        count, std::min<std::uint64_t>(count, infrastructure::parallel::parallel_capacity()),
        [&](std::uint64_t first, std::uint64_t n) {
          for (std::uint64_t t = first; t < first + n; ++t) sums[t] = squares_of(d + offsets[t], lens[t], x);
        });
  } catch (...) {
    // No executor could be made (no threads or memory for it): the same
    // tree on this thread, rather than an error from a sum.
    return squares_of(d, len, x);
  }
  const Node* next = sums.data();
  return joined_subtrees(len, SUBTREE_DEPTH, next);
}

}  // namespace

std::pair<std::int32_t, double> pairwise_squares(std::span<const double> d, double x) noexcept {
  if (d.empty()) return {0, 0.0};
  if (d.size() >= PARALLEL_MIN_TERMS) return squares_on_all_cores(d.data(), d.size(), x);
  return squares_of(d.data(), d.size(), x);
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
  return norm_ratio_log2(d.size(), RatioSum::of(d, x));
}

std::int32_t norm_ratio_log2(std::uint64_t len, const std::optional<RatioSum>& r) noexcept {
  // ||d||_2 <= sqrt(len) * x whatever the rounding.
  const std::int32_t cap = (ceil_log2(std::max<std::uint64_t>(len, 1)) + 1) / 2;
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
  if (!std::isfinite(a) || (lo <= a && a <= hi)) return std::nullopt;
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
