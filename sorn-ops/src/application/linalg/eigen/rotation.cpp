// The Jacobi pivot search, by full scan and by per-row candidates (see
// eigen/rotation.hpp).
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

#include "sorn_ops/application/linalg/common/common.hpp"
#include <sorn_base/fatal.hpp>

namespace sorn_ops::application::linalg::eigen::rotation {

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

PivotTracker::PivotTracker(std::span<const double> a, std::size_t n, double floor)
    : n_(n), floor_(floor), eps_(common::machine().eps), d_(n), best_(n, Candidate{0.0, 0}) {
  if (a.size() < n * n) sorn_base::fatal("invariant: Jacobi pivot search buffers hold the order");
  for (std::size_t i = 0; i < n; ++i) d_[i] = std::sqrt(std::fabs(a[i * n + i]));
  for (std::size_t i = 0; i < n; ++i) scan_row(a, i);
}

bool PivotTracker::unconverged(double m, std::size_t i, std::size_t k) const {
  return m > eps_ * std::max(d_[i] * d_[k], floor_);
}

void PivotTracker::scan_row(std::span<const double> a, std::size_t i) {
  const double* row = a.data() + i * n_;
  Candidate best{0.0, 0};
  for (std::size_t k = i + 1; k < n_; ++k) {
    const double m = std::fabs(row[k]);
    if (best.value >= m) continue;
    if (unconverged(m, i, k)) best = Candidate{m, k};
  }
  best_[i] = best;
}

// Entry (i, k) changed to magnitude m while the rest of row i kept its
// values: it replaces the candidate when larger, or equal and earlier.
void PivotTracker::offer(std::size_t i, std::size_t k, double m) {
  Candidate& b = best_[i];
  if (!(m > b.value || (m == b.value && b.value > 0.0 && k < b.col))) return;
  if (unconverged(m, i, k)) b = Candidate{m, k};
}

Pivot PivotTracker::current() const {
  Pivot best;
  for (std::size_t i = 0; i < n_; ++i)
    if (best_[i].value > best.value) best = Pivot{true, i, best_[i].col, best_[i].value};
  return best;
}

void PivotTracker::rotated(std::span<const double> a, std::size_t p, std::size_t q) {
  d_[p] = std::sqrt(std::fabs(a[p * n_ + p]));
  d_[q] = std::sqrt(std::fabs(a[q * n_ + q]));
  // Rows above p see both changed columns, rows between p and q only column
  // q; rows below q hold neither in their upper part.
  for (std::size_t i = 0; i < q; ++i) {
    if (i == p) continue;
    const std::size_t c = best_[i].col;
    if (best_[i].value > 0.0 && (c == p || c == q)) {
      scan_row(a, i);  // the candidate itself changed: it may have shrunk
      continue;
    }
    if (i < p) offer(i, p, std::fabs(a[i * n_ + p]));
    offer(i, q, std::fabs(a[i * n_ + q]));
  }
  scan_row(a, p);
  scan_row(a, q);
}

}  // namespace sorn_ops::application::linalg::eigen::rotation
