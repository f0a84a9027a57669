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
// column p or q and shrank); the pivot is the first largest of the rows'
// candidates, found by one vector scan over them.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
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
  // Computes the diagonal roots and every row's candidate of `a`, n×n with
  // row i at a[i·stride] (stride ≥ n).
  PivotTracker(std::span<const double> a, std::size_t n, std::size_t stride, double floor);
  PivotTracker(const PivotTracker&) = delete;  // value_ and d_ point into reals_
  PivotTracker& operator=(const PivotTracker&) = delete;

  // The pivot `largest_unconverged` would find on the matrix last seen: the
  // largest of the rows' candidates, the earliest row's on ties.
  Pivot current() const;

  // Brings the candidates up to date after a rotation in the plane (p, q),
  // p < q, that changed only rows and columns p and q of `a` (upper triangle
  // current), in steps that let the rotation repair each row while its new
  // entries are in registers: `diagonal_changed` first, then `row_changed`
  // for every row i < q other than p, and last `rows_rotated` once rows p and
  // q are final. Rows below q hold neither column in their upper part and
  // keep their candidates.
  void diagonal_changed(std::span<const double> a, std::size_t p, std::size_t q);
  // Row i's new entries: A[i,p] of magnitude mp (0 when p is not in the
  // row's upper part, i > p) and A[i,q] of magnitude mq.
  [[gnu::always_inline]] void row_changed(std::span<const double> a, std::size_t i, std::size_t p, std::size_t q,
                                          double mp, double mq) {
    // Most rows: both changed entries stay below a candidate that sits in
    // another column, so the candidate stands. One branch decides it (the
    // comparisons are combined without short-circuit); a row without a
    // candidate (value 0) fails it and takes the full repair.
    const Candidate b = get(i);
    if ((mp < b.value) & (mq < b.value) & (b.col != p) & (b.col != q)) return;
    repair(a, i, p, q, mp, mq);
  }
  // In place of `row_changed` row by row: rows 0 … q−1 at once, after the
  // rotation wrote their entries; m[i] is the larger new magnitude of row
  // i's entries in columns p and q (its upper part's only; m[p] is not
  // read), and `scratch` has room for q row indices.
  void rows_changed(std::span<const double> a, const double* m, std::size_t p, std::size_t q,
                    std::uint64_t* scratch);
  // Rows p and q are final: their candidates are found anew, by scanning
  // them, or (the second form) from the first
  // column of largest magnitude in each row's upper part, which the rotation
  // found as it wrote them (first_q is not read when q is the last row).
  void rows_rotated(std::span<const double> a, std::size_t p, std::size_t q);
  void rows_rotated(std::span<const double> a, std::size_t p, std::size_t q, std::size_t first_p,
                    std::size_t first_q);

 private:
  struct Candidate {
    double value;     // 0 when the row has no unconverged entry
    std::size_t col;  // meaningful only when value > 0
  };
  [[gnu::always_inline]] bool unconverged(double m, std::size_t i, std::size_t k) const {
    const double dd = d_[i] * d_[k];
    return m > eps_ * (dd > floor_ ? dd : floor_);
  }
  void scan_row(std::span<const double> a, std::size_t i);
  // scan_row once the first column of largest magnitude is known.
  void scan_row_from(const double* row, std::size_t i, std::size_t first);
  void scan_row_in_order(const double* row, std::size_t i);
  // Row i's entries at columns p (magnitude mp; 0 when p is not in its upper
  // part) and q (mq) changed; the rest of the row kept its values.
  void repair(std::span<const double> a, std::size_t i, std::size_t p, std::size_t q, double mp, double mq);
  // Entry (i, k) changed to magnitude m while the rest of row i kept its
  // values: it replaces the candidate when larger, or equal and earlier.
  [[gnu::always_inline]] void offer(std::size_t i, std::size_t k, double m) {
    const Candidate b = get(i);
    if (!(m > b.value || (m == b.value && b.value > 0.0 && k < b.col))) return;
    if (unconverged(m, i, k)) set(i, Candidate{m, k});
  }

  std::size_t n_;
  std::size_t stride_;
  double floor_;
  double eps_;
  // Row i's candidate: value_[i] (0 when none) at column col_[i], kept as
  // two arrays so that the pivot and the rows' test after a rotation are
  // found on whole vectors. One buffer holds value_ and the diagonal roots
  // d_ (n entries each).
  std::vector<double> reals_;
  double* value_;
  double* d_;
  std::vector<std::uint64_t> col_;
  Candidate get(std::size_t i) const { return Candidate{value_[i], col_[i]}; }
  void set(std::size_t i, Candidate c) {
    value_[i] = c.value;
    col_[i] = c.col;
  }
};

}  // namespace sorn_ops::application::linalg::eigen::rotation
