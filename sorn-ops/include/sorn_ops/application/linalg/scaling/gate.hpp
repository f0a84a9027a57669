// The power-of-two scaling gate: before a decomposition whose intermediates
// (squares, shifts, absolute deflation floors) would leave the double range,
// the input is multiplied by 2^-e so that its largest magnitude lies in a
// band [lo, hi] that depends on the decomposition (the bound rule); after it,
// the caller multiplies the affected results by 2^e and fails if they leave
// the range (`restore_checked`).
//
// The one idea: the factor is a power of two, so scaling and restoring are
// exact whenever nothing leaves the normal range; a matrix already inside its
// band is left as it is (`NotScaled`). Non-finite input is not the gate's
// business: it is `NotScaled`, and the caller's own finiteness check reports
// it in the caller's words.
//
// The gate reads the input once, into a private copy that both outcomes
// carry, and the caller works on that copy and never on its view again:
// another thread may write to the caller's array during the call, and a
// second read could then meet an infinity that the first one did not
// (a balancing exponent sought for it, or a decomposition fed a value its
// checks never saw).
#pragma once

#include <cstdint>
#include <span>
#include <variant>

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"

namespace sorn_ops::application::linalg::scaling {

using sorn::domain::error::Result;

struct NotScaled {
  sorn::Array<double, 2> matrix;  // the input as read, row-major
};
struct Scaled {
  sorn::Array<double, 2> matrix;  // every entry times 2^-exponent, row-major, the input's shape
  std::int32_t exponent = 0;
};
using Balanced = std::variant<NotScaled, Scaled>;

// The matrix the caller decomposes, and the exponent to restore by (0 when
// not scaled).
const sorn::Array<double, 2>& matrix_of(const Balanced& b) noexcept;
std::int32_t exponent_to_restore(const Balanced& b) noexcept;

// The safe band of the largest magnitude.
struct Band {
  double lo = 0.0;
  double hi = 0.0;
};

// ---- bound rules ---------------------------------------------------------------
// `d` is the dense copy of the input and `a` its largest magnitude (> 0).
// Errors: the two `Overflow` texts of an order too large for the exponent
// range (impossible for doubles and orders that fit 64 bits).

// SVD and singular values of an m x n matrix.
Result<Band> svd_bound(std::span<const double> d, double a, std::uint64_t m, std::uint64_t n);
// Real Schur form and eigenvalues of a square matrix of order n >= 1.
Result<Band> francis_bound(std::span<const double> d, double a, std::uint64_t n);
// Column-pivoted QR of a matrix with m rows.
Result<Band> col_piv_qr_bound(std::uint64_t m);

// ---- the gate --------------------------------------------------------------------

Result<Balanced> balanced_svd(const sorn::ArrayView<double, 2>& a, std::uint64_t rows, std::uint64_t cols);
Result<Balanced> balanced_francis(const sorn::ArrayView<double, 2>& a, std::uint64_t n);
Result<Balanced> balanced_col_piv_qr(const sorn::ArrayView<double, 2>& a);

// ---- restoring results -------------------------------------------------------------

// Every value times 2^e (scalbn-exact); then the first infinite or NaN value
// fails with `Overflow` `message` (a string literal naming the result, such
// as "R entry exceeds the scalar range"). All values are scaled before the
// check.
Result<void> restore_checked(std::span<double> values, std::int32_t e, const char* message);
// restore_checked with "eigenvalue exceeds the scalar range".
Result<void> restore(std::span<double> values, std::int32_t e);

}  // namespace sorn_ops::application::linalg::scaling
