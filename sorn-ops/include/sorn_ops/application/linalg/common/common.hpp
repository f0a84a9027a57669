// What every float64 linear-algebra routine shares: the run-time machine
// constants, the input checks made before any arithmetic (square shape,
// finiteness), the private row-major working copy of an input view, the exact
// power-of-two rescale, and `Matrix`, the owned row-major buffer the
// factorizations work in.
//
// The one idea: a routine never trusts its input view's layout nor writes
// into it. It takes one dense copy (`dense_copy`), checks it, and from then
// on walks contiguous rows only, so its inner loops can be handed to the
// `Scalar` slice kernels.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "jostra/simd/kernel_types.hpp"
#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn/infrastructure/storage/vec.hpp"

namespace sorn_ops::application::linalg::common {

using sorn::domain::error::Result;
using sorn::domain::error::SornError;

// ---- machine constants --------------------------------------------------------

// Found by arithmetic at first use rather than written as literals, so they
// are whatever the floating-point unit actually delivers.
struct MachineConstants {
  double eps;     // 2^-52, the spacing of doubles at 1
  double safmin;  // 2^-1022, the smallest positive normal double
  double big;     // 2^1023, the largest power of two
  double fmax;    // the largest finite double
};
const MachineConstants& machine();

// ---- small scalar helpers -------------------------------------------------------

// -1 for negative values, +1 otherwise (so +1 for -0.0).
inline double sign_of(double x) noexcept { return x < 0.0 ? -1.0 : 1.0; }

// sqrt(x² + y²) without forming either square, so it neither overflows nor
// underflows early: w·sqrt(1 + (v/w)²) with w and v the larger and smaller
// magnitude; 0 when both are 0.
inline double hypot_scaled(double x, double y) noexcept {
  const double w = std::max(std::fabs(x), std::fabs(y));
  const double v = std::min(std::fabs(x), std::fabs(y));
  if (w == 0.0) return 0.0;
  const double r = v / w;
  return w * std::sqrt(1.0 + r * r);
}

// ---- exact power-of-two rescaling ---------------------------------------------

// x * 2^n with a single rounding, as scalbn does it: when n leaves the normal
// exponent range the factor is applied in steps of 2^1023 or 2^-969 first,
// so no intermediate overflows or underflows before the final product.
double scale_pow2(double x, int n) noexcept;
// Every value times 2^n (the same stepwise factors, computed once).
void scale_pow2(std::span<double> values, int n) noexcept;
// The exponent of the leading bit of a positive finite x, subnormals
// included (ilogb).
int exponent_of(double x) noexcept;

// ---- input checks ---------------------------------------------------------------

// `ShapeMismatch` lhs [rows, cols], rhs [rows, rows] unless the view is square.
Result<void> require_square(const sorn::ArrayView<double, 2>& a);
// `StorageError` "<algorithm> input contains a non-finite value" at the first
// infinite or NaN value, scanning in order.
Result<void> require_finite(std::span<const double> values, const char* algorithm);
// The largest asymmetry the symmetric factorizations accept, relative to the
// largest magnitude of the matrix: rounding in whatever built the input
// leaves its mirrored entries a few units apart, never more.
inline constexpr double SYMMETRY_TOLERANCE = 1e-9;
// `StorageError` "<algorithm> requires a symmetric matrix" at the first pair
// i < j (row-major order) of the row-major n x n `values` with
// |a_ij - a_ji| > SYMMETRY_TOLERANCE * amax (amax = 0 accepts no asymmetry).
Result<void> require_symmetric(std::span<const double> values, std::size_t n, double amax, const char* algorithm);
// The first infinite or NaN value's position, or values.size() when none.
std::size_t first_non_finite(std::span<const double> values) noexcept;

// max |x[j]| over j < len (+0.0 when len = 0), in packed baseline compares.
// A NaN is never taken (`a > m` is false for it), so for finite data, the
// only data its callers pass, it is the exact largest magnitude whatever
// order the comparisons run in.
double largest_magnitude(const double* x, std::size_t len) noexcept;

// out[r] = Scalar::dot_slice of row r (a + r*lda, x.size() values) with x,
// for r < rows, with the same bits: on the vector kernel several rows share
// each load of x and one call serves them all.
void dot_rows(const double* a, std::size_t lda, std::size_t rows, std::span<const double> x, double* out) noexcept;

// The index of the first x[j] of largest magnitude (0 when len = 0), for
// finite data: where the maximum lies as well as its value, in one call on
// the vector kernel of the processor.
std::size_t first_largest_magnitude(const double* x, std::size_t len) noexcept;

// The plane rotation of two disjoint runs: (x[k], y[k]) <- (c·x[k] - s·y[k],
// y[k]·c + x[k]·s) for k < len, every product and the difference (sum)
// rounded on its own. The vector kernel of the active family when there is
// one, else packed baseline code; both round every element alike, so the
// bits never depend on the processor. A rotation written as (c·x + s·y,
// c·y - s·x) is this one with -s: negating s changes no rounding.
void plane_rotate(double* x, double* y, std::size_t len, double c, double s) noexcept;

// plane_rotate, which also gives where each new run first takes its largest
// magnitude, as first_largest_magnitude would: first[0] for x, first[1]
// for y. One pass on the vector kernel of the processor.
void plane_rotate_first_largest(double* x, double* y, std::size_t len, double c, double s,
                                std::size_t* first) noexcept;

// plane_rotate of the rows base + r.p*stride and base + r.q*stride (width
// values each) for every rotation r of the list, in order, in one call on
// the vector kernel of the processor.
void rotate_row_pairs(double* base, std::size_t stride, std::size_t width, const jostra::simd::PlaneRotation* r,
                      std::size_t count) noexcept;

// plane_rotate applied to the pairs of rows (first + k*stride, first +
// (k+1)*stride) with c[k], s[k] for k = 0 .. count-1 in order, width
// elements each: the same bits, with the row shared by two neighbouring
// rotations kept in registers on the vector kernel.
void rotate_chain(double* first, std::ptrdiff_t stride, std::size_t width, const double* c, const double* s,
                  std::size_t count) noexcept;

// A reflector I - tau v vᵀ (v of `rows` = 2 or 3 entries) from the left on
// columns 0 .. len-1 of the rows m, m + stride (and m + 2·stride): for every
// column w = ((0 + v0·a0) + v1·a1) + v2·a2 (the last term only for three
// rows), w = w·tau, then ai = ai - vi·w, every product and sum rounded on
// its own. The vector kernel of the active family when there is one, else
// baseline code; the bits never depend on the processor.
void reflect_rows_columnwise(double* m, std::size_t stride, std::size_t rows, std::size_t len, double v0, double v1,
                             double v2, double tau) noexcept;

// acc[c] = acc[c] + a[i*stride + c]² for rows i = 0 .. rows-1 in order and
// every c < cols (stride >= cols): column sums of squares, each product and
// sum rounded on its own, the same bits on every processor.
void add_column_squares(const double* a, std::size_t rows, std::size_t cols, std::size_t stride,
                        double* acc) noexcept;

// y[j] = fma(alpha, x[j], y[j]) for j < len (x and y disjoint), returning the
// largest |y[j]| written (+0.0 when len = 0; data is finite). The same bits
// on every processor.
double axpy_largest_magnitude(const double* x, double* y, std::size_t len, double alpha) noexcept;

// For r < count, the row at first + r * stride (first: its entry in the
// pivot column of an elimination step): entries 0 and `swap` exchanged
// (swap = 0: none), entry 0 replaced by l = entry 0 / d, and the `len`
// entries after it updated by axpy_largest_magnitude(x, ., len, 0.0 - l),
// whose result goes to amax[r]. The same bits on every processor.
void eliminate_rows_largest_magnitude(const double* x, double* first, std::size_t stride, std::size_t count,
                                      std::size_t len, std::size_t swap, double d, double* amax) noexcept;

// Exchanges x[j] and y[j] for j < len (disjoint runs), two at a time in
// packed baseline moves: the row exchanges of the pivoting factorizations.
void swap_runs(double* x, double* y, std::size_t len) noexcept;

// dst[c * ldd + r] = src[r * lds + c] for r < rows, c < cols, times
// scale[c] when scale is given (one rounded product; without it a copy).
// Square blocks go through vector registers (the kernel table's transpose;
// 2 x 2 blocks of packed baseline vectors without one). The same bits on
// every processor.
void transpose(const double* src, std::size_t lds, std::size_t rows, std::size_t cols, double* dst, std::size_t ldd,
               const double* scale = nullptr) noexcept;

// ---- working copies -----------------------------------------------------------------

// An owned row-major m x n buffer. Rows are contiguous; element (i, j) is at
// i * cols + j.
struct Matrix {
  sorn::VecStorage<double> values;
  std::size_t rows = 0;
  std::size_t cols = 0;

