// Zero chases and sweeps of the bidiagonal QR iteration (see sweep.hpp).
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/sweep.hpp"

namespace sorn_ops::application::linalg::svd::bidiagonal_qr {

// ---- zero chases ---------------------------------------------------------------

void zero_chase_left(SweepTarget& t, std::size_t j, std::size_t m) {
  auto& d = t.d;
  auto& e = t.e;
  d[j] = 0.0;
  double f = e[j];
  e[j] = 0.0;
  // The entry f moves right along row j until it falls off the block.
  for (std::size_t k = j + 1; k <= m; ++k) {
    const Rotation rot = make_rotation(d[k], f, t.range);
    rotate_rows(t.ut, k, j, rot.c, rot.s);
    d[k] = rot.r;
    if (k < m) {
      f = -rot.s * e[k];
      e[k] = rot.c * e[k];
    }
  }
}

void zero_chase_right(SweepTarget& t, std::size_t ll, std::size_t m) {
  auto& d = t.d;
  auto& e = t.e;
  d[m] = 0.0;
  double g = e[m - 1];
  e[m - 1] = 0.0;
  // The entry g moves up column m until it falls off the block.
  for (std::size_t k = m; k-- > ll;) {
    const Rotation rot = make_rotation(d[k], g, t.range);
    rotate_rows(t.vt, k, m, rot.c, rot.s);
    d[k] = rot.r;
    if (k > ll) {
      g = -rot.s * e[k - 1];
      e[k - 1] = rot.c * e[k - 1];
    }
  }
}

// ---- shifted sweeps ----------------------------------------------------------------

namespace {

// Without factor rows (singular values alone) the sweeps make no call per
// rotation: the call's spills and reloads sat on the chain of dependent
// rotations, which is all a sweep then does (singular_values 2 to 4 %
// faster at orders 16 to 256, interleaved in one process).
template <bool Factors>
void rotate_factor(const FactorRows& x, std::size_t a, std::size_t b, double c, double s) {
  if constexpr (Factors) rotate_rows(x, a, b, c, s);
}

bool has_factors(const SweepTarget& t) { return t.ut.data != nullptr || t.vt.data != nullptr; }

template <bool Factors>
void shifted_down(SweepTarget& t, std::size_t ll, std::size_t m, double f, double g) {
  auto& d = t.d;
  auto& e = t.e;
  for (std::size_t i = ll; i < m; ++i) {
    // A column rotation makes the bulge below the diagonal ...
    const Rotation r1 = make_rotation(f, g, t.range);
    rotate_factor<Factors>(t.vt, i, i + 1, r1.c, r1.s);
    if (i > ll) e[i - 1] = r1.r;
    const double f2 = r1.s * e[i] + r1.c * d[i];
    const double e1 = e[i] * r1.c - d[i] * r1.s;
    const double g2 = r1.s * d[i + 1];
    const double d1 = d[i + 1] * r1.c;
    // ... and a row rotation moves it above, one column further right.
    const Rotation r2 = make_rotation(f2, g2, t.range);
    rotate_factor<Factors>(t.ut, i, i + 1, r2.c, r2.s);
    d[i] = r2.r;
    e[i] = d1 * r2.s + e1 * r2.c;
    d[i + 1] = d1 * r2.c - e1 * r2.s;
    if (i + 1 < m) {
      g = r2.s * e[i + 1];
      e[i + 1] = r2.c * e[i + 1];
      f = e[i];
    }
  }
}

template <bool Factors>
void shifted_up(SweepTarget& t, std::size_t ll, std::size_t m, double f, double g) {
  auto& d = t.d;
  auto& e = t.e;
  for (std::size_t i = m; i > ll; --i) {
    // Mirror image of the downward sweep: the row rotation comes first.
    const Rotation r1 = make_rotation(f, g, t.range);
    rotate_factor<Factors>(t.ut, i, i - 1, r1.c, r1.s);
    if (i < m) e[i] = r1.r;
    const double f2 = r1.s * e[i - 1] + r1.c * d[i];
    const double e1 = e[i - 1] * r1.c - r1.s * d[i];
    const double g2 = r1.s * d[i - 1];
    const double d1 = d[i - 1] * r1.c;
    const Rotation r2 = make_rotation(f2, g2, t.range);
    rotate_factor<Factors>(t.vt, i, i - 1, r2.c, r2.s);
    d[i] = r2.r;
    e[i - 1] = d1 * r2.s + e1 * r2.c;
    d[i - 1] = d1 * r2.c - e1 * r2.s;
    if (i - 1 > ll) {
      g = r2.s * e[i - 2];
      e[i - 2] = r2.c * e[i - 2];
      f = e[i - 1];
    }
  }
}

}  // namespace

void shifted_sweep(SweepTarget& t, Direction dir, std::size_t ll, std::size_t m, double f, double g) {
  const bool factors = has_factors(t);
  if (dir == Direction::Down) {
    factors ? shifted_down<true>(t, ll, m, f, g) : shifted_down<false>(t, ll, m, f, g);
  } else {
    factors ? shifted_up<true>(t, ll, m, f, g) : shifted_up<false>(t, ll, m, f, g);
  }
}

// ---- zero-shift sweeps ---------------------------------------------------------------

void zero_shift_sweep(SweepTarget& t, Direction dir, std::size_t ll, std::size_t m) {
  auto& d = t.d;
  auto& e = t.e;
  // With a zero shift no subtraction of nearly equal values happens, so
  // every entry keeps high relative accuracy.
  double cs = 1.0;
  double oldcs = 1.0;
  double oldsn = 0.0;
  if (dir == Direction::Down) {
    for (std::size_t i = ll; i < m; ++i) {
      const Rotation r1 = make_rotation(cs * d[i], e[i], t.range);
      cs = r1.c;
      rotate_rows(t.vt, i, i + 1, r1.c, r1.s);
      if (i > ll) e[i - 1] = oldsn * r1.r;
      const Rotation r2 = make_rotation(oldcs * r1.r, r1.s * d[i + 1], t.range);
      oldcs = r2.c;
      oldsn = r2.s;
      d[i] = r2.r;
      rotate_rows(t.ut, i, i + 1, oldcs, oldsn);
    }
    const double h = cs * d[m];
    d[m] = oldcs * h;
    e[m - 1] = oldsn * h;
    return;
  }
  for (std::size_t i = m; i > ll; --i) {
    const Rotation r1 = make_rotation(cs * d[i], e[i - 1], t.range);
    cs = r1.c;
    rotate_rows(t.ut, i, i - 1, r1.c, r1.s);
    if (i < m) e[i] = oldsn * r1.r;
    const Rotation r2 = make_rotation(oldcs * r1.r, r1.s * d[i - 1], t.range);
    oldcs = r2.c;
    oldsn = r2.s;
    d[i] = r2.r;
    rotate_rows(t.vt, i, i - 1, oldcs, oldsn);
  }
  const double h = cs * d[ll];
  d[ll] = oldcs * h;
  e[ll] = oldsn * h;
}

}  // namespace sorn_ops::application::linalg::svd::bidiagonal_qr
