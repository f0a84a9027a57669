// Shared linear-algebra helpers: machine constants, exact power-of-two
// rescaling, input checks, working copies, and the scans and row updates
// several factorizations share (see common.hpp). Those take a kernel-table
// row where one exists and pays; their portable loops take doubles in pairs
// (`lanes::F64x2`), each lane the scalar operation in the scalar order.
#include "sorn_ops/application/linalg/common/common.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "sorn/application/iter/contiguous.hpp"
#include "jostra/simd/kernel_table.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "sorn_ops/domain/scalar/lanes.hpp"
#include "sorn_ops/infrastructure/parallel/published.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::linalg::common {

// ---- machine constants --------------------------------------------------------

namespace {

MachineConstants find_constants() {
  MachineConstants c{};
  // volatile keeps every step a rounded double operation.
  volatile double eps = 1.0;
  while (1.0 + eps * 0.5 != 1.0) eps = eps * 0.5;
  c.eps = eps;
  // Halve while the half is still normal: below 2^-1022 the product h*eps
  // rounds away entirely and h*eps + h no longer differs from h.
  volatile double h = 1.0;
  for (;;) {
    const double half = h * 0.5;
    if (half == 0.0 || half * c.eps + half == half) break;
    h = half;
  }
  c.safmin = h;
  volatile double b = 1.0;
  for (;;) {
    const double twice = b * 2.0;
    if (!std::isfinite(twice)) break;
    b = twice;
  }
  c.big = b;
  c.fmax = c.big * 1.9999999999999998;
  return c;
}

// 2^n for n in the normal exponent range [-1022, 1023], built from its bits.
double pow2(int n) noexcept {
  return std::bit_cast<double>(static_cast<std::uint64_t>(0x3ff + n) << 52);
}

// The factors scalbn applies for 2^n: up to two range steps and the final
// in-range factor.
struct Pow2Steps {
  std::array<double, 3> factor{};
  int count = 0;
};

Pow2Steps steps_for(int n) noexcept {
  Pow2Steps s;
  if (n > 1023) {
    s.factor[s.count++] = pow2(1023);
    n -= 1023;
    if (n > 1023) {
      s.factor[s.count++] = pow2(1023);
      n -= 1023;
      if (n > 1023) n = 1023;
    }
  } else if (n < -1022) {
    // 2^-969 rather than 2^-1022: the intermediate keeps 53 spare bits, so
    // the final product is the only rounding (no double rounding into the
    // subnormal range).
    s.factor[s.count++] = pow2(-969);
    n += 969;
    if (n < -1022) {
      s.factor[s.count++] = pow2(-969);
      n += 969;
      if (n < -1022) n = -1022;
    }
  }
  s.factor[s.count++] = pow2(n);
  return s;
}

// The constants once found (see infrastructure/parallel/published.hpp for
// why not a function-local static).
constinit std::atomic<const MachineConstants*> MACHINE{nullptr};

}  // namespace

const MachineConstants& machine() {
  return infrastructure::parallel::published(MACHINE, find_constants);
}

// ---- exact power-of-two rescaling ---------------------------------------------

double scale_pow2(double x, int n) noexcept {
  const Pow2Steps s = steps_for(n);
  for (int k = 0; k < s.count; ++k) x *= s.factor[static_cast<std::size_t>(k)];
  return x;
}

void scale_pow2(std::span<double> values, int n) noexcept {
  const Pow2Steps s = steps_for(n);
  for (int k = 0; k < s.count; ++k) {
    const double f = s.factor[static_cast<std::size_t>(k)];
    for (double& v : values) v *= f;
  }
}

int exponent_of(double x) noexcept { return std::ilogb(x); }

// ---- input checks ---------------------------------------------------------------

Result<void> require_square(const sorn::ArrayView<double, 2>& a) {
  const auto& shape = a.shape();
  if (shape[0] == shape[1]) return {};
  const std::array<std::uint64_t, 2> lhs{shape[0], shape[1]};
  const std::array<std::uint64_t, 2> rhs{shape[0], shape[0]};
  return sorn::domain::error::fail(SornError::shape_mismatch(lhs, rhs));
}

