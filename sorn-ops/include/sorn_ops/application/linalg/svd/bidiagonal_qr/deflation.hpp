// The scalar decisions the bidiagonal QR iteration takes before every sweep:
// where the active block may be split, from which end its bulge is chased,
// whether a shift would ruin the relative accuracy of its small singular
// values, whether a diagonal entry is negligible, and which shift to use.
//
// The one idea: the tests are relative. The recurrence
// mu' = |d_k| * (mu / (mu + |e_j|)) estimates the smallest singular value of
// a leading (or trailing) part of the block, and a superdiagonal entry is
// negligible only against that estimate, so small singular values keep full
// relative accuracy; absolute thresholds appear only as floors.
//
// d holds the diagonal, e the superdiagonal (e[i] couples d[i] and d[i+1]).
// A block (ll, m), ll < m, is rows and columns ll .. m.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

namespace sorn_ops::application::linalg::svd::bidiagonal_qr {

// The end of the block the bulge starts from: Down from row ll, Up from row m.
enum class Direction { Down, Up };

// What the direction-dependent tests look at; ll < m.
struct OrientedBlock {
  std::span<const double> d;
  std::span<const double> e;
  std::size_t ll = 0;
  std::size_t m = 0;
};

// Built once per iteration run.
struct Deflation {
  double tol = 0.0;     // relative tolerance eps^(7/8)
  double thresh = 0.0;  // absolute floor for superdiagonal entries
  std::size_t n = 0;    // order of the whole bidiagonal matrix

  // d non-empty; n >= 2.
  static Deflation new_for(std::span<const double> d, std::span<const double> e, std::size_t n);

  // An index j, ll <= j < m, with e[j] negligible, or none.
  std::optional<std::size_t> split(Direction dir, const OrientedBlock& block) const;
  // True when the next sweep must use a zero shift.
  bool shift_ruins_accuracy(Direction dir, const OrientedBlock& block) const;

  // The split test and the smallest-value estimate of shift_ruins_accuracy
  // walk the same recurrence in the same direction: when no split is found,
  // `sminl` is that estimate, and shift_ruins_accuracy_given answers the
  // shift test from it without walking the block again.
  struct Scan {
    std::optional<std::size_t> split;
    double sminl = 0.0;
  };
  Scan scan(Direction dir, const OrientedBlock& block) const;
  bool shift_ruins_accuracy_given(double sminl, const OrientedBlock& block) const;
};

// The direction for the block (ll, m): the previous one while the block
// overlaps the previous sweep's block, else from the larger end.
Direction choose_direction(std::span<const double> d, std::size_t ll, std::size_t m,
                           std::optional<Direction> previous, std::size_t old_ll, std::size_t old_m) noexcept;

// The first j in ll .. m whose d[j] vanishes next to its superdiagonal
// neighbours, or none.
std::optional<std::size_t> negligible_diagonal(const OrientedBlock& block);

// The safe band of the values a shift is computed from.
struct ShiftRange {
  double lo4 = 0.0;
  double hi4 = 0.0;
  static ShiftRange of_machine();
};

// The pair (f, g) that starts a shifted sweep, in a frame scaled by a power
// of two; none when a zero shift is to be used.
struct ShiftStart {
  double f = 0.0;
  double g = 0.0;
};
std::optional<ShiftStart> wilkinson_shift(Direction dir, const OrientedBlock& block, const ShiftRange& range);

}  // namespace sorn_ops::application::linalg::svd::bidiagonal_qr
