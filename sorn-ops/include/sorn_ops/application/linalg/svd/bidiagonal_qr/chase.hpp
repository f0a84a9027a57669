// The bidiagonal QR engine: drives an upper bidiagonal matrix of order
// n >= 2, given by its diagonal d and superdiagonal e, to diagonal form by
// implicit-shift QR sweeps, and applies every rotation to the transposed
// factors Ut and Vt when they are given.
//
// The one idea: the engine decides nothing numerical by itself. Each pass
// finds the active block at the bottom of the unconverged part, then asks
// the deflation tests whether to split it, the direction rule which end to
// chase from, and the shift rule how to sweep; a 2x2 block is finished
// exactly by the triangular SVD. On success e[0 .. n-2] are exactly zero and
// d holds the signed singular values in no particular order.
//
// Classical routine: Demmel and Kahan's implicit zero-shift / shifted QR for
// bidiagonal matrices, as in LAPACK's xBDSQR (direction choice, convergence
// tests, Wilkinson shift, 2x2 blocks by xLASV2). Departures: the step limit
// grows as 6 n with a floor of 4000; the rotations of wide factors are
// recorded and applied later in column strips on the executor (xBDSQR
// applies each sweep's rotations with xLASR at once), which gives every
// element the same operations in the same order and so the same bits.
#pragma once

#include <cstddef>
#include <span>

#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/rotation.hpp"

namespace sorn_ops::application::linalg::svd::bidiagonal_qr {

// The number of counted steps (sweeps and zero chases) a run of order n may
// take. Convergence needs about two sweeps per singular value, so the limit
// grows with the order; small orders keep a floor of 4000.
std::size_t qr_step_limit(std::size_t n) noexcept;

// d: n values; e: at least n - 1 (entries past n - 2 are untouched). Ut: at
// least n rows (of the tall matrix's row length), Vt: n x n; either may be
// absent. Answers the number of counted steps, or `StorageError` "bidiagonal
// SVD QR failed to converge" when more than qr_step_limit(n) are needed.
sorn::Result<std::size_t> iterate_bidiagonal_qr(std::span<double> d, std::span<double> e, std::size_t n,
                                                FactorRows ut, FactorRows vt);

}  // namespace sorn_ops::application::linalg::svd::bidiagonal_qr
