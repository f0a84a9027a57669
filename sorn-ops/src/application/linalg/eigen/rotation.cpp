// The Jacobi pivot search, by full scan and by per-row candidates (see
// eigen/rotation.hpp).
//
// The pivot is the classical Jacobi method's, the off-diagonal entry of
// largest magnitude; keeping the largest entry of every row and looking again
// only at the rows a rotation changed is F. J. Corbato's, "On the coding of
// Jacobi's method for computing eigenvalues and eigenvectors of real
// symmetric matrices", J. ACM 10 (1963). Where it departs:
// - Only entries that have not converged compete, so an entry that is large
//   but already negligible beside its diagonal is never the pivot, and a row
//   whose entries have all converged has no candidate.
// - The rows' candidates are kept as a plain array, and the largest is found
//   by one vector scan over it per rotation: n values in cache cost less
//   than keeping a tournament over the rows up to date (measured 6 to 12 %
//   of the solve at orders 32 to 1024, against under 3 % for the scan).
// - Ties go to the earliest row, then the earliest column, as in the full
//   scan, which stays beside the tracker and gives the same pivots.
//
// Both searches apply the same test to the same values in the same order of
// preference (largest value first, then the earliest row, then the earliest
// column), so they return the same pivot. The tracker's candidates are
// exactly what a scan of each row would record; only entries in rows or
// columns p and q, and the diagonal roots of p and q, change in a rotation,
// so only those are looked at again.
#include "sorn_ops/application/linalg/eigen/rotation.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "jostra/simd/kernel_table.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include <sorn_base/fatal.hpp>

namespace sorn_ops::application::linalg::eigen::rotation {

namespace {
// Rows from which the test after a rotation goes to the vector kernel: on
// fewer the call costs more than the scalar loop (order 32 measured 3 to 6 %
// slower with the kernel on every rotation).
constexpr std::size_t KERNEL_MIN_ROWS = 32;
}  // namespace

Pivot largest_unconverged(std::span<const double> a, std::size_t n, std::span<double> d, double floor) {
  if (a.size() < n * n || d.size() < n) sorn_base::fatal("invariant: Jacobi pivot search buffers hold the order");
  const double eps = common::machine().eps;
  for (std::size_t i = 0; i < n; ++i) d[i] = std::sqrt(std::fabs(a[i * n + i]));
  Pivot best;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t k = i + 1; k < n; ++k) {
      const double m = std::fabs(a[i * n + k]);
      if (best.value >= m) continue;
      if (m > eps * std::max(d[i] * d[k], floor)) best = Pivot{true, i, k, m};
    }
  }
  return best;
}

PivotTracker::PivotTracker(std::span<const double> a, std::size_t n, std::size_t stride, double floor)
    : n_(n),
      stride_(stride),
      floor_(floor),
      eps_(common::machine().eps),
      reals_(2 * n, 0.0),
      value_(reals_.data()),
      d_(reals_.data() + n),
      col_(n, 0) {
  if (stride < n || a.size() < n * stride)
    sorn_base::fatal("invariant: Jacobi pivot search buffers hold the order");
  for (std::size_t i = 0; i < n; ++i) d_[i] = std::sqrt(std::fabs(a[i * stride + i]));
  for (std::size_t i = 0; i < n; ++i) scan_row(a, i);
}

// The first largest value is the earliest row's on ties, the row a scan in
// row order keeps; a row without a candidate (value 0) never gives a pivot.
Pivot PivotTracker::current() const {
  if (n_ < 2) return Pivot{};
  const std::size_t r = common::first_largest_magnitude(value_, n_);
  if (!(value_[r] > 0.0)) return Pivot{};
  return Pivot{true, r, col_[r], value_[r]};
}

// The row's largest magnitude m and its first place are found first, on
// the vector kernel. When an entry of magnitude m is unconverged, the first
// such entry is the candidate the plain scan would record (nothing beats m,
// and a later tie never replaces an earlier one); only when every entry of
// magnitude m has converged does the entry-by-entry scan run.
void PivotTracker::scan_row(std::span<const double> a, std::size_t i) {
  const double* row = a.data() + i * stride_;
  if (i + 1 >= n_) {
    set(i, Candidate{0.0, 0});
    return;
  }
  scan_row_from(row, i, i + 1 + common::first_largest_magnitude(row + i + 1, n_ - i - 1));
}

