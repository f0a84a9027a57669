// Pivot-free UDU factorization A = U D Uᵀ of a symmetric float64 matrix: U
// unit upper triangular, D diagonal, columns produced from the last to the
// first.
//
// The one idea: only the diagonal and the upper triangle enter the numbers
// (the lower triangle is read by the symmetry test alone), and a pivot whose
// magnitude does not exceed 1e-12 times the largest entry stops the
// factorization: without pivoting there is no way round it.
#pragma once

#include <cstddef>

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn/infrastructure/storage/vec.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::udu {

struct UduDecomposition {
  common::Matrix u;             // 1.0 on the diagonal, multipliers above, 0.0 below
  sorn::VecStorage<double> d;  // the diagonal of D
  std::size_t n = 0;
};

// Errors, in this order: `ShapeMismatch` [r, c] vs [r, r]; `StorageError`
// "UDU input contains a non-finite value"; "UDU requires a symmetric
// matrix"; "UDU encountered a zero pivot (needs symmetric pivoting)";
// `Overflow` "UDU factor entry exceeds the scalar range" when a factor of
// finite input is itself out of range. A
// C-contiguous input is read in place; the view is never written.
sorn::domain::error::Result<UduDecomposition> decompose(const sorn::ArrayView<double, 2>& a);

// The order from which decompose takes the chain order of decompose_blocked;
// below it, the dot-product form, whose one call of the dot kernel per entry
// costs more than the chains from order 4 or 5 on. Interleaved in one
// process, median per call, dot products against chains: order 2 0.75
// against 0.80 us, 4 even, 5 1.15 against 1.05 us, 8 1.73 against 1.30 us,
// 32 22.7 against 12.6 us, 128 358 against 164 us, 159 618 against 250 us.
inline constexpr std::size_t BLOCKED_FROM = 5;

// decompose with the columns (mirrored) halved recursively down to panels of
// at most `block`, every entry one fused multiply-add chain over the finished
// columns from the last one down (0: the dot-product form). Every block size
// gives the same bits and the same errors.
sorn::domain::error::Result<UduDecomposition> decompose_blocked(const sorn::ArrayView<double, 2>& a,
                                                                std::size_t block);

}  // namespace sorn_ops::application::linalg::udu