Result<void> require_finite(std::span<const double> values, const char* algorithm) {
  if (first_non_finite(values) == values.size()) return {};
  return sorn::domain::error::fail(SornError::storage(std::string(algorithm) + " input contains a non-finite value"));
}

Result<void> require_symmetric(std::span<const double> values, std::size_t n, double amax, const char* algorithm) {
  // Any failing pair gives the one error, so the pairs are visited in
  // tiles, where both a row run and the mirrored column run stay in cache.
  constexpr std::size_t TILE = 32;
  const double tol = SYMMETRY_TOLERANCE * amax;
  bool symmetric = true;
  for (std::size_t i0 = 0; i0 < n && symmetric; i0 += TILE) {
    for (std::size_t j0 = i0; j0 < n; j0 += TILE) {
      for (std::size_t i = i0; i < std::min(n, i0 + TILE); ++i) {
        for (std::size_t j = std::max(j0, i + 1); j < std::min(n, j0 + TILE); ++j)
          symmetric &= !(std::fabs(values[i * n + j] - values[j * n + i]) > tol);
      }
    }
  }
  if (symmetric) return {};
  return sorn::domain::error::fail(SornError::storage(std::string(algorithm) + " requires a symmetric matrix"));
}

// ---- working copies -----------------------------------------------------------------

Matrix Matrix::zeros(std::size_t rows, std::size_t cols) {
  // A wrapped element count would allocate too little; no buffer of the
  // true size could exist, so it is an allocation failure.
  std::size_t count = 0;
  if (__builtin_mul_overflow(rows, cols, &count)) throw std::bad_alloc();
  return Matrix{sorn::VecStorage<double>::zeroed(count), rows, cols};
}

Matrix Matrix::identity(std::size_t n) {
  Matrix m = zeros(n, n);
  for (std::size_t i = 0; i < n; ++i) m.at(i, i) = 1.0;
  return m;
}

sorn::Array<double, 2> Matrix::into_array(const char* expectation) && {
  const std::array<std::uint64_t, 2> shape{rows, cols};
  return sorn::domain::error::expect_ok(sorn::Array<double, 2>::from_vec(shape, std::move(values)), expectation);
}

Matrix dense_copy(const sorn::ArrayView<double, 2>& a) {
  const std::size_t rows = static_cast<std::size_t>(a.shape()[0]);
  const std::size_t cols = static_cast<std::size_t>(a.shape()[1]);
  if (auto block = a.c_contiguous_slice()) {
    return Matrix{sorn::VecStorage<double>::copy_of(*block), rows, cols};
  }
  sorn::Array<double, 2> copy = a.to_contiguous();
  return Matrix{std::move(copy).into_storage(), rows, cols};
}

namespace {

// Rows per task of a parallel copy.
constexpr std::size_t COPY_ROWS = 32;

}  // namespace

