// Deflation tests, direction choice and shifts of the bidiagonal QR
// iteration (see deflation.hpp).
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/deflation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::svd::bidiagonal_qr {

namespace {

using common::machine;
using common::scale_pow2;

// eps^(7/8) = 2^-45.5, written by its bits so it is the same on every build.
const double TOL = std::bit_cast<double>(std::uint64_t{0x3D16A09E667F3BCD});

// One step of the smallest-singular-value estimate; quotient first.
double shrink(double dk, double mu, double ej) noexcept {
  return std::fabs(dk) * (mu / (mu + std::fabs(ej)));
}

[[noreturn, gnu::noinline, gnu::cold]] void past_the_end(std::size_t i, std::size_t size) {
  sorn_base::fatal("index out of bounds: the bidiagonal entry " + std::to_string(i) + " lies past the " +
                   std::to_string(size) + " given");
}

inline double at(std::span<const double> v, std::size_t i) {
  if (i >= v.size()) [[unlikely]] past_the_end(i, v.size());
  return v[i];
}

void require_oriented(const OrientedBlock& b) {
  if (b.ll >= b.m) sorn_base::fatal("invariant: an oriented block has at least two rows");
}

}  // namespace

// ---- per-run thresholds ---------------------------------------------------------

Deflation Deflation::new_for(std::span<const double> d, std::span<const double> e, std::size_t n) {
  if (d.empty()) sorn_base::fatal("invariant: the deflation thresholds need a non-empty diagonal");
  double mu = std::fabs(d[0]);
  double smin = mu;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    if (smin == 0.0) break;
    mu = shrink(at(d, i + 1), mu, at(e, i));
    if (mu < smin) smin = mu;
  }
  Deflation out;
  out.tol = TOL;
  out.thresh = std::max((smin / std::sqrt(static_cast<double>(n))) * TOL, machine().safmin);
  out.n = n;
  return out;
}

// ---- split tests ------------------------------------------------------------------

Deflation::Scan Deflation::scan(Direction dir, const OrientedBlock& b) const {
  require_oriented(b);
  // A comparison with NaN is false: a NaN entry is never negligible.
  if (dir == Direction::Down) {
    if (std::fabs(at(b.e, b.m - 1)) <= tol * std::fabs(at(b.d, b.m))) return {b.m - 1, 0.0};
    double mu = std::fabs(at(b.d, b.ll));
    double sminl = mu;
    for (std::size_t j = b.ll; j < b.m; ++j) {
      if (std::fabs(at(b.e, j)) <= tol * mu) return {j, 0.0};
      mu = shrink(at(b.d, j + 1), mu, b.e[j]);
      sminl = std::min(sminl, mu);
    }
    return {std::nullopt, sminl};
  }
  if (std::fabs(at(b.e, b.ll)) <= tol * std::fabs(at(b.d, b.ll))) return {b.ll, 0.0};
  double mu = std::fabs(at(b.d, b.m));
  double sminl = mu;
  for (std::size_t j = b.m; j-- > b.ll;) {
    if (std::fabs(at(b.e, j)) <= tol * mu) return {j, 0.0};
    mu = shrink(at(b.d, j), mu, b.e[j]);
    sminl = std::min(sminl, mu);
  }
  return {std::nullopt, sminl};
}

std::optional<std::size_t> Deflation::split(Direction dir, const OrientedBlock& b) const {
  return scan(dir, b).split;
}

bool Deflation::shift_ruins_accuracy_given(double sminl, const OrientedBlock& b) const {
  double smax = 0.0;
  for (std::size_t j = b.ll; j <= b.m; ++j) smax = std::max(smax, std::fabs(at(b.d, j)));
  for (std::size_t j = b.ll; j < b.m; ++j) smax = std::max(smax, std::fabs(at(b.e, j)));
  if (smax == 0.0) return false;
  const double floor = std::max(machine().eps, tol / 100.0);
  return floor >= (static_cast<double>(n) * tol) * (sminl / smax);
}

