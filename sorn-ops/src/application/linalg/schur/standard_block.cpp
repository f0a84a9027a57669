// The 2×2 block standardisation (see schur/standard_block.hpp), after
// LAPACK's DLANV2: a real-eigenvalue block is made upper triangular by one
// rotation, a complex one gets equal diagonal entries and off-diagonal
// entries of opposite signs. Its arithmetic is DLANV2's; the one departure
// is the hypotenuse, DLAPY2's w·sqrt(1 + (v/w)²) (the shared
// `hypot_scaled`) without DLAPY2's NaN checks, since every block handed
// here is finite.
#include "sorn_ops/application/linalg/schur/standard_block.hpp"

#include <algorithm>
#include <cmath>

#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::schur::standard_block {

using common::hypot_scaled;
using common::sign_of;

StandardBlock standardize_block(double a, double b, double c, double d) {
  if (c == 0.0) return {a, b, c, d, 1.0, 0.0};
  if (b == 0.0) return {d, -c, 0.0, a, 0.0, 1.0};  // swap rows and columns
  if (a - d == 0.0 && sign_of(b) != sign_of(c)) return {a, b, c, d, 1.0, 0.0};

  const double eps = common::machine().eps;
  const double temp = a - d;
  const double p = 0.5 * temp;
  const double bcmax = std::max(std::fabs(b), std::fabs(c));
  const double bcmis = std::min(std::fabs(b), std::fabs(c)) * sign_of(b) * sign_of(c);
  const double scale = std::max(std::fabs(p), bcmax);
  const double z = (bcmax / scale) * bcmis + (p / scale) * p;

  if (z / scale >= 4.0 * eps) {
    // Real eigenvalues, well separated: make the block upper triangular.
    const double zz = p + sign_of(p) * (std::sqrt(z) * std::sqrt(scale));
    const double a2 = d + zz;
    const double d2 = d - (bcmax / zz) * bcmis;
    const double tau = hypot_scaled(c, zz);
    return {a2, b - c, 0.0, d2, zz / tau, c / tau};
  }

  // Complex or nearly equal real eigenvalues: equalise the diagonal first.
  // sigma and temp are brought into a range where their hypotenuse is safe.
  const double safmn2 = common::scale_pow2(1.0, -485);
  const double safmx2 = 1.0 / safmn2;
  double sigma = b + c;
  double tmp = temp;
  for (int k = 0; k < 21; ++k) {
    const double scl = std::max(std::fabs(tmp), std::fabs(sigma));
    if (scl >= safmx2) {
      sigma *= safmn2;
      tmp *= safmn2;
    } else if (scl <= safmn2) {
      sigma *= safmx2;
      tmp *= safmx2;
    } else {
      break;
    }
  }
  const double tau = hypot_scaled(sigma, tmp);
  double cs = std::sqrt(0.5 * (1.0 + std::fabs(sigma) / tau));
  double sn = -(0.5 * tmp) / (tau * cs) * sign_of(sigma);

  const double aa = a * cs + b * sn;
  const double bb = b * cs - a * sn;
  const double cc = c * cs + d * sn;
  const double dd = d * cs - c * sn;
  const double A = aa * cs + cc * sn;
  const double B = bb * cs + dd * sn;
  const double C = cc * cs - aa * sn;
  const double D = dd * cs - bb * sn;
  const double t = 0.5 * (A + D);
  StandardBlock r{t, B, C, t, cs, sn};

  if (C != 0.0) {
    if (B != 0.0) {
      if (sign_of(B) == sign_of(C)) {
        // Real after all: split the block into two 1×1 blocks.
        const double sab = std::sqrt(std::fabs(B));
        const double sac = std::sqrt(std::fabs(C));
        const double q = C < 0.0 ? -(sab * sac) : sab * sac;
        const double tau2 = 1.0 / std::sqrt(std::fabs(B + C));
        r.a = t + q;
        r.d = t - q;
        r.b = B - C;
        r.c = 0.0;
        const double cs1 = sab * tau2;
        const double sn1 = sac * tau2;
        const double cs2 = cs * cs1 - sn * sn1;
        const double sn2 = cs * sn1 + sn * cs1;
        r.cs = cs2;
        r.sn = sn2;
      }
    } else {
      r.b = -C;
      r.c = 0.0;
      r.cs = -sn;
      r.sn = cs;
    }
  }
  return r;
}

}  // namespace sorn_ops::application::linalg::schur::standard_block
