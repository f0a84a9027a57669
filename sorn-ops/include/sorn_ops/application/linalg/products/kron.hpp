// Kronecker product of two float64 matrices: for a (p x q) and b (r x s) the
// (p*r) x (q*s) matrix whose element (i*r + k, j*s + l) is a[i][j] * b[k][l].
//
// The one idea: the output starts zero-filled and a zero entry of a (either
// sign) leaves its whole block untouched, so a sparse a costs only its
// non-zero blocks — and a zero of a keeps its block zero even against an
// infinity or NaN in b.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"

namespace sorn_ops::application::linalg::products::kronecker {

using sorn::domain::error::Result;

// The output shape [p*r, q*s]. Errors, in this order: a view whose layout
// does not fit its storage (a, then b); `Overflow` "kronecker output row
// count", "kronecker output column count", "kronecker output element count".
Result<std::array<std::uint64_t, 2>> output_shape(const sorn::ArrayView<double, 2>& a,
                                                  const sorn::ArrayView<double, 2>& b);

// Writes the non-zero blocks into `out`: a zero-filled row-major buffer of
// the output shape's element count (views already accepted by output_shape).
void fill(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 2>& b, std::span<double> out);

// output_shape, a zero-filled output, fill.
Result<sorn::Array<double, 2>> kron(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 2>& b);

}  // namespace sorn_ops::application::linalg::products::kronecker
