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