namespace {

// Zeros right of the diagonal of rows r0 .. r1-1 of a square matrix.
void clear_upper_rows(Matrix& m, std::size_t r0, std::size_t r1) {
  for (std::size_t i = r0; i < r1; ++i) std::fill(m.row(i) + i + 1, m.row(i) + m.cols, 0.0);
}

// The copy and the finiteness check of dense_finite_copy and
// lower_finite_copy; `lower`: only the lower triangle is copied, zeros are
// written right of the diagonal (every value is still checked).
//
// A contiguous input goes in blocks of COPY_ROWS rows, each copied and
// checked in one pass while it is in cache (on the executor when the split
// pays); the source is read once and the destination written once.
Result<Matrix> finite_copy(const sorn::ArrayView<double, 2>& a, const char* algorithm, bool lower) {
  const std::size_t rows = static_cast<std::size_t>(a.shape()[0]);
  const std::size_t cols = static_cast<std::size_t>(a.shape()[1]);
  const auto block = a.c_contiguous_slice();
  if (!block || rows == 0 || cols == 0) {
    Matrix m = dense_copy(a);
    if (auto finite = require_finite(m.span(), algorithm); !finite) return sorn::domain::error::fail(finite.error());
    if (lower) clear_upper_rows(m, 0, rows);
    return m;
  }
  Matrix m{sorn::VecStorage<double>::for_overwrite(rows * cols), rows, cols};
  const double* src = block->data();
  double* dst = m.data();
  std::atomic<bool> bad{false};
  const auto copy_block = [&](std::uint64_t t) {
    const std::size_t r0 = t * COPY_ROWS, r1 = std::min(rows, r0 + COPY_ROWS);
    const std::span<const double> part(src + r0 * cols, (r1 - r0) * cols);
    if (lower) {
      // The row's values left of and on the diagonal, then zeros: the
      // source row is checked whole below, so it is read from cache.
      for (std::size_t i = r0; i < r1; ++i) {
        const std::size_t keep = std::min(cols, i + 1);
        std::copy_n(src + i * cols, keep, dst + i * cols);
        std::fill(dst + i * cols + keep, dst + (i + 1) * cols, 0.0);
      }
    } else {
      std::copy(part.begin(), part.end(), dst + r0 * cols);
    }
    // relaxed: read only after every block is done (the loop's join).
    if (first_non_finite(part) != part.size()) bad.store(true, std::memory_order_relaxed);
  };
  const std::size_t tasks = (rows + COPY_ROWS - 1) / COPY_ROWS;
  // Priced as the matrix layer prices a streaming pass over rows x cols
  // elements: split only where that wins back the join, as observed now.
  const bool split = rows > COPY_ROWS &&
                     matrix::product_thread_count(matrix::ProductRoute::Streaming, rows, 1, cols, sizeof(double)) > 1;
  if (split) {
    tavrel::parallel::for_each_index_with(tasks, copy_block, tavrel::parallel::LoopPolicy::Parallel);
  } else {
    for (std::size_t t = 0; t < tasks && !bad.load(std::memory_order_relaxed); ++t) copy_block(t);
  }
  if (bad.load(std::memory_order_relaxed)) {
    return sorn::domain::error::fail(SornError::storage(std::string(algorithm) + " input contains a non-finite value"));
  }
  return m;
}

}  // namespace

Result<Matrix> dense_finite_copy(const sorn::ArrayView<double, 2>& a, const char* algorithm) {
  return finite_copy(a, algorithm, false);
}

Result<Matrix> lower_finite_copy(const sorn::ArrayView<double, 2>& a, const char* algorithm) {
  return finite_copy(a, algorithm, true);
}

sorn::Array<double, 1> into_vector(sorn::VecStorage<double>&& values) {
  const std::array<std::uint64_t, 1> shape{values.size()};
  return sorn::domain::error::expect_ok(sorn::Array<double, 1>::from_vec(shape, std::move(values)),
                                        "vector shape matches storage");
}

namespace {

// Two doubles side by side: plain SSE2 on every x86-64, so the scans and
// updates below run on packed operations in baseline code.
using sorn_ops::domain::scalar::lanes::F64x2;
using sorn_ops::domain::scalar::lanes::load;
using sorn_ops::domain::scalar::lanes::magnitude;
using sorn_ops::domain::scalar::lanes::splat;
using sorn_ops::domain::scalar::lanes::store;


// The portable rotation: packed pairs (the build never contracts a multiply
// and an add, so each lane rounds as the scalar formula), a scalar tail.
void plane_rotate_portable(double* x, double* y, std::size_t len, double c, double s) noexcept {
  const F64x2 cc = splat(c), ss = splat(s);
  std::size_t k = 0;
  for (; k + 4 <= len; k += 4) {
    const F64x2 x0 = load(x + k), y0 = load(y + k);
    const F64x2 x1 = load(x + k + 2), y1 = load(y + k + 2);
    store(x + k, cc * x0 - ss * y0);
    store(y + k, y0 * cc + x0 * ss);
    store(x + k + 2, cc * x1 - ss * y1);
    store(y + k + 2, y1 * cc + x1 * ss);
  }
  for (; k < len; ++k) {
    const double xv = x[k], yv = y[k];
    x[k] = c * xv - s * yv;
    y[k] = yv * c + xv * s;
  }
}

// Two columns per packed operation, rows in order.
void add_column_squares_portable(const double* a, std::size_t rows, std::size_t cols, std::size_t stride,
                                 double* acc) noexcept {
  const std::size_t pairs = cols / 2 * 2;
  for (std::size_t i = 0; i < rows; ++i) {
    const double* row = a + i * stride;
    for (std::size_t c = 0; c < pairs; c += 2) {
      const F64x2 x = load(row + c);
      store(acc + c, load(acc + c) + x * x);
    }
    if (pairs < cols) acc[pairs] += row[pairs] * row[pairs];
  }
}

}  // namespace

