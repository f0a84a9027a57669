// The driver of the bidiagonal QR iteration (see chase.hpp).
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/chase.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/deflation.hpp"
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/sweep.hpp"
#include "sorn_ops/application/linalg/svd/triangular_pair.hpp"

namespace sorn_ops::application::linalg::svd::bidiagonal_qr {

namespace {

constexpr std::size_t STEP_FLOOR = 4000;
// Steps allowed per unit of order. Random dense matrices take about two
// sweeps per singular value; six leaves room for clustered and graded
// spectra, as LAPACK's 6 n^2 inner-step limit does.
constexpr std::size_t STEPS_PER_ORDER = 6;

}  // namespace

std::size_t qr_step_limit(std::size_t n) noexcept {
  std::size_t scaled = 0;
  if (__builtin_mul_overflow(n, STEPS_PER_ORDER, &scaled)) return SIZE_MAX;
  return std::max(STEP_FLOOR, scaled);
}

sorn::Result<std::size_t> iterate_bidiagonal_qr(std::span<double> d, std::span<double> e, std::size_t n,
                                                FactorRows ut, FactorRows vt) {
  if (n < 2) sorn_base::fatal("invariant: the bidiagonal QR engine runs on an order of at least 2");
  if (d.size() < n || e.size() < n - 1) {
    sorn_base::fatal("index out of bounds: the bidiagonal QR engine needs " + std::to_string(n) +
                     " diagonal and " + std::to_string(n - 1) + " superdiagonal entries");
  }
  if ((ut.data != nullptr && ut.rows < n) || (vt.data != nullptr && vt.rows < n)) {
    sorn_base::fatal("index out of bounds: a factor of the bidiagonal QR engine has fewer rows than the order");
  }
  // Wide factors record their rotations and take them in strips; every
  // path out of the loop flushes the logs first.
  std::optional<RotationLog> ut_log, vt_log;
  if (ut.data != nullptr && logs_rotations(ut.cols)) ut.log = &ut_log.emplace(ut);
  if (vt.data != nullptr && logs_rotations(vt.cols)) vt.log = &vt_log.emplace(vt);
  auto flush = [&] {
    if (ut_log) ut_log->flush();
    if (vt_log) vt_log->flush();
  };
  const Deflation deflation = Deflation::new_for(d.first(n), e.first(n - 1), n);
  const ShiftRange shift_range = ShiftRange::of_machine();
  SweepTarget target{d.first(n), e.first(n - 1), ut, vt, RotationRange::of_machine()};
  const std::size_t limit = qr_step_limit(n);

  std::size_t m = n - 1;
  std::size_t steps = 0;
  std::optional<Direction> old_dir;
  std::size_t old_ll = 0;
  std::size_t old_m = 0;
  while (m > 0) {
    if (e[m - 1] == 0.0) {
      --m;
      continue;
    }
    // The block ends at the first superdiagonal entry below the absolute
    // floor, scanning up from the bottom.
    std::size_t ll = 0;
    for (std::size_t j = m; j-- > 0;) {
      if (std::fabs(e[j]) <= deflation.thresh) {
        e[j] = 0.0;
        ll = j + 1;
        break;
      }
    }
    if (ll == m) continue;
    if (ll + 1 == m) {
      const TriangularSvd t = triangular_svd(d[m - 1], e[m - 1], d[m]);
      d[m - 1] = t.ssmax;
      e[m - 1] = 0.0;
      d[m] = t.ssmin;
      rotate_rows(vt, m - 1, m, t.csr, t.snr);
      rotate_rows(ut, m - 1, m, t.csl, t.snl);
      continue;
    }
    const Direction dir = choose_direction(d, ll, m, old_dir, old_ll, old_m);
    const OrientedBlock block{d.first(n), e.first(n - 1), ll, m};
    const Deflation::Scan scan = deflation.scan(dir, block);
    if (scan.split) {
      e[*scan.split] = 0.0;
      continue;
    }
    if (++steps > limit) {
      flush();
      return sorn::domain::error::fail(sorn::SornError::storage("bidiagonal SVD QR failed to converge"));
    }
    old_dir = dir;
    old_ll = ll;
    old_m = m;
    if (const auto j = negligible_diagonal(block)) {
      if (*j < m) {
        zero_chase_left(target, *j, m);
      } else {
        zero_chase_right(target, ll, m);
      }
      continue;
    }
    if (deflation.shift_ruins_accuracy_given(scan.sminl, block)) {
      zero_shift_sweep(target, dir, ll, m);
      continue;
    }
    if (const auto start = wilkinson_shift(dir, block, shift_range)) {
      shifted_sweep(target, dir, ll, m, start->f, start->g);
    } else {
      zero_shift_sweep(target, dir, ll, m);
    }
  }
  flush();
  return steps;
}

}  // namespace sorn_ops::application::linalg::svd::bidiagonal_qr