void PivotTracker::scan_row_from(const double* row, std::size_t i, std::size_t first) {
  const double top = std::fabs(row[first]);
  if (top > 0.0) {
    for (std::size_t k = first; k < n_; ++k) {
      if (std::fabs(row[k]) == top && unconverged(top, i, k)) {
        set(i, Candidate{top, k});
        return;
      }
    }
  }
  scan_row_in_order(row, i);
}

void PivotTracker::scan_row_in_order(const double* row, std::size_t i) {
  Candidate best{0.0, 0};
  std::size_t k = i + 1;
  // Blocks of four whose largest magnitude cannot beat the candidate are
  // skipped with one comparison; the others go entry by entry, in order, so
  // the candidate is the one the plain loop below would find.
  for (; k + 4 <= n_; k += 4) {
    const double m0 = std::fabs(row[k]), m1 = std::fabs(row[k + 1]);
    const double m2 = std::fabs(row[k + 2]), m3 = std::fabs(row[k + 3]);
    const double m01 = m0 > m1 ? m0 : m1, m23 = m2 > m3 ? m2 : m3;
    if (best.value >= (m01 > m23 ? m01 : m23)) continue;
    const double m[4] = {m0, m1, m2, m3};
    for (std::size_t j = 0; j < 4; ++j)
      if (best.value < m[j] && unconverged(m[j], i, k + j)) best = Candidate{m[j], k + j};
  }
  for (; k < n_; ++k) {
    const double m = std::fabs(row[k]);
    if (best.value >= m) continue;
    if (unconverged(m, i, k)) best = Candidate{m, k};
  }
  set(i, best);
}

void PivotTracker::repair(std::span<const double> a, std::size_t i, std::size_t p, std::size_t q, double mp,
                          double mq) {
  const Candidate b = get(i);
  if (b.value > 0.0 && (b.col == p || b.col == q)) {
    // The candidate itself changed. Grown (and still unconverged) it beats
    // every unchanged entry of the row, which were no larger before; only
    // the row's other changed entry can still take its place. Shrunk, it
    // may have lost to any of them: the row is scanned again.
    const double m = b.col == p ? mp : mq;
    if (!(m >= b.value && unconverged(m, i, b.col))) {
      scan_row(a, i);
      return;
    }
    set(i, Candidate{m, b.col});
    if (b.col == p) {
      offer(i, q, mq);
    } else if (i < p) {
      offer(i, p, mp);
    }
    return;
  }
  if (i < p) offer(i, p, mp);
  offer(i, q, mq);
}

void PivotTracker::rows_changed(std::span<const double> a, const double* m, std::size_t p, std::size_t q,
                                std::uint64_t* displaced) {
  // A row keeps its candidate when both its changed entries stay below it
  // and it sits in another column; a row without a candidate (value 0)
  // fails the test and takes the full repair. The test runs on whole
  // vectors of rows, and only the rows that fail it are looked at again.
  std::size_t count = 0;
  const jostra::simd::KernelTable* table = q >= KERNEL_MIN_ROWS ? jostra::simd::active_kernels() : nullptr;
  if (table != nullptr && table->displaced_rows_f64 != nullptr) {
    count = table->displaced_rows_f64(m, value_, col_.data(), q, p, q, displaced);
  } else {
    for (std::size_t i = 0; i < q; ++i)
      if (!(m[i] < value_[i]) || col_[i] == p || col_[i] == q) displaced[count++] = i;
  }
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t i = displaced[j];
    if (i == p) continue;  // row p is scanned whole once it is final
    const double mp = i < p ? std::fabs(a[i * stride_ + p]) : 0.0;
    const double mq = std::fabs(a[i * stride_ + q]);
    repair(a, i, p, q, mp, mq);
  }
}

void PivotTracker::diagonal_changed(std::span<const double> a, std::size_t p, std::size_t q) {
  d_[p] = std::sqrt(std::fabs(a[p * stride_ + p]));
  d_[q] = std::sqrt(std::fabs(a[q * stride_ + q]));
}

void PivotTracker::rows_rotated(std::span<const double> a, std::size_t p, std::size_t q) {
  scan_row(a, p);
  scan_row(a, q);
}

void PivotTracker::rows_rotated(std::span<const double> a, std::size_t p, std::size_t q, std::size_t first_p,
                                std::size_t first_q) {
  scan_row_from(a.data() + p * stride_, p, first_p);
  if (q + 1 < n_) {
    scan_row_from(a.data() + q * stride_, q, first_q);
  } else {
    set(q, Candidate{0.0, 0});
  }
}

}  // namespace sorn_ops::application::linalg::eigen::rotation