std::size_t first_non_finite(std::span<const double> values) noexcept {
  // Blocks are screened in packed baseline arithmetic: x - x is +0.0 (all
  // bits clear) for a finite x and a NaN (some bits set) for an infinity or
  // a NaN, so the OR of a block's differences is zero exactly when it is
  // finite; the ORs carry no chain of additions, so the scan runs at load
  // speed. Only a block that fails is searched for its first non-finite value.
  using sorn_ops::domain::scalar::lanes::I64x2;
  constexpr std::size_t BLOCK = 64;
  const std::size_t n = values.size();
  const double* x = values.data();
  std::size_t start = 0;
  for (; start + BLOCK <= n; start += BLOCK) {
    I64x2 s0 = {0, 0}, s1 = s0, s2 = s0, s3 = s0;
    for (std::size_t i = start; i < start + BLOCK; i += 8) {
      const F64x2 v0 = load(x + i), v1 = load(x + i + 2), v2 = load(x + i + 4),
                 v3 = load(x + i + 6);
      s0 |= reinterpret_cast<I64x2>(v0 - v0);
      s1 |= reinterpret_cast<I64x2>(v1 - v1);
      s2 |= reinterpret_cast<I64x2>(v2 - v2);
      s3 |= reinterpret_cast<I64x2>(v3 - v3);
    }
    const I64x2 any = (s0 | s1) | (s2 | s3);
    if ((any[0] | any[1]) != 0) break;
  }
  for (std::size_t i = start; i < n; ++i) {
    if (!std::isfinite(x[i])) return i;
  }
  return n;
}


void add_column_squares(const double* a, std::size_t rows, std::size_t cols, std::size_t stride,
                        double* acc) noexcept {
  const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
  if (table != nullptr && table->add_column_squares_f64 != nullptr && cols >= 4) {
    return table->add_column_squares_f64(a, rows, cols, stride, acc);
  }
  add_column_squares_portable(a, rows, cols, stride, acc);
}

namespace {

// One tile of transpose(): rows r0 .. r1-1 by columns c0 .. c1-1.
void transpose_tile(const double* src, std::size_t lds, std::size_t r0, std::size_t r1, std::size_t c0,
                    std::size_t c1, double* dst, std::size_t ldd, const double* scale) noexcept {
  std::size_t r = r0;
  for (; r + 2 <= r1; r += 2) {
    const double* s0 = src + r * lds;
    const double* s1 = s0 + lds;
    std::size_t c = c0;
    for (; c + 2 <= c1; c += 2) {
      F64x2 a = load(s0 + c), b = load(s1 + c);
      if (scale) {
        const F64x2 d = load(scale + c);
        a = a * d;
        b = b * d;
      }
      store(dst + c * ldd + r, __builtin_shuffle(a, b, sorn_ops::domain::scalar::lanes::I64x2{0, 2}));
      store(dst + (c + 1) * ldd + r, __builtin_shuffle(a, b, sorn_ops::domain::scalar::lanes::I64x2{1, 3}));
    }
    for (; c < c1; ++c) {
      dst[c * ldd + r] = scale ? s0[c] * scale[c] : s0[c];
      dst[c * ldd + r + 1] = scale ? s1[c] * scale[c] : s1[c];
    }
  }
  for (; r < r1; ++r)
    for (std::size_t c = c0; c < c1; ++c) dst[c * ldd + r] = scale ? src[r * lds + c] * scale[c] : src[r * lds + c];
}

}  // namespace

