// Trace of a square float64 matrix: the diagonal added in order with plain
// float64 additions starting from +0.0 (so the trace of [[-0.0]] is +0.0).
// Only the diagonal is read; NaN and infinities propagate. A running sum of
// finite entries that overflowed is summed again scaled by a power of two,
// so the trace is infinite only when it is itself beyond the range.
#pragma once

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"

namespace sorn_ops::application::linalg::products {

// `ShapeMismatch` [m, c] vs [m, m] for a non-square view; 0.0 for 0 x 0; the
// layout error of a view that does not fit its storage.
sorn::domain::error::Result<double> trace(const sorn::ArrayView<double, 2>& a);

}  // namespace sorn_ops::application::linalg::products
