// The block reflector of one QR panel: the panel's reflectors
// H_k0 ... H_{k0+kb-1} gathered into I - V T V^T (forward, column-wise
// compact form: V unit-structured lower trapezoidal, T upper triangular) and
// applied to the trailing columns at once as three matrix products.
//
// The one idea: 32 rank-1 updates of the trailing block become
// W = V^T C, Y = -T^T W and C += V Y through the tiled GEMM, so a tall
// matrix's reduction runs mostly at the matrix-multiply kernels' speed.
#pragma once

#include <cstddef>
#include <span>

namespace sorn_ops::application::linalg::reflector_block {

// `packed` is the row-major m x n QR working matrix after columns
// k0 .. k0+kb-1 were reduced: below the diagonal of column j it holds the
// Householder vector's tail, heads[j] its leading component and taus[j] its
// tau. Rows k0 .. m-1 of columns k0+kb .. n-1 become
// H_{k0+kb-1} ... H_k0 times themselves.
void apply_panel(std::span<double> packed, std::size_t m, std::size_t n, std::size_t k0, std::size_t kb,
                 std::span<const double> heads, std::span<const double> taus);

}  // namespace sorn_ops::application::linalg::reflector_block