bool Deflation::shift_ruins_accuracy(Direction dir, const OrientedBlock& b) const {
  require_oriented(b);
  // The same recurrence as the split test, walked to the end of the block.
  double mu = 0.0;
  double sminl = 0.0;
  if (dir == Direction::Down) {
    mu = sminl = std::fabs(at(b.d, b.ll));
    for (std::size_t j = b.ll; j < b.m; ++j) {
      mu = shrink(at(b.d, j + 1), mu, at(b.e, j));
      sminl = std::min(sminl, mu);
    }
  } else {
    mu = sminl = std::fabs(at(b.d, b.m));
    for (std::size_t j = b.m; j-- > b.ll;) {
      mu = shrink(at(b.d, j), mu, at(b.e, j));
      sminl = std::min(sminl, mu);
    }
  }
  return shift_ruins_accuracy_given(sminl, b);
}

// ---- direction and negligible diagonal --------------------------------------------

Direction choose_direction(std::span<const double> d, std::size_t ll, std::size_t m,
                           std::optional<Direction> previous, std::size_t old_ll, std::size_t old_m) noexcept {
  if (previous && !(ll > old_m || m < old_ll)) return *previous;
  // Unordered comparisons (NaN) chase upwards.
  return std::fabs(d[ll]) >= std::fabs(d[m]) ? Direction::Down : Direction::Up;
}

std::optional<std::size_t> negligible_diagonal(const OrientedBlock& b) {
  for (std::size_t j = b.ll; j <= b.m; ++j) {
    double s = 0.0;
    if (j > b.ll) s = std::fabs(at(b.e, j - 1));
    if (j < b.m) s = s + std::fabs(at(b.e, j));
    // |d[j]| is lost when added to its neighbours: as good as zero.
    if (std::fabs(at(b.d, j)) + s == s) return j;
  }
  return std::nullopt;
}

// ---- shift ---------------------------------------------------------------------------

ShiftRange ShiftRange::of_machine() {
  const auto& mc = machine();
  ShiftRange r;
  r.lo4 = std::sqrt(std::sqrt(mc.safmin)) * (1.0 + mc.eps);
  r.hi4 = std::sqrt(std::sqrt(mc.fmax / 2.0)) * (1.0 - mc.eps);
  return r;
}

std::optional<ShiftStart> wilkinson_shift(Direction dir, const OrientedBlock& b, const ShiftRange& range) {
  require_oriented(b);
  // The six entries the shift is formed from: x0, y0 start the sweep, the
  // others form the 2x2 corner of B^T B (Down) or B B^T (Up).
  std::array<double, 6> v{};
  const double t_entry = b.ll + 2 <= b.m ? at(b.e, dir == Direction::Down ? b.m - 2 : b.ll + 1) : 0.0;
  if (dir == Direction::Down) {
    v = {at(b.d, b.ll), at(b.e, b.ll), at(b.d, b.m - 1), at(b.e, b.m - 1), at(b.d, b.m), t_entry};
  } else {
    v = {at(b.d, b.m), at(b.e, b.m - 1), at(b.d, b.ll + 1), at(b.e, b.ll), at(b.d, b.ll), t_entry};
  }
  const double big = common::largest_magnitude(v.data(), v.size());
  // Squares of values outside the band could overflow or underflow: bring
  // the largest into [1, 2) first. The shift stays in the scaled frame.
  if (big != 0.0 && std::isfinite(big) && (big < range.lo4 || big > range.hi4)) {
    const int k = common::exponent_of(big);
    for (double& x : v) x = scale_pow2(x, -k);
  }
  const auto [x0, y0, p, q, r, t] = v;
  // Down: p = d[m-1], q = e[m-1], r = d[m], the bottom corner of B^T B.
  // Up: p = d[ll+1], q = e[ll], r = d[ll], the top corner of B B^T.
  const double a = q * q + r * r;
  const double c = t * t + p * p;
  const double b2 = (q * p) * (q * p);
  const double delta = (c - a) * 0.5;
  const double den = std::sqrt(delta * delta + b2) + std::fabs(delta);
  // The eigenvalue of [[c, qp], [qp, a]] nearer to a.
  const double mu = den != 0.0 ? a - (delta < 0.0 ? -b2 : b2) / den : a;
  if ((x0 * x0) * machine().eps <= std::fabs(mu)) return ShiftStart{x0 * x0 - mu, x0 * y0};
  return std::nullopt;
}

}  // namespace sorn_ops::application::linalg::svd::bidiagonal_qr
