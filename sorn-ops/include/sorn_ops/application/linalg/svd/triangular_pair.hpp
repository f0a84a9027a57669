// The singular value decomposition of a 2x2 upper triangular matrix
// [[f, g], [0, h]]: the last step of the bidiagonal QR iteration, taken
// whenever only a 2x2 block of the active part is left.
//
// The one idea: every hypotenuse is formed as P * sqrt((Q/P)^2 + 1) with
// P >= Q, so no square of an entry is ever formed and the answer stays
// accurate for entries anywhere in the finite range; the singular values are
// returned signed, and the caller makes them non-negative later.
#pragma once

namespace sorn_ops::application::linalg::svd {

// [[csl, snl], [-snl, csl]] * [[f, g], [0, h]] * [[csr, -snr], [snr, csr]]
//   = [[ssmax, 0], [0, ssmin]], |ssmax| >= |ssmin|.
struct TriangularSvd {
  double ssmax = 0.0;
  double ssmin = 0.0;
  double csr = 1.0;
  double snr = 0.0;
  double csl = 1.0;
  double snl = 0.0;
};

TriangularSvd triangular_svd(double f, double g, double h) noexcept;

}  // namespace sorn_ops::application::linalg::svd
