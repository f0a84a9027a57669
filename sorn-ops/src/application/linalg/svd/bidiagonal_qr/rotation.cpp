// Givens rotations (see rotation.hpp).
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/rotation.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::svd::bidiagonal_qr {

RotationRange RotationRange::of_machine() {
  const auto& mc = common::machine();
  return RotationRange{std::sqrt(mc.safmin) * (1.0 + mc.eps), std::sqrt(mc.fmax / 2.0) * (1.0 - mc.eps)};
}

Rotation make_rotation(double f, double g, const RotationRange& range) noexcept {
  if (g == 0.0) return Rotation{1.0, 0.0, f};
  const double big = std::max(std::fabs(f), std::fabs(g));
  // The common case squares f and g as they are; only inputs whose squares
  // could leave the range are brought near 1 first.
  if ((big < range.rtmin || big > range.rtmax) && std::isfinite(big)) {
    const int k = common::exponent_of(big);
    const double fs = common::scale_pow2(f, -k);
    const double gs = common::scale_pow2(g, -k);
    const double h = std::sqrt(fs * fs + gs * gs);
    const double w = 1.0 / h;
    return Rotation{fs * w, gs * w, common::scale_pow2(h, k)};
  }
  const double h = std::sqrt(f * f + g * g);
  const double w = 1.0 / h;
  return Rotation{f * w, g * w, h};
}

void rotate_rows(const FactorRows& x, std::size_t a, std::size_t b, double c, double s) {
  if (x.data == nullptr) return;
  if (a >= x.rows || b >= x.rows) {
    sorn_base::fatal("index out of bounds: rotation of rows " + std::to_string(a) + " and " + std::to_string(b) +
                     " of a factor with " + std::to_string(x.rows) + " rows");
  }
  double* __restrict ra = x.data + a * x.cols;
  double* __restrict rb = x.data + b * x.cols;
  const std::size_t n = x.cols;
  // Two columns per step: independent chains the compiler keeps in one
  // vector register each; the rounding of every element is the same as in
  // a one-column loop.
  std::size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    const double x0 = ra[k];
    const double x1 = ra[k + 1];
    const double y0 = rb[k];
    const double y1 = rb[k + 1];
    ra[k] = s * y0 + c * x0;
    ra[k + 1] = s * y1 + c * x1;
    rb[k] = y0 * c - x0 * s;
    rb[k + 1] = y1 * c - x1 * s;
  }
  if (k < n) {
    const double x0 = ra[k];
    const double y0 = rb[k];
    ra[k] = s * y0 + c * x0;
    rb[k] = y0 * c - x0 * s;
  }
}

}  // namespace sorn_ops::application::linalg::svd::bidiagonal_qr
