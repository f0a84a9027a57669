// Householder bidiagonalization with recorded reflections, and the forming
// of U and V from them (see bidiagonal.hpp).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/bidiagonal/bidiagonal.hpp"
#include "sorn_ops/application/linalg/householder/reflector.hpp"
#include "sorn_ops/application/linalg/reflector_block/accumulate.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "sorn_ops/application/linalg/common/matvec.hpp"

namespace sorn_ops::application::linalg::bidiagonal {

namespace {

using common::Matrix;
using Kernels = domain::scalar::Scalar<double>;

// Reflections applied to a factor per batch: each block of rows of the
// factor stays in cache while the batch passes over it.
constexpr std::size_t BATCH = 16;
// Rows of a factor updated together: each reflection vector is read once per
// block, and the block (32 rows) stays in the level-2 cache.
constexpr std::size_t ROW_BLOCK = 32;
// Factors of this order on are formed from blocks of GROUP reflections
// applied as three matrix products each; below it reflection by reflection.
constexpr std::size_t BLOCKED_MIN_ORDER = 64;
constexpr std::size_t GROUP = 32;
// Both reductions with factors run in panels on a column-major copy from
// this order on (the same reflections; the updates of a panel reach the
// trailing block as one product), and on that copy too for a matrix with at
// least TALL_RATIO rows per column, whose columns the row-major reduction
// would walk at a stride. svd, interleaved in one process, column-major
// against row-major (median ratio, all eight processors / one processor): 40x4
// 0.77, 64x16 0.84, 250x20 0.73 / 0.72, 200x50 0.87 / 0.88, 500x40 0.92 /
// 0.89, 1000x60 0.85 / 0.87, 2000x100 0.78 / 0.88, 4000x100 0.65 / 0.81,
// 10000x120 0.61 / 0.78; with 1.5 rows per column 0.94 to 0.98, square
// orders 4 to 191 even within the noise (4x4 1.08), so squares stay.
// bidiagonalize, the same switch together with factor_of below, against
// the row-major reduction with batches (all / one processor): 300x30 0.41
// / 0.48, 1000x100 0.33 / 0.52, 256x256 0.53 / 0.55, 512x512 0.30 / 0.49,
// 1024x1024 0.15.
constexpr std::size_t PANELS_MIN_ORDER = 192;
constexpr std::size_t TALL_RATIO = 2;

// ---- one reflection on a block -----------------------------------------------------------

// Scratch shared by the updates of one reduction.
struct Scratch {
  std::vector<double> products;
  std::vector<double> coefficients;
};

// The block rows r0 .. r0 + rows - 1, columns c0 .. c0 + len(v) - 1 of the
// row-major `data` (row stride `stride`) becomes X (I - tau v v^T): the dot
// product of every row with v in one matrix-vector product, then every row
// takes its multiple of v in one row-batched AXPY.
void reflect_rows_right(std::span<double> data, std::size_t stride, std::size_t r0, std::size_t rows,
                        std::size_t c0, std::span<const double> v, double tau, Scratch& s) {
  if (rows == 0 || v.empty()) return;
  const std::size_t start = r0 * stride + c0;
  s.products.assign(rows, 0.0);
  common::matvec::gemv_plain({data.data() + start, data.size() - start, v.data(), v.size(), s.products.data(), rows, rows,
                        v.size(), stride});
  for (double& y : s.products) y = 0.0 - y * tau;
  Kernels::axpy_rows(s.products, v, data.subspan(start), stride, rows, v.size());
}

// The block rows r0 .. r0 + len(v) - 1, columns c0 .. c1 - 1 becomes
// (I - tau v v^T) X: w = tau X^T v in one transposed product, then row i
// takes -v_i w in one row-batched AXPY.
void reflect_rows_left(std::span<double> data, std::size_t stride, std::size_t r0, std::size_t c0, std::size_t c1,
                       std::span<const double> v, double tau, Scratch& s) {
  if (c0 >= c1 || v.empty()) return;
  const std::size_t cols = c1 - c0;
  const std::size_t start = r0 * stride + c0;
  s.products.assign(cols, 0.0);
  common::matvec::gemv_transposed({data.data() + start, data.size() - start, v.data(), v.size(), s.products.data(),
                             cols, v.size(), cols, stride});
  for (double& w : s.products) w *= tau;
  s.coefficients.resize(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) s.coefficients[i] = 0.0 - v[i];
  Kernels::axpy_rows(s.coefficients, s.products, data.subspan(start), stride, v.size(), cols);
}

struct Reduction {
  ReflectorSet left;   // H_k, acting on rows k .. m-1
  ReflectorSet right;  // G_k, acting on columns k+1 .. n-1
};


// The private working copy of a tall, finite input.
Result<Matrix> checked_copy(const sorn::ArrayView<double, 2>& view) {
  const std::uint64_t m = view.shape()[0];
  const std::uint64_t n = view.shape()[1];
  if (m < n) {
    const std::array<std::uint64_t, 2> lhs{m, n};
    const std::array<std::uint64_t, 2> rhs{n, n};
    return sorn::domain::error::fail(sorn::SornError::shape_mismatch(lhs, rhs));
  }
  Matrix a = common::dense_copy(view);
  if (auto ok = common::require_finite(a.span(), "bidiagonalization"); !ok) {
    return sorn::domain::error::fail(std::move(ok.error()));
  }
  return a;
}

// A (m x n, m >= n) becomes B in place, up to rounding-level entries outside
// the two diagonals; the reflections are recorded in order.
Reduction reduce(Matrix& a) {
  const std::size_t m = a.rows;
  const std::size_t n = a.cols;
  Reduction out{{m, {}, {}}, {n, {}, {}}};
  // At most one reflection per step, of the step's remaining length: one
  // allocation per record instead of repeated growth.
  out.left.reserve(n, n * m - n * (n - 1) / 2);
  out.right.reserve(n, n == 0 ? 0 : (n - 1) * n / 2);
  std::vector<double> column(m);
  Scratch scratch;
  for (std::size_t k = 0; k < n; ++k) {
    // Left: column k from the diagonal down becomes (beta, 0, ..., 0).
    for (std::size_t i = k; i < m; ++i) column[i - k] = a.at(i, k);
    if (auto h = householder::reflector(std::span<const double>(column).first(m - k))) {
      reflect_rows_left(a.span(), n, k, k, n, h->v.span(), h->tau, scratch);
      out.left.push(k, h->v.span(), h->tau);
    }
    if (k + 1 >= n) continue;
    // Right: row k right of the superdiagonal becomes (beta, 0, ..., 0).
    const std::span<double> row_k(a.row(k) + k + 1, n - k - 1);
    if (auto g = householder::reflector(row_k)) {
      reflect_rows_right(a.span(), n, k, m - k, k + 1, g->v.span(), g->tau, scratch);
      out.right.push(k + 1, g->v.span(), g->tau);
    }
  }
  return out;
}

bool all_finite(std::span<const double> values) {
  return common::first_non_finite(values) == values.size();
}

constexpr const char* OVERFLOW_TEXT = "bidiagonal entry exceeds the scalar range";

}  // namespace

// ---- recorded reflections ------------------------------------------------------------

void ReflectorSet::reserve(std::size_t reflections, std::size_t entry_count) {
  values.reserve(entry_count);
  entries.reserve(reflections);
}

void ReflectorSet::push(std::size_t first_position, std::span<const double> v, double tau_value) {
  if (first_position + v.size() != dim) {
    sorn_base::fatal("invariant: a recorded reflection reaches the end of its space");
  }
  const std::size_t at = values.size();
  entries.push_back(Entry{at, first_position, tau_value});
  values.resize(at + v.size());
  std::copy(v.begin(), v.end(), values.data() + at);
}

void apply_reflectors_right(const ReflectorSet& set, std::size_t begin, std::size_t end, Matrix& m) {
  if (end > set.count() || m.cols != set.dim) {
    sorn_base::fatal("invariant: the reflections applied to a factor lie inside the recorded set");
  }
  Scratch scratch;
  for (std::size_t r0 = 0; r0 < m.rows; r0 += ROW_BLOCK) {
    const std::size_t rows = std::min(ROW_BLOCK, m.rows - r0);
    // v_i is zero before first[i]; the rows are updated from there on.
    for (std::size_t i = begin; i < end; ++i) {
      reflect_rows_right(m.span(), m.cols, r0, rows, set.first(i), set.vector(i), set.tau(i), scratch);
    }
  }
}

Matrix leading_rows_of_transposed_product(const ReflectorSet& set, std::size_t rows) {
  if (rows > set.dim) sorn_base::fatal("invariant: a factor has at most as many leading rows as its order");
  if (set.dim >= BLOCKED_MIN_ORDER) return leading_rows_blocked(set, rows);
  Matrix out = Matrix::zeros(rows, set.dim);
  for (std::size_t r = 0; r < rows; ++r) out.at(r, r) = 1.0;
  Scratch scratch;
  for (std::size_t r0 = 0; r0 < rows; r0 += ROW_BLOCK) {
    const std::size_t r1 = std::min(rows, r0 + ROW_BLOCK);
    for (std::size_t i = set.count(); i-- > 0;) {
      const std::size_t f0 = set.first(i);
      if (f0 >= r1) continue;
      // Row r is still e_r for reflections starting past r, and zero before
      // first[i] for the others, so only the tail from first[i] is touched.
      const std::size_t rs = std::max(r0, f0);
      reflect_rows_right(out.span(), set.dim, rs, r1 - rs, f0, set.vector(i), set.tau(i), scratch);
    }
  }
  return out;
}

Matrix leading_rows_blocked(const ReflectorSet& set, std::size_t rows) {
  if (rows > set.dim) sorn_base::fatal("invariant: a factor has at most as many leading rows as its order");
  const std::size_t dim = set.dim;
  Matrix out = Matrix::zeros(rows, dim);
  for (std::size_t r = 0; r < rows; ++r) out.at(r, r) = 1.0;
  // Groups of GROUP reflections, last group first: out <- out (H_i1-1 ...
  // H_i0). The vectors start at strictly increasing positions, the first at
  // f0; rows before f0 are still unit rows that the group cannot change, so
  // it meets rows and columns f0 .. only.
  const std::size_t count = set.count();
  for (std::size_t g = (count + GROUP - 1) / GROUP; g-- > 0;) {
    const std::size_t i0 = g * GROUP;
    const std::size_t kb = std::min(count, i0 + GROUP) - i0;
    const std::size_t f0 = set.first(i0);
    if (f0 >= rows) continue;
    const std::size_t len = dim - f0;
    std::vector<double> v(len * kb, 0.0);
    std::vector<double> taus(kb);
    for (std::size_t c = 0; c < kb; ++c) {
      const std::span<const double> vec = set.vector(i0 + c);
      const std::size_t shift = set.first(i0 + c) - f0;
      for (std::size_t r = 0; r < vec.size(); ++r) v[(shift + r) * kb + c] = vec[r];
      taus[c] = set.tau(i0 + c);
    }
    const auto block = reflector_block::make_block(std::move(v), len, kb, taus);
    reflector_block::apply_right(block, reflector_block::Order::Reversed, out.row(f0) + f0, dim, rows - f0);
  }
  return out;
}

// ---- full factors ------------------------------------------------------------------------

bool reduces_on_column_major_copy(std::size_t m, std::size_t n) {
  return n >= PANELS_MIN_ORDER || m >= TALL_RATIO * n;
}

namespace {

// The product of the set's reflections in order, a dim x dim factor: from
// order TRANSPOSED_FACTOR_MIN_ORDER on as the transpose of the transposed
// product (blocks of reflections applied as matrix products from order 64,
// as the SVD forms its factors), below it one batch of reflections after
// another on the identity. bidiagonalize, interleaved in one process,
// against batches alone (both with the column-major reduction where it
// applies): 16 0.90, 24 0.86 to 0.91, 32 0.82 to 0.87, 64 0.92, 96 0.80,
// 128 0.73 to 0.86, 160 0.71 to 0.78; 4 1.15, 8 and 12 even.
constexpr std::size_t TRANSPOSED_FACTOR_MIN_ORDER = 16;

Matrix factor_of(const ReflectorSet& set) {
  const std::size_t dim = set.dim;
  if (dim >= TRANSPOSED_FACTOR_MIN_ORDER) {
    const Matrix t = leading_rows_of_transposed_product(set, dim);
    Matrix f = Matrix::zeros(dim, dim);
    common::transpose(t.data(), dim, dim, dim, f.data(), dim);
    return f;
  }
  Matrix f = Matrix::identity(dim);
  for (std::size_t i = 0; i < set.count(); i += BATCH) {
    apply_reflectors_right(set, i, std::min(set.count(), i + BATCH), f);
  }
  return f;
}

// The reduction the shape takes (reduces_on_column_major_copy): the two
// diagonals (e with n entries, the last zero) and the recorded reflections.
// The row-by-row reduction works in `a` itself.
RecordedReduction reduced(Matrix& a) {
  // An m x 0 matrix has nothing to reduce. The reductions' step buffers
  // have m entries, which for a very tall empty input are gigabytes touched
  // before the m x m U is found impossible (2^31 rows: the process killed
  // for memory instead of a MemoryError).
  if (a.cols == 0) return RecordedReduction{{}, {}, {a.rows, {}, {}}, {0, {}, {}}};
  if (reduces_on_column_major_copy(a.rows, a.cols)) return reduce_recorded_colmajor(a);
  const std::size_t n = a.cols;
  Reduction red = reduce(a);
  RecordedReduction out{std::vector<double>(n), std::vector<double>(n, 0.0), std::move(red.left),
                        std::move(red.right)};
  for (std::size_t i = 0; i < n; ++i) {
    out.d[i] = a.at(i, i);
    if (i + 1 < n) out.e[i] = a.at(i, i + 1);
  }
  return out;
}

}  // namespace

Result<BidiagonalDecomposition> bidiagonalize(const sorn::ArrayView<double, 2>& view) {
  auto copy = checked_copy(view);
  if (!copy) return sorn::domain::error::fail(std::move(copy.error()));
  Matrix& a = *copy;
  const std::size_t m = a.rows;
  const std::size_t n = a.cols;
  RecordedReduction red = reduced(a);
  a = Matrix{};
  Matrix b = Matrix::zeros(m, n);
  for (std::size_t i = 0; i < n; ++i) {
    b.at(i, i) = red.d[i];
    if (i + 1 < n) b.at(i, i + 1) = red.e[i];
  }
  // U = H_0 H_1 ..., V = G_0 G_1 ...
  Matrix u = factor_of(red.left);
  Matrix v = factor_of(red.right);
  // Finite input can still overflow: the reflections work on entries scaled
  // near 1, and their products with entries near the top of the range leave
  // it. Such a result is refused rather than returned as inf or NaN.
  if (!all_finite(b.span()) || !all_finite(u.span()) || !all_finite(v.span())) {
    return sorn::domain::error::fail(sorn::SornError::overflow(OVERFLOW_TEXT));
  }
  return BidiagonalDecomposition{std::move(u).into_array("U shape matches storage"),
                                 std::move(b).into_array("B shape matches storage"),
                                 std::move(v).into_array("V shape matches storage")};
}

// ---- the SVD's thin form --------------------------------------------------------------------

Result<ThinBidiagonal> bidiagonalize_thin(const sorn::ArrayView<double, 2>& view) {
  auto copy = checked_copy(view);
  if (!copy) return sorn::domain::error::fail(std::move(copy.error()));
  Matrix& a = *copy;
  const std::size_t n = a.cols;
  RecordedReduction red = reduced(a);
  ThinBidiagonal out{std::move(red.d), std::move(red.e), {}, {}};
  // The working copy is no longer needed; free it before the factors grow.
  a = Matrix{};
  if (!all_finite(out.d) || !all_finite(out.e)) {
    return sorn::domain::error::fail(sorn::SornError::overflow(OVERFLOW_TEXT));
  }
  // Columns of U and V as rows, ready for the rotations of the QR sweeps.
  out.ut = leading_rows_of_transposed_product(red.left, n);
  out.vt = leading_rows_of_transposed_product(red.right, n);
  return out;
}

}  // namespace sorn_ops::application::linalg::bidiagonal
