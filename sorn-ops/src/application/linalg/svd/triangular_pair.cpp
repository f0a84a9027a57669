// The signed 2x2 triangular SVD (see triangular_pair.hpp).
#include "sorn_ops/application/linalg/svd/triangular_pair.hpp"

#include <cmath>
#include <utility>

#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::svd {

namespace {

// 2^-53: below this ratio f/g, g alone decides the larger singular value.
constexpr double TINY_RATIO = 1.1102230246251565e-16;

// sqrt(x^2 + y^2) without forming either square (the sum 1 + r^2 is the
// same rounding in either order).
constexpr auto hyp = common::hypot_scaled;
constexpr auto sg = common::sign_of;

}  // namespace

TriangularSvd triangular_svd(double f, double g, double h) noexcept {
  double ft = f;
  double ht = h;
  double fa = std::fabs(f);
  double ha = std::fabs(h);
  // pmax names the entry of largest magnitude: 1 for f, 2 for g, 3 for h.
  int pmax = 1;
  const bool swapped = ha > fa;
  if (swapped) {
    pmax = 3;
    std::swap(ft, ht);
    std::swap(fa, ha);
  }

  double ssmax = 0.0;
  double ssmin = 0.0;
  double clt = 1.0;
  double slt = 0.0;
  double crt = 1.0;
  double srt = 0.0;
  bool done = false;
  if (g == 0.0) {
    // Already diagonal.
    ssmin = ha;
    ssmax = fa;
    done = true;
  } else {
    const double ga = std::fabs(g);
    if (ga > fa) {
      pmax = 2;
      if (fa / ga < TINY_RATIO) {
        // g dwarfs both diagonal entries: its magnitude is the larger value
        // to working precision, and the smaller follows without cancellation.
        ssmax = ga;
        ssmin = ha > 1.0 ? fa / (ga / ha) : (fa / ga) * ha;
        clt = 1.0;
        slt = ht / g;
        srt = 1.0;
        crt = ft / g;
        done = true;
      }
    }
    if (!done) {
      const double dd = fa - ha;
      // dd == fa only when ha is negligible next to fa (or fa infinite).
      const double l = dd == fa ? 1.0 : dd / fa;
      const double mm = g / ft;
      double t = 2.0 - l;
      const double s = hyp(t, mm);
      const double r = l == 0.0 ? std::fabs(mm) : hyp(l, mm);
      const double a = (s + r) * 0.5;
      ssmin = ha / a;
      ssmax = fa * a;
      if (mm * mm == 0.0) {
        if (l == 0.0) {
          t = 2.0;
          if (ft < 0.0) t = -t;
          if (g < 0.0) t = -t;
        } else {
          t = g / (ft < 0.0 ? -dd : dd) + mm / t;
        }
      } else {
        t = (mm / (s + t) + mm / (r + l)) * (1.0 + a);
      }
      const double len = hyp(t, 2.0);
      crt = 2.0 / len;
      srt = t / len;
      clt = (crt + srt * mm) / a;
      slt = (ht / ft) * srt / a;
      ssmax = std::fabs(ssmax);
    }
  }

  TriangularSvd out;
  if (swapped) {
    out.csl = srt;
    out.snl = crt;
    out.csr = slt;
    out.snr = clt;
  } else {
    out.csl = clt;
    out.snl = slt;
    out.csr = crt;
    out.snr = srt;
  }
  // The signs make the rotated matrix equal diag(ssmax, ssmin) exactly in
  // sign, not only in magnitude.
  double tsign = 1.0;
  if (pmax == 1) tsign = sg(out.csr) * sg(out.csl) * sg(f);
  if (pmax == 2) tsign = sg(out.snr) * sg(out.csl) * sg(g);
  if (pmax == 3) tsign = sg(out.snr) * sg(out.snl) * sg(h);
  out.ssmax = std::copysign(std::fabs(ssmax), tsign);
  out.ssmin = std::copysign(std::fabs(ssmin), tsign * sg(f) * sg(h));
  return out;
}

}  // namespace sorn_ops::application::linalg::svd
