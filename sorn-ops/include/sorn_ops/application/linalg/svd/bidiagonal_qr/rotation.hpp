// Givens rotations of the bidiagonal QR iteration: their generation with a
// rescaling that keeps the hypotenuse finite, and their application to two
// contiguous rows of a transposed factor matrix, at once or through a log
// replayed later in column strips.
//
// The one idea: the factors are kept transposed (row i of Ut is column i of
// U), so every rotation touches two contiguous rows. A factor too wide for
// the level-2 cache records its rotations instead, and a flush replays them
// on packed column strips, one strip per thread, a sweep's run of
// neighbouring rotations as one chain: the strip stays in cache across
// thousands of rotations, and each element still meets the same rotations
// in the same order. The generation follows LAPACK's xLARTG (scaling only
// outside the safe range).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sorn/infrastructure/storage/vec.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::svd::bidiagonal_qr {

struct Rotation {
  double c = 1.0;
  double s = 0.0;
  double r = 0.0;
};

// The safe range of a rotation's inputs: outside [rtmin, rtmax] they are
// scaled by a power of two before squaring.
struct RotationRange {
  double rtmin = 0.0;
  double rtmax = 0.0;
  static RotationRange of_machine();
};

// c*f + s*g = r, c*g - s*f = 0; c and s carry the signs of f and g, r >= 0
// when g != 0. g = 0 gives (1, 0, f).
// Inline: it sits on the critical path of every sweep step.
inline Rotation make_rotation(double f, double g, const RotationRange& range) noexcept {
  if (g == 0.0) return Rotation{1.0, 0.0, f};
  const double big = std::max(std::fabs(f), std::fabs(g));
  // The common case squares f and g as they are; only inputs whose squares
  // could leave the range are brought near 1 first.
  if ((big < range.rtmin || big > range.rtmax) && std::isfinite(big)) [[unlikely]] {
    const int k = common::exponent_of(big);
    const double fs = common::scale_pow2(f, -k);
    const double gs = common::scale_pow2(g, -k);
    const double h = std::sqrt(fs * fs + gs * gs);
    const double w = 1.0 / h;
    return Rotation{fs * w, gs * w, common::scale_pow2(h, k)};
  }
  const double h = std::sqrt(f * f + g * g);
  const double w = 1.0 / h;
  return Rotation{f * w, g * w, h};
}

class RotationLog;

// A row-major factor matrix whose rows are columns of U or V. Absent when
// `data` is null (the singular-values-only run). With a log, rotations are
// recorded there and reach the matrix when the log is flushed.
struct FactorRows {
  double* data = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;
  RotationLog* log = nullptr;
};

// Rotations of one factor, recorded in order and applied later to column
// strips of the factor, each strip on a thread of its own: a rotation mixes
// two rows column by column, so every column meets the same rotations in
// the same order whether they are applied one by one to whole rows or many
// at once to a strip, and the bits are the same. A strip stays in cache
// while the recorded rotations pass over it, where whole rows would stream
// through memory once per sweep.
class RotationLog {
 public:
  explicit RotationLog(FactorRows target)
      : target_(target), entries_(sorn::VecStorage<Entry>::with_capacity(CAPACITY)) {}
  // (x, y) <- (c x - s y, y c + x s) on rows a and b, in the form of
  // common::plane_rotate.
  void push(std::size_t a, std::size_t b, double c, double s) {
    entries_.push_back(Entry{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b), c, s});
    if (entries_.size() == CAPACITY) flush();
  }
  // Applies every recorded rotation, in order, and clears the log.
  void flush();

 private:
  // Rotations recorded before a flush: 6 MiB of log, replayed once per
  // strip. Each flush packs and unpacks the whole factor, so a run of order
  // 1024 (about a million rotations per factor) takes only a few. The log is
  // an owned array's buffer, recycled from call to call: a fresh one has its
  // pages faulted in as it fills, 800 of them an SVD of order 256.
  static constexpr std::size_t CAPACITY = std::size_t{1} << 18;
  struct Entry {
    std::uint32_t a;
    std::uint32_t b;
    double c;
    double s;
  };
  FactorRows target_;
  sorn::VecStorage<Entry> entries_;
};

// Whether a factor with rows of `cols` entries takes a rotation log: below
// this width a row pair is a few cache lines and is rotated at once.
bool logs_rotations(std::size_t cols) noexcept;

[[noreturn, gnu::cold]] void rotation_rows_out_of_range(std::size_t a, std::size_t b, std::size_t rows);

// x = X[a][k], y = X[b][k]: X[a][k] = s*y + c*x, X[b][k] = y*c - x*s for
// every column k. a != b; a row past X is a fatal internal error. Nothing
// happens when X is absent.
inline void rotate_rows(const FactorRows& x, std::size_t a, std::size_t b, double c, double s) {
  if (x.data == nullptr) return;
  if (a >= x.rows || b >= x.rows) [[unlikely]] {
    rotation_rows_out_of_range(a, b, x.rows);
  }
  // The shared plane rotation with -s: c*x - (-s)*y and y*c + x*(-s) round
  // exactly as s*y + c*x and y*c - x*s (negation is exact, and a sum does
  // not depend on the order of its two terms), so this is the same
  // rotation, bit for bit, on the active family's vector kernel.
  if (x.log != nullptr) return x.log->push(a, b, c, -s);
  common::plane_rotate(x.data + a * x.cols, x.data + b * x.cols, x.cols, c, -s);
}

}  // namespace sorn_ops::application::linalg::svd::bidiagonal_qr
