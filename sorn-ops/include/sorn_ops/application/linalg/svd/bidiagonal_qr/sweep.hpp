// The steps of the bidiagonal QR iteration on one block (ll, m): the zero
// chases that push a negligible diagonal entry out of the block, and the
// shifted and zero-shift sweeps that chase a bulge from one end of the block
// to the other.
//
// The one idea: every rotation that changes d and e is applied at once to
// the matching two rows of Ut (rotations from the left) or Vt (from the
// right), so the matrix being decomposed stays equal to Ut^T * B * Vt after
// every step. The arithmetic on d and e does not depend on whether the
// factors are present.
#pragma once

#include <cstddef>
#include <span>

#include "sorn_ops/application/linalg/svd/bidiagonal_qr/deflation.hpp"
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/rotation.hpp"

namespace sorn_ops::application::linalg::svd::bidiagonal_qr {

// The bidiagonal pair and its factors as one sweep sees them.
struct SweepTarget {
  std::span<double> d;
  std::span<double> e;
  FactorRows ut;  // rotations from the left
  FactorRows vt;  // rotations from the right
  RotationRange range;
};

// d[j] negligible, ll <= j < m: rotations from the left annihilate row j.
void zero_chase_left(SweepTarget& t, std::size_t j, std::size_t m);
// d[m] negligible: rotations from the right annihilate column m.
void zero_chase_right(SweepTarget& t, std::size_t ll, std::size_t m);
// One implicit-shift sweep started by the pair (f, g).
void shifted_sweep(SweepTarget& t, Direction dir, std::size_t ll, std::size_t m, double f, double g);
// One sweep with a zero shift, which keeps tiny singular values accurate.
void zero_shift_sweep(SweepTarget& t, Direction dir, std::size_t ll, std::size_t m);

}  // namespace sorn_ops::application::linalg::svd::bidiagonal_qr
