// The general matrix kernel (see matrix/generic_kernel.hpp).
//
// The block size is a template constant, so the alpha column is a fixed
// stack array; the panel of the packed strategy is 4 columns x 32 rows in
// every instance. Nothing here allocates.
#include "sorn_ops/application/matrix/generic_kernel.hpp"

#include <algorithm>
#include <span>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::matrix {
namespace {

using domain::scalar::Scalar;

// Accumulates the product of A and B into a row range of C, for operands described by offsets and
// strides. The public entry turns the runtime block size into a template constant, and run_blocks
// then picks one strategy from the shape and strides for the whole call. Dense operands go to the
// tiled product in a single call. The other strategies walk the range block by block and add
// multiples of B's rows to C's rows. No path clears C first.
constexpr std::size_t PANEL_TERMS = 4;
constexpr std::size_t PANEL_CAPACITY = PANEL_TERMS * MATMUL_ROW_BLOCK;

enum class Strategy { Dense, PerK, ZeroSkip, Panel };

// With n = 10, k = 5 and an A row stride of 8, the operands are not dense. If B and C have row
// stride 10, m = 200 gives Panel and m = 100 gives PerK; a C row stride of 6 gives ZeroSkip
// whatever m is.
Strategy choose_strategy(const MatmulDims& d) {
  const auto n = static_cast<std::int64_t>(d.n);
  const auto k = static_cast<std::int64_t>(d.k);
  const bool dense = d.a_col_stride == 1 && d.a_row_stride == k && d.b_col_stride == 1 && d.b_row_stride == n &&
                     d.c_col_stride == 1 && d.c_row_stride == n;
  if (dense) return Strategy::Dense;
  // Panel reads several rows of B as one run, so they must follow each other without gaps.
  const bool no_panel = d.c_row_stride < n || d.m < 128 || d.b_row_stride != n;
  if (!no_panel) return Strategy::Panel;
  // Below n, the rows of C overlap or run backwards and cannot form the single run that c_rows
  // builds, so ZeroSkip updates them one at a time.
  return d.c_row_stride >= n ? Strategy::PerK : Strategy::ZeroSkip;
}

template <class T>
T a_at(const T* a, const MatmulDims& d, std::size_t i, std::size_t p) {
  return a[element_offset(d.a_offset, d.a_row_stride, d.a_col_stride, i, p)];
}

template <class T>
std::span<const T> b_row(const T* b, const MatmulDims& d, std::size_t p) {
  return {b + element_offset(d.b_offset, d.b_row_stride, 1, p, 0), d.n};
}

// The rows i0 .. i0+rows-1 of C as one run from C[i0, 0] to the end of the last row.
template <class T>
std::span<T> c_rows(T* c, const MatmulDims& d, std::size_t i0, std::size_t rows) {
  // The gap after the last row is left out: 3 rows of 6 elements at stride 10 span 26, not 30.
  // Needs rows >= 1, since rows - 1 is unsigned.
  const std::size_t len = (rows - 1) * static_cast<std::size_t>(d.c_row_stride) + d.n;
  return {c + element_offset(d.c_offset, d.c_row_stride, 1, i0, 0), len};
}

template <class T, std::size_t BLOCK>
void per_k_block(const T* a, const T* b, T* c, const MatmulDims& d, std::size_t i0, std::size_t rows) {
  T alpha[BLOCK];
  const std::span<T> out = c_rows(c, d, i0, rows);
  for (std::size_t p = 0; p < d.k; ++p) {
    // Gathers column p of A for this block, so one pass over row p of B serves all its rows.
    for (std::size_t r = 0; r < rows; ++r) alpha[r] = a_at(a, d, i0 + r, p);
    Scalar<T>::axpy_rows(std::span<const T>(alpha, rows), b_row(b, d, p), out,
                         static_cast<std::size_t>(d.c_row_stride), rows, d.n);
  }
}

template <class T>
void zero_skip_block(const T* a, const T* b, T* c, const MatmulDims& d, std::size_t i0, std::size_t rows) {
  for (std::size_t p = 0; p < d.k; ++p) {
    for (std::size_t i = i0; i < i0 + rows; ++i) {
      const T x = a_at(a, d, i, p);
      // A skipped term also keeps an infinity or NaN in B's row from turning C into NaN.
      if (x == T(0)) continue;  // +0 and -0; a NaN compares unequal and is kept
      Scalar<T>::axpy_slice(b_row(b, d, p), std::span<T>(c + element_offset(d.c_offset, d.c_row_stride, 1, i, 0), d.n),
                            x);
    }
  }
}

template <class T>
void panel_block(const T* a, const T* b, T* c, const MatmulDims& d, std::size_t i0, std::size_t rows) {
  T panel[PANEL_CAPACITY];
  const std::span<T> out = c_rows(c, d, i0, rows);
  for (std::size_t p0 = 0; p0 < d.k; p0 += PANEL_TERMS) {
    // The last batch may be short: k = 10 gives 4, 4 and 2.
    const std::size_t batch = std::min(PANEL_TERMS, d.k - p0);
    std::fill_n(panel, PANEL_CAPACITY, T(0));
    // Columns are packed rows apart, not 32 apart: with rows = 8, q = 2 and r = 3 land at index
    // 19.
    for (std::size_t q = 0; q < batch; ++q)
      for (std::size_t r = 0; r < rows; ++r) panel[q * rows + r] = a_at(a, d, i0 + r, p0 + q);
    const std::span<const T> x(b + element_offset(d.b_offset, static_cast<std::int64_t>(d.n), 1, p0, 0), batch * d.n);
    Scalar<T>::axpy_rows_batch(std::span<const T>(panel, batch * rows), x, out,
                               static_cast<std::size_t>(d.c_row_stride), d.n, rows, batch, d.n);
  }
}

// Dense operands: consecutive row blocks are consecutive rows of one dense
// product, and every element of C is one ascending-p chain whatever rows a
// call covers, so the whole range goes to tiled_gemm at once. B is then
// packed once per range instead of once per block.
template <class T>
void dense_range(const T* a, const T* b, T* c, const MatmulDims& d, std::size_t row_start, std::size_t row_end) {
  const std::size_t rows = row_end - row_start;
  const std::span<const T> as(a + d.a_offset + row_start * d.k, rows * d.k);
  const std::span<const T> bs(b + d.b_offset, d.k * d.n);
  const std::span<T> cs(c + d.c_offset + row_start * d.n, rows * d.n);
  Scalar<T>::tiled_gemm(as, bs, cs, rows, d.n, d.k);
}

template <class T, std::size_t BLOCK>
void run_blocks(const T* a, const T* b, T* c, std::size_t row_start, std::size_t row_end, const MatmulDims& d) {
  // Also protects the unsigned row_end - row_start in dense_range from wrapping.
  if (row_end <= row_start) return;
  const Strategy strategy = choose_strategy(d);
  if (strategy == Strategy::Dense) return dense_range(a, b, c, d, row_start, row_end);
  if (d.k == 0) return;
  for (std::size_t i0 = row_start; i0 < row_end; i0 += BLOCK) {
    // 70 rows in blocks of 32 run as 32, 32 and 6.
    const std::size_t rows = std::min(BLOCK, row_end - i0);
    switch (strategy) {
      case Strategy::PerK: per_k_block<T, BLOCK>(a, b, c, d, i0, rows); break;
      case Strategy::ZeroSkip: zero_skip_block(a, b, c, d, i0, rows); break;
      case Strategy::Panel: panel_block(a, b, c, d, i0, rows); break;
      case Strategy::Dense: break;
    }
  }
}

}  // namespace

