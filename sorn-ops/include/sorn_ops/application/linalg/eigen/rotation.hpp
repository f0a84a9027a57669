// The pivot search of the classical Jacobi eigensolver: the largest
// off-diagonal entry of a symmetric row-major matrix that has not converged,
// the first one in row-major order of the strict upper triangle on ties.
//
// Entry (i, k) has converged when |A[i,k]| <= ε·max(√|A[i,i]|·√|A[k,k]|,
// floor). Two searches give the same pivot sequence: `largest_unconverged`
// scans the whole triangle (O(n²) per rotation), `PivotTracker` keeps the
// best candidate of every row and, since a rotation in the plane (p, q)
// changes only rows and columns p and q, repairs only what that rotation
// touched (O(n) per rotation, plus a rescan of any row whose candidate sat in
// column p or q).
#pragma once

#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

namespace sorn_ops::application::linalg::eigen::rotation {

struct Pivot {
  bool found = false;
  std::size_t p = 0;
  std::size_t q = 0;
  double value = 0.0;  // |A[p,q]|
};

// Rewrites d[i] = √|A[i,i]| and scans the strict upper triangle.
Pivot largest_unconverged(std::span<const double> a, std::size_t n, std::span<double> d, double floor);

class PivotTracker {
 public:
  // Computes the diagonal roots and every row's candidate of `a` (n×n).
  PivotTracker(std::span<const double> a, std::size_t n, double floor);

  // The pivot `largest_unconverged` would find on the matrix last seen: the
  // leader of all rows, kept current by the repairs below.
  Pivot current() const {
    const Leader& l = leader_[0];
    if (!(l.value > 0.0)) return Pivot{};
    return Pivot{true, l.row, best_[l.row].col, l.value};
  }

  // Brings the candidates up to date after a rotation in the plane (p, q),
  // p < q, that changed only rows and columns p and q of `a`, in steps that
  // let the rotation repair each row while its entries are in cache: first
  // `diagonal_changed`, then every row i = q, q-1, ..., 0 in that order (rows
  // below q hold neither column in their upper part and keep their
  // candidates): `row_rotated` for rows q and p once their upper parts are
  // final, `row_changed` for the others once A[i,p] and A[i,q] hold their new
  // values. Each row's leader is formed from the one below it, hence the
  // order.
  void diagonal_changed(std::span<const double> a, std::size_t p, std::size_t q);
  void row_rotated(std::span<const double> a, std::size_t i) {
    scan_row(a, i);
    lead_from(i);
  }
  [[gnu::always_inline]] void row_changed(std::span<const double> a, std::size_t i, std::size_t p, std::size_t q) {
    // Most rows: both changed entries stay below a candidate that sits in
    // another column, so the candidate stands. One branch decides it (the
    // comparisons are combined without short-circuit); a row without a
    // candidate (value 0) fails it and takes the full repair.
    const Candidate b = best_[i];
    const double mq = std::fabs(a[i * n_ + q]);
    const double mp = i < p ? std::fabs(a[i * n_ + p]) : 0.0;
    if (!((mp < b.value) & (mq < b.value) & (b.col != p) & (b.col != q))) repair(a, i, p, q);
    lead_from(i);
  }

 private:
  struct Candidate {
    double value;     // 0 when the row has no unconverged entry
    std::size_t col;  // meaningful only when value > 0
  };
  // The first row with the largest candidate among rows i .. n-1 (value 0
  // when none of them has one).
  struct Leader {
    double value;
    std::size_t row;
  };
  [[gnu::always_inline]] bool unconverged(double m, std::size_t i, std::size_t k) const {
    const double dd = d_[i] * d_[k];
    return m > eps_ * (dd > floor_ ? dd : floor_);
  }
  void scan_row(std::span<const double> a, std::size_t i);
  void scan_row_in_order(const double* row, std::size_t i);
  [[gnu::always_inline]] void repair(std::span<const double> a, std::size_t i, std::size_t p, std::size_t q) {
    const Candidate b = best_[i];
    if (b.value > 0.0 && (b.col == p || b.col == q)) {
      // The candidate itself changed. Grown (and still unconverged) it beats
      // every unchanged entry of the row, which were no larger before; only
      // the row's other changed entry can still take its place. Shrunk, it
      // may have lost to any of them: the row is scanned again.
      const double m = std::fabs(a[i * n_ + b.col]);
      if (!(m >= b.value && unconverged(m, i, b.col))) {
        scan_row(a, i);
        return;
      }
      best_[i] = Candidate{m, b.col};
      if (b.col == p) {
        offer(i, q, std::fabs(a[i * n_ + q]));
      } else if (i < p) {
        offer(i, p, std::fabs(a[i * n_ + p]));
      }
      return;
    }
    if (i < p) offer(i, p, std::fabs(a[i * n_ + p]));
    offer(i, q, std::fabs(a[i * n_ + q]));
  }
  // Entry (i, k) changed to magnitude m while the rest of row i kept its
  // values: it replaces the candidate when larger, or equal and earlier.
  [[gnu::always_inline]] void offer(std::size_t i, std::size_t k, double m) {
    Candidate& b = best_[i];
    if (!(m > b.value || (m == b.value && b.value > 0.0 && k < b.col))) return;
    if (unconverged(m, i, k)) b = Candidate{m, k};
  }
  // A row ties with the leader below it and wins: the earlier row is the
  // one a scan in row order keeps.
  [[gnu::always_inline]] void lead_from(std::size_t i) {
    const Leader below = leader_[i + 1];
    leader_[i] = best_[i].value >= below.value ? Leader{best_[i].value, i} : below;
  }

  std::size_t n_;
  double floor_;
  double eps_;
  std::vector<double> d_;
  std::vector<Candidate> best_;
  std::vector<Leader> leader_;  // n + 1 entries, the last one empty
};

}  // namespace sorn_ops::application::linalg::eigen::rotation
