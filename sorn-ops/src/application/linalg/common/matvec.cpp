// Strided matrix-vector products with kernel selection (see common/matvec.hpp).
#include "sorn_ops/application/linalg/common/matvec.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "jostra/simd/checks.hpp"
#include "jostra/simd/kernel_table.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

namespace sorn_ops::application::linalg::common::matvec {

namespace {

namespace simd = jostra::simd;

// Two fused chains per row, over even and odd columns, joined at the end.
void plain_portable(const Gemv& g) {
  for (std::size_t i = 0; i < g.rows; ++i) {
    const double* row = g.a + i * g.lda;
    double even = 0.0;
    double odd = 0.0;
    std::size_t j = 0;
    for (; j + 2 <= g.cols; j += 2) {
      even = std::fma(row[j], g.x[j], even);
      odd = std::fma(row[j + 1], g.x[j + 1], odd);
    }
    if (j < g.cols) even = std::fma(row[j], g.x[j], even);
    g.y[i] = (even + odd) + g.y[i];
  }
}

// The redo after a kernel's error: unfused, in column order.
void plain_unfused(const Gemv& g) {
  for (std::size_t i = 0; i < g.rows; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < g.cols; ++j) sum += g.a[i * g.lda + j] * g.x[j];
    g.y[i] += sum;
  }
}

void transposed_portable(const Gemv& g) {
  for (std::size_t i = 0; i < g.rows; ++i) {
    const double* row = g.a + i * g.lda;
    for (std::size_t j = 0; j < g.cols; ++j) g.y[j] = std::fma(g.x[i], row[j], g.y[j]);
  }
}

void transposed_unfused(const Gemv& g) {
  for (std::size_t i = 0; i < g.rows; ++i) {
    for (std::size_t j = 0; j < g.cols; ++j) g.y[j] += g.x[i] * g.a[i * g.lda + j];
  }
}

// Output entries per piece unit: whole cache lines, so no two threads write
// one line.
constexpr std::size_t PIECE = 8;
// From this many columns on, a row of the plain product or of the row update
// is a unit of its own: a few dozen long rows (the trailing columns of a tall
// reduction, 10000 entries each) make only a handful of eight-row units, one
// of which finishes last, while a line of y shared by two threads costs one
// transfer against a row's kilobytes. Cutting the row updates by columns
// instead (every row's part in one range of lines) measured 10 to 17 %
// slower (singular_values 8000x40, 10000x64, 20000x50, eight processors).
constexpr std::size_t ROW_UNIT_MIN_COLS = 512;

// Calls piece(first, count) over [0, len) in runs of whole `unit`s, on the
// executor when `entries` is large.
template <class F>
void in_pieces(std::size_t len, std::size_t entries, std::size_t unit, const F& piece) {
  if (len == 0) return;
  if (entries < SPLIT_MIN_ENTRIES) return piece(std::size_t{0}, len);
  const std::size_t units = (len + unit - 1) / unit;
  infrastructure::parallel::schedule_unit_shares(
      units, std::min<std::uint64_t>(units, infrastructure::parallel::parallel_capacity()),
      [&](std::uint64_t first, std::uint64_t count) {
        const std::size_t begin = static_cast<std::size_t>(first) * unit;
        const std::size_t end = std::min(len, static_cast<std::size_t>(first + count) * unit);
        if (end > begin) piece(begin, end - begin);
      });
}

std::size_t row_unit(std::size_t cols) { return cols >= ROW_UNIT_MIN_COLS ? 1 : PIECE; }

}  // namespace

void gemv_plain_split(const Gemv& g) {
  in_pieces(g.rows, g.rows * g.cols, row_unit(g.cols), [&](std::size_t r0, std::size_t count) {
    gemv_plain({g.a + r0 * g.lda, (count - 1) * g.lda + g.cols, g.x, g.x_len, g.y + r0, count, count, g.cols,
                g.lda});
  });
}

void gemv_transposed_split(const Gemv& g) {
  in_pieces(g.cols, g.rows * g.cols, PIECE, [&](std::size_t c0, std::size_t width) {
    gemv_transposed({g.a + c0, (g.rows - 1) * g.lda + width, g.x, g.x_len, g.y + c0, width, g.rows, width, g.lda});
  });
}

void axpy_rows_split(std::span<const double> alphas, std::span<const double> x, std::span<double> out,
                     std::size_t stride, std::size_t rows, std::size_t cols) {
  if (cols == 0) return;
  in_pieces(rows, rows * cols, row_unit(cols), [&](std::size_t r0, std::size_t count) {
    domain::scalar::Scalar<double>::axpy_rows(alphas.subspan(r0, count), x,
                                              out.subspan(r0 * stride, (count - 1) * stride + cols), stride, count,
                                              cols);
  });
}

void fold_split(const double* x, std::size_t x_stride, const double* alphas, std::size_t count, double* out,
                std::size_t len) {
  if (count == 0 || len == 0) return;
  in_pieces(len, count * len, PIECE, [&](std::size_t j0, std::size_t width) {
    domain::scalar::Scalar<double>::axpy_rows_batch(
        std::span<const double>(alphas, count), std::span<const double>(x + j0, (count - 1) * x_stride + width),
        std::span<double>(out + j0, width), width, x_stride, 1, count, width);
  });
}

void dots_split(const double* a, std::size_t stride, const double* b, std::size_t len, std::size_t count,
                double* out) {
  in_pieces(count, count * len, 1, [&](std::size_t p0, std::size_t n) {
    for (std::size_t p = p0; p < p0 + n; ++p) {
      out[p] = domain::scalar::Scalar<double>::dot_slice(std::span<const double>(a + p * stride, len),
                                                         std::span<const double>(b, len));
    }
  });
}

void gemv_plain(const Gemv& g) {
  if (simd::check_gemv_dimensions(g.a_len, g.x_len, g.y_len, g.rows, g.cols, g.lda) != simd::SimdError::Success) {
    sorn_base::fatal("invariant: the reductions' strided products fit their slices");
  }
  const simd::KernelTable* table = simd::active_kernels();
  const auto kernel = table != nullptr ? table->gemv_strided_f64 : nullptr;
  if (kernel == nullptr) return plain_portable(g);
  if (kernel(g.a, g.a_len, g.x, g.x_len, g.y, g.y_len, g.rows, g.cols, g.lda) != simd::SimdError::Success) {
    plain_unfused(g);
  }
}

void gemv_transposed(const Gemv& g) {
  if (simd::check_gemv_t_dimensions(g.a_len, g.x_len, g.y_len, g.rows, g.cols, g.lda) !=
      simd::SimdError::Success) {
    sorn_base::fatal("invariant: the reductions' strided products fit their slices");
  }
  const simd::KernelTable* table = simd::active_kernels();
  const auto kernel = table != nullptr ? table->gemv_transpose_strided_f64 : nullptr;
  if (kernel == nullptr) return transposed_portable(g);
  if (kernel(g.a, g.a_len, g.x, g.x_len, g.y, g.y_len, g.rows, g.cols, g.lda) != simd::SimdError::Success) {
    transposed_unfused(g);
  }
}

}  // namespace sorn_ops::application::linalg::common::matvec
