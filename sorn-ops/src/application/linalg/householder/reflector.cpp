// Householder reflectors (see reflector.hpp).
//
// The reflection is A. S. Householder's, "Unitary triangularization of a
// nonsymmetric matrix", J. ACM 5 (1958); the generator plays the part of
// LAPACK's DLARFG and the applications that of DLARF (SIDE = 'L' on a block,
// 'R' on one row). Where it departs from those routines:
// - v is not normalized to v0 = 1: it stays (x0 - beta, x1, ...) in the
//   scaled units, and tau = 2 / (v^T v) is computed from the stored v rather
//   than as (beta - alpha) / beta, so tau belongs to the vector actually kept
//   and the tail needs no division by v0.
// - Overflow and underflow are kept away by one exact power-of-two scaling of
//   x to a largest magnitude in [1, 2) before two plain sums of squares, in
//   place of DNRM2's running scale and DLARFG's loop that rescales by
//   1/safmin while beta is tiny: one scaling, exact, that also covers a
//   subnormal x.
// - Where DLARFG returns tau = 0 (H = I) this returns no reflector (one
//   entry, a tail that is exactly zero, an all-zero x), and the caller skips
//   the step; beta is negative for x0 = +0 and x0 = -0 alike.
// - The left application forms w^T = v^T A as AXPYs of whole rows, scales w
//   by tau once and subtracts v_i w^T from each row: the row-major block is
//   walked only along its rows, with unit stride, where DLARF's DGEMV and
//   DGER work column by column. Unlike DLARF it does not trim trailing zeros
//   of v, a shortcut that would pay only on sparse columns.
#include "sorn_ops/application/linalg/householder/reflector.hpp"

#include <cmath>
#include <string>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::householder {

namespace {
using Kernels = domain::scalar::Scalar<double>;
using common::exponent_of;
using common::scale_pow2;
}  // namespace

std::optional<Reflector> reflector(std::span<const double> x) {
  const std::size_t m = x.size();
  if (m == 0) return std::nullopt;
  bool tail_is_zero = true;
  for (std::size_t i = 1; i < m; ++i) tail_is_zero = tail_is_zero && x[i] == 0.0;
  if (tail_is_zero) return std::nullopt;

  sorn::VecStorage<double> w = sorn::VecStorage<double>::copy_of(x);
  // The comparison is false for NaN, so NaN entries never become the maximum.
  double a = 0.0;
  for (double value : w.span()) {
    if (std::fabs(value) > a) a = std::fabs(value);
  }
  if (a == 0.0) return std::nullopt;

  // Scaled so the largest magnitude lies in [1, 2): the squares below stay
  // far from both ends of the exponent range.
  const int k = exponent_of(a);
  scale_pow2(w.span(), -k);

  double sigma = 0.0;
  for (double value : w.span()) sigma += value * value;
  // beta opposes x0 so that v0 = x0 - beta adds magnitudes: no cancellation.
  const double beta_scaled = w[0] >= 0.0 ? -std::sqrt(sigma) : std::sqrt(sigma);
  w[0] = w[0] - beta_scaled;
  double t = 0.0;
  for (double value : w.span()) t += value * value;

  Reflector h;
  h.tau = 2.0 / t;
  h.beta = scale_pow2(beta_scaled, k);
  h.v = std::move(w);
  return h;
}

void apply_left(const Reflector& h, std::span<double> data, std::size_t stride, std::size_t r0, std::size_t c0,
                std::size_t c1, std::vector<double>& scratch) {
  if (c0 >= c1) return;
  const std::size_t width = c1 - c0;
  const std::size_t m = h.v.size();
  auto row = [&](std::size_t i) {
    const std::size_t start = (r0 + i) * stride + c0;
    if (start > data.size() || width > data.size() - start) {
      sorn_base::fatal("apply_left: row " + std::to_string(r0 + i) + " of the block lies outside the matrix");
    }
    return data.subspan(start, width);
  };
  // The scratch holds w (width entries) and then -v (m entries), so the
  // second pass is one row-AXPY sweep with per-row coefficients -v_i.
  scratch.assign(width + m, 0.0);
  const std::span<double> w(scratch.data(), width);
  const std::span<double> negated(scratch.data() + width, m);
  // w^T = v^T A, one row at a time so every pass is contiguous.
  for (std::size_t i = 0; i < m; ++i) Kernels::axpy_slice(row(i), w, h.v[i]);
  for (double& value : w) value *= h.tau;
  for (std::size_t i = 0; i < m; ++i) negated[i] = 0.0 - h.v[i];
  // A -= v w^T: the block's rows, checked above, share the row stride.
  if (m == 0) return;
  if (stride < width) sorn_base::fatal("apply_left: row stride below the block width");
  const std::span<double> block = data.subspan(r0 * stride + c0, (m - 1) * stride + width);
  Kernels::axpy_rows(negated, w, block, stride, m, width);
}

void apply_right(const Reflector& h, std::span<double> row) {
  const double d = Kernels::dot_slice(row, h.v.span());
  Kernels::axpy_slice(h.v.span(), row, 0.0 - d * h.tau);
}

}  // namespace sorn_ops::application::linalg::householder
