// The inverse from triangular factors, for all right-hand sides at once:
// X = B⁻¹ (F⁻¹ P) with F lower and B upper triangular, the columns in slabs
// on the executor.
//
// The one idea: every entry of X is one fused multiply-add chain per pass
// (over the forward steps ascending, then the backward steps descending),
// each pass's row ending with its division by the diagonal (none for a unit
// forward factor). Panels of rows run their own steps as row AXPYs and reach
// the other rows through one `tiled_gemm` product, whose per-element chain
// is the same chain; the columns of X are independent solves, so neither the
// panel size, the slab width nor the thread count changes a bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sorn_ops::application::linalg::common {

// A coefficient matrix read through strides: entry (i, k) is
// data[i * row_stride + k * col_stride].
struct Coefficients {
  const double* data;
  std::size_t row_stride, col_stride;

  double at(std::size_t i, std::size_t k) const noexcept { return data[i * row_stride + k * col_stride]; }
};

struct TriangularPair {
  std::size_t n;
  // Forward: row i loses f_ik times row k for k < i; then, unless
  // `unit_forward`, it is divided by f_ii.
  Coefficients forward;
  bool unit_forward;
  // Backward: row i loses b_ik times row k for k > i, then is divided by b_ii.
  Coefficients backward;
  // The right-hand sides: column perm[i] of the identity's row i holds 1.
  std::span<const std::size_t> perm;
};

// Writes X (n x n, row-major) into `out`. `panel` rows per substitution
// block (at least 1).
void inverse_by_slabs(const TriangularPair& t, std::size_t panel, double* out);

}  // namespace sorn_ops::application::linalg::common