void swap_runs(double* x, double* y, std::size_t len) noexcept {
  std::size_t j = 0;
  for (; j + 4 <= len; j += 4) {
    const F64x2 x0 = load(x + j), x1 = load(x + j + 2), y0 = load(y + j), y1 = load(y + j + 2);
    store(x + j, y0);
    store(x + j + 2, y1);
    store(y + j, x0);
    store(y + j + 2, x1);
  }
  for (; j < len; ++j) std::swap(x[j], y[j]);
}

void transpose(const double* src, std::size_t lds, std::size_t rows, std::size_t cols, double* dst, std::size_t ldd,
               const double* scale) noexcept {
  const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
  if (table != nullptr && table->transpose_f64 != nullptr)
    return table->transpose_f64(src, lds, rows, cols, dst, ldd, scale);
  // Tiles of TILE x TILE: a tile's source and destination lines stay in the
  // level-1 cache even when both row strides are multiples of 4 KiB (every
  // line of a column in one cache set).
  constexpr std::size_t TILE = 8;
  for (std::size_t r0 = 0; r0 < rows; r0 += TILE)
    for (std::size_t c0 = 0; c0 < cols; c0 += TILE)
      transpose_tile(src, lds, r0, std::min(rows, r0 + TILE), c0, std::min(cols, c0 + TILE), dst, ldd, scale);
}

double axpy_largest_magnitude(const double* x, double* y, std::size_t len, double alpha) noexcept {
  const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
  if (table != nullptr && table->axpy_amax_f64 != nullptr) return table->axpy_amax_f64(x, y, len, alpha);
  // The maximum on sign-cleared bit patterns, as the kernels take it, so
  // that even a NaN written by an overflowing update ranks alike everywhere.
  std::uint64_t m = 0;
  for (std::size_t j = 0; j < len; ++j) {
    y[j] = std::fma(alpha, x[j], y[j]);
    const std::uint64_t v = std::bit_cast<std::uint64_t>(y[j]) & 0x7fffffffffffffffULL;
    m = v > m ? v : m;
  }
  return std::bit_cast<double>(m);
}

void eliminate_rows_largest_magnitude(const double* x, double* first, std::size_t stride, std::size_t count,
                                      std::size_t len, std::size_t swap, double d, double* amax) noexcept {
  const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
  if (table != nullptr && table->eliminate_rows_amax_f64 != nullptr)
    return table->eliminate_rows_amax_f64(x, first, stride, count, len, swap, d, amax);
  for (std::size_t r = 0; r < count; ++r) {
    double* row = first + r * stride;
    if (swap != 0) std::swap(row[0], row[swap]);
    const double l = row[0] / d;
    row[0] = l;
    amax[r] = axpy_largest_magnitude(x, row + 1, len, 0.0 - l);
  }
}

void reflect_rows_columnwise(double* m, std::size_t stride, std::size_t rows, std::size_t len, double v0, double v1,
                             double v2, double tau) noexcept {
  // Short runs stay inline: the table call costs more than it saves there.
  if (len >= 8) {
    const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
    if (table != nullptr && table->reflect_rows_f64 != nullptr)
      return table->reflect_rows_f64(m, stride, rows, len, v0, v1, v2, tau);
  }
  double* r0 = m;
  double* r1 = m + stride;
  if (rows == 3) {
    double* r2 = r1 + stride;
    for (std::size_t j = 0; j < len; ++j) {
      double w = ((0.0 + v0 * r0[j]) + v1 * r1[j]) + v2 * r2[j];
      w = w * tau;
      r0[j] -= v0 * w;
      r1[j] -= v1 * w;
      r2[j] -= v2 * w;
    }
    return;
  }
  for (std::size_t j = 0; j < len; ++j) {
    double w = (0.0 + v0 * r0[j]) + v1 * r1[j];
    w = w * tau;
    r0[j] -= v0 * w;
    r1[j] -= v1 * w;
  }
}

void plane_rotate(double* x, double* y, std::size_t len, double c, double s) noexcept {
  // Short runs stay inline: the table call costs more than it saves there.
  if (len >= 8) {
    const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
    if (table != nullptr && table->rotate_rows_f64 != nullptr) return table->rotate_rows_f64(x, y, len, c, s);
  }
  plane_rotate_portable(x, y, len, c, s);
}

