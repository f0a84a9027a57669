// The Francis double-shift QR iteration on a row-major upper Hessenberg
// matrix: implicit double-shift sweeps with a bulge of at most three entries,
// deflation from the bottom of an active window, and (optionally) every
// reflection accumulated into an orthogonal Q.
//
// The one idea to hold on to: everything happens inside the active window
// [l, hi]. With Q (the real Schur form) the updates run over the full width
// so that Q T Qᵀ stays equal to the input; without Q (eigenvalues only) they
// stay inside the window, which is all the diagonal blocks depend on. Neither
// mode standardises the 2×2 blocks it leaves behind; the callers do that.
// Q travels transposed, so that its updates walk rows too.
//
// All routines take the whole row-major matrix T (length n·n, entry (i, j) at
// i·n + j) and its order; an index outside T is a fatal internal error.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "sorn/domain/error/error.hpp"

namespace sorn_ops::application::linalg::schur::francis {

// ---- deflation ------------------------------------------------------------------
namespace deflation {

// The absolute floor below which a subdiagonal entry counts as zero whatever
// its neighbours: about 2^(E - 970) for the largest magnitude 2^E of T, never
// below the smallest normal double.
double run_floor(std::span<const double> t, std::size_t n);

// (|T[k,k]| + |T[k-1,k-1]|) + (|T[k-1,k-2]| + |T[k+1,k]|), the neighbours
// taken only where they exist. k >= 1.
double neighbourhood_scale(std::span<const double> t, std::size_t n, std::size_t k);

// Whether T[k, k-1] may be set to zero: below the floor, or (relaxed) small
// against its neighbourhood, or small by the Ahues–Tisseur test.
bool negligible_subdiagonal(std::span<const double> t, std::size_t n, std::size_t k, bool relaxed, double floor);

}  // namespace deflation

// The smallest |T[k,k-1]| / neighbourhood over k = l+1 .. hi: how far the
// stuck window was from deflating, reported by a convergence failure.
double smallest_relative_subdiagonal(std::span<const double> t, std::size_t n, std::size_t l, std::size_t hi);

// ---- shifts ---------------------------------------------------------------------
namespace shift {

struct Shifts {
  double re1, im1, re2, im2;
};

struct BulgeColumn {
  double x0, x1, x2;
};

// The first column of (T - s1 I)(T - s2 I) at row m, normalised so that its
// entries sum in magnitude to 1 (left as is when they are all zero).
BulgeColumn first_column(std::span<const double> t, std::size_t n, std::size_t m, const Shifts& shifts);

}  // namespace shift

// ---- the bulge reflector --------------------------------------------------------
namespace bulge {

// I - tau v vᵀ with v = (1, v1, v2), acting on `len` (2 or 3) rows.
struct BulgeReflector {
  double v[3];
  std::size_t len;
  double tau;
  double beta;
};

// The reflector mapping x (its first `len` entries) onto beta·e1, or nothing
// when x is already a multiple of e1. rtmin/rtmax bound the magnitudes that
// may be squared without scaling.
std::optional<BulgeReflector> stack_reflector(const shift::BulgeColumn& x, std::size_t len, double rtmin,
                                              double rtmax);

// Rows r .. r+len-1, columns c0 .. c1 (inclusive) of the row-major matrix
// with row stride `stride` replaced by H times themselves, column by column
// (w = v·x, x -= v·(w·tau), every product and sum rounded on its own) in
// the vector lanes of the reflector kernel row: the same bits whatever the
// width and the processor.
void apply_left(std::span<double> t, const BulgeReflector& refl, std::size_t r, std::size_t stride, std::size_t c0,
                std::size_t c1);

// Qᵀ (order n, row-major) becomes H·Qᵀ, H acting on rows k .. k+len-1: the
// transpose of Q·H, computed entry by entry exactly as the right application
// to each row of Q would, but walking three contiguous rows instead of n
// strided ones.
void accumulate(std::span<double> qt, const BulgeReflector& refl, std::size_t k, std::size_t n);

}  // namespace bulge

// Runs the iteration on T (order n >= 3, upper Hessenberg) until it is
// quasi-triangular, accumulating Q_out = Q_in · P1 · P2 · ... when `qt` is
// given. Q is carried transposed (`qt` holds Qᵀ row-major, in and out) so
// that each reflection updates three contiguous rows of it. Fails with
// ConvergenceError when one window takes 30·max(10, n) sweeps without
// deflating; T and Q are then unspecified.
sorn::Result<void> iterate(std::span<double> t, std::size_t n, std::optional<std::span<double>> qt);

// `iterate` with each sweep's reflectors taken `chunk` at a time: the chase
// runs on the block the chunk's reflectors touch, and the rest of T and Qᵀ
// receives the chunk afterwards, split among threads for large orders. Every
// element sees the same reflectors in the same order and with the same
// formula, so T and Q are bit for bit those of chunk = 0, where each
// reflector is applied everywhere before the next is formed.
sorn::Result<void> iterate_chunked(std::span<double> t, std::size_t n, std::optional<std::span<double>> qt,
                                   std::size_t chunk);

}  // namespace sorn_ops::application::linalg::schur::francis