template <ScalarElement T>
void row_blocked_matmul_with_policy(const T* a, const T* b, T* c, std::size_t row_start, std::size_t row_end,
                                    const MatmulDims& dims, std::size_t block) {
  // Dispatch precedes the empty-range test, so an unsupported block is fatal even with no rows to
  // do.
  switch (block) {
    case 1: return run_blocks<T, 1>(a, b, c, row_start, row_end, dims);
    case 2: return run_blocks<T, 2>(a, b, c, row_start, row_end, dims);
    case 4: return run_blocks<T, 4>(a, b, c, row_start, row_end, dims);
    case 8: return run_blocks<T, 8>(a, b, c, row_start, row_end, dims);
    case 16: return run_blocks<T, 16>(a, b, c, row_start, row_end, dims);
    case 32: return run_blocks<T, 32>(a, b, c, row_start, row_end, dims);
    default:
      sorn_base::fatal(
          "internal error: entered unreachable code: matmul tile policy must return a power-of-two block <= 32");
  }
}

// The template body lives in this source file, so other translation units can link only against
// these two instances.
template void row_blocked_matmul_with_policy<float>(const float*, const float*, float*, std::size_t, std::size_t,
                                                    const MatmulDims&, std::size_t);
template void row_blocked_matmul_with_policy<double>(const double*, const double*, double*, std::size_t,
                                                     std::size_t, const MatmulDims&, std::size_t);

}  // namespace sorn_ops::application::matrix