  // Zero-filled. An element count beyond the address space throws
  // std::bad_alloc, like any failed allocation.
  static Matrix zeros(std::size_t rows, std::size_t cols);
  static Matrix identity(std::size_t n);

  double* data() noexcept { return values.data(); }
  const double* data() const noexcept { return values.data(); }
  double* row(std::size_t i) noexcept { return values.data() + i * cols; }
  const double* row(std::size_t i) const noexcept { return values.data() + i * cols; }
  double& at(std::size_t i, std::size_t j) noexcept { return values.data()[i * cols + j]; }
  double at(std::size_t i, std::size_t j) const noexcept { return values.data()[i * cols + j]; }
  std::span<double> span() noexcept { return values.span(); }
  std::span<const double> span() const noexcept { return values.span(); }

  // The owned 2-D array over this buffer, without copying. The buffer always
  // holds rows * cols values, so a failure is a fatal internal error whose
  // text is `expectation` (for example "Q shape matches storage").
  sorn::Array<double, 2> into_array(const char* expectation) &&;
};

// The view's values in row-major logical order: one block copy when the view
// is C-contiguous and its window lies inside its storage, else the logical
// walk of the array core. The view is only read.
Matrix dense_copy(const sorn::ArrayView<double, 2>& a);

// dense_copy followed by require_finite, in one pass: `StorageError`
// "<algorithm> input contains a non-finite value" when any value is
// infinite or NaN. A large C-contiguous view is copied and checked in row
// blocks on the executor where the matrix layer's cost model would split a
// pass over it (never without workers), so the copy's page faults and memory
// traffic are shared too; the copy is the same either way.
Result<Matrix> dense_finite_copy(const sorn::ArrayView<double, 2>& a, const char* algorithm);

// dense_finite_copy of a square view that keeps only its lower triangle
// (the diagonal included) and holds zeros right of the diagonal; every
// value of the view is still checked for finiteness. For the factorizations
// that read one triangle and return it with zeros in the other.
Result<Matrix> lower_finite_copy(const sorn::ArrayView<double, 2>& a, const char* algorithm);

// An owned 1-D array over `values`, without copying.
sorn::Array<double, 1> into_vector(sorn::VecStorage<double>&& values);

}  // namespace sorn_ops::application::linalg::common
