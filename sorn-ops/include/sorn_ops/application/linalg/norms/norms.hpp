// Element-wise matrix norms of float64 matrices: Frobenius (√Σx²), the sum
// of absolute values and the largest absolute value. The matrix is a flat
// collection of entries; there are no induced norms, so order "2" is the
// Frobenius norm and "inf" the largest magnitude.
//
// The one idea: a dense matrix (C- or F-contiguous) is one slice and one
// kernel call (dot product, absolute sum or absolute maximum) without a copy;
// any other layout is reduced row by row and the row results combined. Only
// a Frobenius sum of squares that overflowed or fell where underflowed
// squares could matter is summed again, from a copy scaled by a power of two,
// so the norm is infinite only when it is itself beyond the range.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"

namespace sorn_ops::application::linalg::norms {

enum class NormOrder { Frobenius, L1, Max };

// "fro", "2", "l2" -> Frobenius; "1", "l1" -> L1; "inf", "max" -> Max
// (exact, case-sensitive); anything else has no order.
std::optional<NormOrder> parse_norm_order(std::string_view text) noexcept;

// The accumulator contract: one contiguous slice folded into one value.
template <class K>
concept NormKind = requires(std::span<const double> x) {
  { K::accumulate_slice(x) } -> std::same_as<double>;
};

// Σ|x| (0.0 when empty): the absolute-sum kernel of the active family, or a
// portable loop of four two-lane accumulators.
struct NormL1 {
  static double accumulate_slice(std::span<const double> x) noexcept;
};

// max|x| (0.0 when empty). A NaN anywhere in the slice makes the result NaN,
// whichever path computes it: a norm must not report a finite size for a
// matrix holding a NaN.
struct NormMax {
  static double accumulate_slice(std::span<const double> x) noexcept;
};

static_assert(NormKind<NormL1>);
static_assert(NormKind<NormMax>);

// The norm of the view's entries; an empty matrix is 0.0 for every order.
// Fails only when the view's layout does not fit its storage.
sorn::domain::error::Result<double> matrix_norm(const sorn::ArrayView<double, 2>& a, NormOrder order);

}  // namespace sorn_ops::application::linalg::norms