void plane_rotate_first_largest(double* x, double* y, std::size_t len, double c, double s,
                                std::size_t* first) noexcept {
  // Short runs stay inline, as in plane_rotate.
  const jostra::simd::KernelTable* table = len >= 8 ? jostra::simd::active_kernels() : nullptr;
  if (table != nullptr && table->rotate_rows_max_index_f64 != nullptr) {
    std::uint64_t at[2];
    table->rotate_rows_max_index_f64(x, y, len, c, s, at);
    first[0] = static_cast<std::size_t>(at[0]);
    first[1] = static_cast<std::size_t>(at[1]);
    return;
  }
  plane_rotate_portable(x, y, len, c, s);
  first[0] = first_largest_magnitude(x, len);
  first[1] = first_largest_magnitude(y, len);
}

void rotate_row_pairs(double* base, std::size_t stride, std::size_t width, const jostra::simd::PlaneRotation* r,
                      std::size_t count) noexcept {
  // Short rows stay inline, as in plane_rotate.
  const jostra::simd::KernelTable* table = width >= 8 ? jostra::simd::active_kernels() : nullptr;
  if (table != nullptr && table->rotate_pairs_f64 != nullptr) return table->rotate_pairs_f64(base, stride, width, r, count);
  for (std::size_t k = 0; k < count; ++k)
    plane_rotate_portable(base + r[k].p * stride, base + r[k].q * stride, width, r[k].c, r[k].s);
}

void rotate_chain(double* first, std::ptrdiff_t stride, std::size_t width, const double* c, const double* s,
                  std::size_t count) noexcept {
  const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
  if (table != nullptr && table->rotate_chain_f64 != nullptr) {
    return table->rotate_chain_f64(first, stride, width, c, s, count);
  }
  for (std::size_t k = 0; k < count; ++k) {
    double* x = first + static_cast<std::ptrdiff_t>(k) * stride;
    plane_rotate_portable(x, x + stride, width, c[k], s[k]);
  }
}

void dot_rows(const double* a, std::size_t lda, std::size_t rows, std::span<const double> x, double* out) noexcept {
  const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
  if (table != nullptr && table->dot_rows_f64 != nullptr) return table->dot_rows_f64(a, lda, rows, x.data(), x.size(), out);
  for (std::size_t r = 0; r < rows; ++r)
    out[r] = domain::scalar::Scalar<double>::dot_slice(std::span<const double>(a + r * lda, x.size()), x);
}

std::size_t first_largest_magnitude(const double* x, std::size_t len) noexcept {
  // Short runs stay inline: the table call costs more than it saves there.
  if (len >= 8) {
    const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
    if (table != nullptr && table->abs_max_index_f64 != nullptr) return table->abs_max_index_f64(x, len);
  }
  const double top = largest_magnitude(x, len);
  std::size_t j = 0;
  while (j < len && std::fabs(x[j]) != top) ++j;
  return j == len ? 0 : j;
}

// Four independent packed chains keep several compares in flight.
double largest_magnitude(const double* x, std::size_t len) noexcept {
  F64x2 m0 = splat(0.0), m1 = m0, m2 = m0, m3 = m0;
  std::size_t j = 0;
  for (; j + 8 <= len; j += 8) {
    const F64x2 a0 = magnitude(load(x + j)), a1 = magnitude(load(x + j + 2));
    const F64x2 a2 = magnitude(load(x + j + 4)), a3 = magnitude(load(x + j + 6));
    m0 = a0 > m0 ? a0 : m0;
    m1 = a1 > m1 ? a1 : m1;
    m2 = a2 > m2 ? a2 : m2;
    m3 = a3 > m3 ? a3 : m3;
  }
  m0 = m1 > m0 ? m1 : m0;
  m2 = m3 > m2 ? m3 : m2;
  m0 = m2 > m0 ? m2 : m0;
  double m = m0[1] > m0[0] ? m0[1] : m0[0];
  for (; j < len; ++j) {
    const double v = std::fabs(x[j]);
    m = v > m ? v : m;
  }
  return m;
}

}  // namespace sorn_ops::application::linalg::common
