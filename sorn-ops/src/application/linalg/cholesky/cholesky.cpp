// Cholesky factorization (row by row, Cholesky–Banachiewicz order), the
// two-pass triangular solve and the column-by-column inverse.
//
// Every entry of L is one contiguous dot product of two already finished row
// prefixes, so the inner loop is the `Scalar` dot kernel; the factor is built
// in place in the private copy of the input.
//
// The factorization is the classical Cholesky–Banachiewicz recurrence; from
// CHAIN_FROM on it is the recursive blocked form of LAPACK's DPOTRF2, the
// solve is DPOTRS's two triangular passes and the inverse the solves of the
// identity's columns. Where it departs:
// - A NaN pivot fails as a non-positive one (`!(s > 0)`): its square root
//   would pass NaN off as a factor.
// - A solution or inverse that leaves the range is an `Overflow` error, not
//   infinities and NaNs; a solve whose substitutions overflow is first tried
//   again with b scaled to a largest magnitude in [1, 2).
// - From CHAIN_FROM on, each entry of the factor and of the inverse is one
//   fused multiply-add chain, the solve's forward pass subtracts a row's
//   dot products over blocks of SOLVE_BLOCK columns in ascending order, and
//   its backward pass takes its terms for k descending, fused: the same
//   sums in another order, so last bits may differ from the row-by-row
//   forms (never with the thread count).
// - From PARALLEL_FROM on, the copy, the factor's products and leaf rows,
//   and the solve's block products run on the executor where the cost model
//   says they gain; below it, and with one usable processor, everything
//   runs on the caller.
#include "sorn_ops/application/linalg/cholesky/cholesky.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/application/linalg/common/lower_blocked.hpp"
#include "sorn_ops/application/linalg/common/product.hpp"
#include "sorn_ops/application/linalg/common/substitution.hpp"
#include "sorn_ops/application/linalg/scaling/gate.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "sorn_ops/domain/scalar/lanes.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "tavrel/executor/schedule/runtime/scope.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::linalg::cholesky {

namespace {

using common::Matrix;
using sorn::domain::error::fail;
using sorn::domain::error::SornError;
using Scalar = sorn_ops::domain::scalar::Scalar<double>;

SornError non_positive_pivot(std::size_t i) {
  return SornError::storage("Cholesky pivot " + std::to_string(i) +
                            " is non-positive: matrix is not positive-definite");
}

// Rows whose entries left of the block are computed together: they depend
// only on finished rows, so their dot products are independent chains.
constexpr std::size_t ROW_BLOCK = 4;

// l_ij from the finished row j: (a_ij - row_i[0..j) . row_j[0..j)) / l_jj.
inline void off_diagonal(double* row_i, const double* row_j, std::size_t j) {
  const double t =
      j == 0 ? 0.0 : Scalar::dot_slice(std::span<const double>(row_i, j), std::span<const double>(row_j, j));
  row_i[j] = (row_i[j] - t) / row_j[j];
}

// Factors the lower triangle of the row-major n x n buffer in place and
// clears the upper triangle. Returns the first failing pivot's row, or n.
// Every entry is computed exactly as in a plain row-by-row pass; rows are
// taken ROW_BLOCK at a time only so that the columns left of the block can
// be worked on for all its rows at once.
std::size_t factor_lower(Matrix& m) {
  const std::size_t n = m.rows;
  for (std::size_t i0 = 0; i0 < n; i0 += ROW_BLOCK) {
    const std::size_t i1 = std::min(n, i0 + ROW_BLOCK);
    for (std::size_t j = 0; j < i0; ++j) {
      for (std::size_t i = i0; i < i1; ++i) off_diagonal(m.row(i), m.row(j), j);
    }
    for (std::size_t i = i0; i < i1; ++i) {
      double* row_i = m.row(i);
      for (std::size_t j = i0; j < i; ++j) off_diagonal(row_i, m.row(j), j);
      const double t =
          i == 0 ? 0.0 : Scalar::dot_slice(std::span<const double>(row_i, i), std::span<const double>(row_i, i));
      const double s = row_i[i] - t;
      // Written as !(s > 0) so that a NaN pivot fails too: it arises when
      // earlier multipliers overflowed, and its square root would pass NaN
      // off as a factor.
      if (!(s > 0.0)) return i;
      row_i[i] = std::sqrt(s);
      for (std::size_t j = i + 1; j < n; ++j) row_i[j] = 0.0;
    }
  }
  return n;
}

}  // namespace

// ---- blocked factorization ----------------------------------------------------------
//
// From CHAIN_FROM on, every entry is one fused multiply-add chain over the
// columns in ascending order, l_ij = fma chain of -l_ik l_jk for k < j
// started from a_ij, then divided by l_jj (the diagonal: the same chain with
// k = j's own row, then the square root). This is the same sum as the dot
// product of the row-by-row form, taken in another order: the order of the
// recursive blocked lower factorization (common/lower_blocked.hpp). Every
// leaf size gives the same bits, and the first failing pivot is the same
// lowest row.

namespace {

constexpr std::size_t LEAF = 32;
// Orders below this factor on the calling thread alone. The cost model
// prices the top product of an order-256 factor (128 x 128 x 128) as worth
// splitting, but the whole factor takes about 0.3 ms, and waking the
// workers, the joins of its seven products and their spinning on a busy
// machine cost as much as the split saves: measured interleaved in one
// process, with a pause before each block, the serial factor was 10-25 %
// faster at 160-256 and level with the split one at 384; from 512 on the
// split one wins (1.2x at 512, 1.2-2x at 1024).
constexpr std::size_t PARALLEL_FROM = 384;
// Rows per substitution panel of the blocked inverse.
constexpr std::size_t INVERSE_PANEL = 48;

// The pivot of a column: the square root of its updated diagonal, or the
// column recorded as the failing one. Written as !(s > 0) so that a NaN
// pivot fails too, as in the row-by-row form.
std::optional<double> square_root_pivot(void* failed, double s, std::size_t column) {
  if (!(s > 0.0)) {
    *static_cast<std::size_t*>(failed) = column;
    return std::nullopt;
  }
  return std::sqrt(s);
}

}  // namespace

Result<CholeskyDecomposition> cholesky_decompose_blocked(const sorn::ArrayView<double, 2>& a, std::size_t block) {
  if (auto square = common::require_square(a); !square) return fail(std::move(square).error());
  // Only the lower triangle is read; the copy holds zeros above it, split
  // over the executor with its finiteness scan when it is large.
  auto copied = common::lower_finite_copy(a, "Cholesky");
  if (!copied) return fail(std::move(copied).error());
  Matrix m = std::move(*copied);
  const std::size_t n = m.rows;
  if (block == 0) {
    if (const std::size_t bad = factor_lower(m); bad != n) return fail(non_positive_pivot(bad));
  } else {
    std::size_t failed = 0;
    const common::LowerSteps steps{false, square_root_pivot, &failed};
    if (!common::factor_lower_blocked(m, block, steps, "Cholesky trailing update")) {
      return fail(non_positive_pivot(failed));
    }
    // The products also wrote just right of the diagonal; the factor is zero there.
    for (std::size_t i = 0; i < n; ++i)
      std::fill(m.row(i) + i + 1, m.row(i) + std::min(n, i + 1 + common::LOWER_UPDATE_SPILL), 0.0);
  }
  return CholeskyDecomposition{std::move(m).into_array("square factor storage"), n};
}

Result<CholeskyDecomposition> cholesky_decompose(const sorn::ArrayView<double, 2>& a) {
  const std::size_t order = static_cast<std::size_t>(a.shape()[0]);
  const std::size_t leaf = order >= CHAIN_FROM ? LEAF : 0;
  if (order >= PARALLEL_FROM) return cholesky_decompose_blocked(a, leaf);
  // Below PARALLEL_FROM the copy and every product run on the caller: the
  // loops of the executor run inline inside this region.
  const auto on_caller = tavrel::executor::schedule::runtime::IndexedRegionGuard::enter();
  return cholesky_decompose_blocked(a, leaf);
}

// ---- solve ------------------------------------------------------------------------

namespace {

// L y = b in place: one dot product over a row prefix of L per entry.
void forward_in_place(const double* l, std::size_t n, double* x) {
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = l + i * n;
    const double t = i == 0 ? 0.0
                            : Scalar::dot_slice(std::span<const double>(row, i), std::span<const double>(x, i));
    x[i] = (x[i] - t) / row[i];
  }
}

// Rows (forward) and steps (backward) per block of the blocked solve, and
// the entries of x per task of its split products.
constexpr std::size_t SOLVE_BLOCK = 256;
constexpr std::size_t SOLVE_SPLIT = 128;

// Whether a block's product over `rows` x `steps` entries of L goes to the
// executor: priced as the matrix layer prices a streaming pass.
tavrel::parallel::LoopPolicy solve_policy(std::size_t rows, std::size_t steps) {
  const bool split = rows > SOLVE_SPLIT && steps > 0 &&
                     matrix::product_thread_count(matrix::ProductRoute::Streaming, rows, steps, 1, sizeof(double)) > 1;
  return split ? tavrel::parallel::LoopPolicy::Parallel : tavrel::parallel::LoopPolicy::Adaptive;
}

// L y = b in place from CHAIN_FROM on, in blocks of SOLVE_BLOCK rows: the
// block's own rows by dot products over their prefixes inside the block,
// then every row below it takes the block's part of its sum as one dot
// product over the block's columns (in tasks of SOLVE_SPLIT rows on the
// executor when large). So y_i = (b_i - t_0 - t_1 - ... ) / l_ii with t_K
// the dot product over block K's columns, in ascending K: the row's sum in
// the dot kernel's lane order within each block, however the rows are
// split.
void forward_blocked(const double* l, std::size_t n, double* x) {
  for (std::size_t k0 = 0; k0 < n; k0 += SOLVE_BLOCK) {
    const std::size_t k1 = std::min(n, k0 + SOLVE_BLOCK);
    for (std::size_t i = k0; i < k1; ++i) {
      const double* row = l + i * n;
      const double t = i == k0 ? 0.0
                               : Scalar::dot_slice(std::span<const double>(row + k0, i - k0),
                                                   std::span<const double>(x + k0, i - k0));
      x[i] = (x[i] - t) / row[i];
    }
    const std::size_t rows = n - k1, kb = k1 - k0;
    tavrel::parallel::for_each_index_with(
        (rows + SOLVE_SPLIT - 1) / SOLVE_SPLIT,
        [&](std::uint64_t c) {
          for (std::size_t i = k1 + c * SOLVE_SPLIT; i < std::min(n, k1 + (c + 1) * SOLVE_SPLIT); ++i)
            x[i] = x[i] - Scalar::dot_slice(std::span<const double>(l + i * n + k0, kb), std::span<const double>(x + k0, kb));
        },
        solve_policy(rows, kb));
  }
}

// Lᵀ x = y in place from CHAIN_FROM on: once x_k is final, every x_i above
// it takes its term fma(-l_ki, x_k, .) in one AXPY over the contiguous row k
// of L, so x_i's terms arrive for k descending, each fused, where the
// column walk takes them ascending and rounds product and difference apart
// (the same sum in another order). The walk down a column is one long chain
// of dependent differences over strided memory; the rows are contiguous and
// independent across i. In blocks of SOLVE_BLOCK steps, last block first:
// the block's steps reach its own entries first, then the entries before
// the block take all of the block's steps, in descending k, in column
// ranges of SOLVE_SPLIT (on the executor when large). Every x_i sees the
// same terms in the same order however the columns are split.
void backward_by_rows(const double* l, std::size_t n, double* x) {
  for (std::size_t k1 = n; k1 > 0;) {
    const std::size_t k0 = k1 > SOLVE_BLOCK ? k1 - SOLVE_BLOCK : 0;
    for (std::size_t k = k1; k-- > k0;) {
      const double* row = l + k * n;
      x[k] = x[k] / row[k];
      // -x_k: the negation is exact, so l_ki (-x_k) is the product (-l_ki) x_k.
      if (k != k0) Scalar::axpy_slice(std::span<const double>(row + k0, k - k0), std::span<double>(x + k0, k - k0), -x[k]);
    }
    tavrel::parallel::for_each_index_with(
        (k0 + SOLVE_SPLIT - 1) / SOLVE_SPLIT,
        [&](std::uint64_t c) {
          const std::size_t c0 = c * SOLVE_SPLIT, len = std::min(k0, c0 + SOLVE_SPLIT) - c0;
          for (std::size_t k = k1; k-- > k0;)
            Scalar::axpy_slice(std::span<const double>(l + k * n + c0, len), std::span<double>(x + c0, len), -x[k]);
        },
        solve_policy(k0, k1 - k0));
    k1 = k0;
  }
}

// L y = b for `width` right-hand sides at once, side b being the contiguous
// vector x + b * n. Each side's entries are computed exactly as
// forward_in_place computes them; the sides are taken in turn for every row
// so that their dot products are independent chains.
void forward_block(const double* l, std::size_t n, double* x, std::size_t width) {
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = l + i * n;
    for (std::size_t b = 0; b < width; ++b) {
      double* xb = x + b * n;
      const double t = i == 0 ? 0.0
                              : Scalar::dot_slice(std::span<const double>(row, i), std::span<const double>(xb, i));
      xb[i] = (xb[i] - t) / row[i];
    }
  }
}

// Right-hand sides the inverse carries through one backward pass: four pairs,
// each pair one baseline (SSE2) vector register.
constexpr std::size_t INVERSE_BLOCK = 8;
using sorn_ops::domain::scalar::lanes::F64x2;
using sorn_ops::domain::scalar::lanes::load;
using sorn_ops::domain::scalar::lanes::splat;
using sorn_ops::domain::scalar::lanes::store;

// Lᵀ x = y for INVERSE_BLOCK right-hand sides at once, x[j * INVERSE_BLOCK + b]
// being entry j of side b. `lt` is Lᵀ row-major, so column i of L is one
// contiguous run. Each side sees exactly the operations of the single
// backward pass (same terms, same order, each product and difference
// rounded on its own: the build never contracts them); only the sides are
// interleaved, and the running values stay in registers, which gives the
// processor eight independent chains to overlap.
void backward_block(const double* lt, std::size_t n, double* x) {
  constexpr std::size_t B = INVERSE_BLOCK;
  for (std::size_t i = n; i-- > 0;) {
    const double* lt_row = lt + i * n;
    double* xi = x + i * B;
    F64x2 h0 = load(xi), h1 = load(xi + 2), h2 = load(xi + 4), h3 = load(xi + 6);
    for (std::size_t j = i + 1; j < n; ++j) {
      const F64x2 lji = splat(lt_row[j]);
      const double* xj = x + j * B;
      h0 = h0 - load(xj) * lji;
      h1 = h1 - load(xj + 2) * lji;
      h2 = h2 - load(xj + 4) * lji;
      h3 = h3 - load(xj + 6) * lji;
    }
    const F64x2 lii = splat(lt_row[i]);
    store(xi, h0 / lii);
    store(xi + 2, h1 / lii);
    store(xi + 4, h2 / lii);
    store(xi + 6, h3 / lii);
  }
}

}  // namespace

void CholeskyDecomposition::solve_in_place(std::span<double> x) const {
  if (x.size() != n) sorn_base::fatal("invariant: a Cholesky solve takes exactly n values");
  const double* l_data = l.data();
  if (n >= CHAIN_FROM) {
    forward_blocked(l_data, n, x.data());
    return backward_by_rows(l_data, n, x.data());
  }
  forward_in_place(l_data, n, x.data());
  // Backward: Lᵀ x = y, walking column i of L downwards (row i of Lᵀ).
  for (std::size_t i = n; i-- > 0;) {
    double h = x[i];
    for (std::size_t j = i + 1; j < n; ++j) h = h - x[j] * l_data[j * n + i];
    x[i] = h / l_data[i * n + i];
  }
}

Result<sorn::Array<double, 1>> CholeskyDecomposition::solve(const sorn::ArrayView<double, 1>& b) const {
  const std::uint64_t len = b.shape()[0];
  if (len != n) {
    const std::array<std::uint64_t, 1> lhs{len};
    const std::array<std::uint64_t, 1> rhs{n};
    return fail(SornError::shape_mismatch(lhs, rhs));
  }
  sorn::VecStorage<double> x = sorn::VecStorage<double>::zeroed(n);
  auto load_b = [&]() -> Result<void> {
    if (b.strides()[0] == 1 && b.offset() <= b.storage_len() && n <= b.storage_len() - b.offset()) {
      if (n != 0) std::memcpy(x.data(), b.data() + b.offset(), n * sizeof(double));
      return {};
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto v = b.get(i);
      if (!v) return fail(std::move(v).error());
      x[i] = *v;
    }
    return {};
  };
  if (auto ok = load_b(); !ok) return fail(std::move(ok).error());
  // A right-hand side with its own infinities or NaNs passes them through
  // as the arithmetic makes them.
  const bool finite_b = common::first_non_finite(x.span()) == n;
  solve_in_place(x.span());
  if (!finite_b || common::first_non_finite(x.span()) == n) return common::into_vector(std::move(x));
  // The substitutions left the range. x scales with b by powers of two,
  // exactly, so b is solved again at a largest magnitude in [1, 2), which
  // keeps the intermediates of a right-hand side near the top of the range
  // finite, and x is scaled back: an error only when x itself is out of
  // range, never a NaN or infinity passed off as a solution.
  if (auto ok = load_b(); !ok) return fail(std::move(ok).error());
  const double bmax = common::largest_magnitude(x.data(), n);
  const int eb = bmax > 0.0 ? std::ilogb(bmax) : 0;
  common::scale_pow2(x.span(), -eb);
  solve_in_place(x.span());
  if (auto ok = scaling::restore_checked(x.span(), eb, "solution entry exceeds the scalar range"); !ok)
    return fail(std::move(ok).error());
  return common::into_vector(std::move(x));
}

// ---- inverse --------------------------------------------------------------------------

// Column i of the inverse is the solve of A x = e_i, exactly as
// `solve_in_place` computes it. The columns go INVERSE_BLOCK at a time: the
// forward passes through the dot kernel side by side, the backward passes
// over Lᵀ, whose rows are the columns of L the backward pass walks.
//
// Column i is the solve of e_i, a right-hand side no scaling helps (see
// solve): an inverse that the substitutions could not keep in range is an
// error, not infinities and NaNs passed off as an inverse.
Result<sorn::Array<double, 2>> CholeskyDecomposition::inverse() const {
  auto inv = inverse_blocked(n >= CHAIN_FROM ? INVERSE_PANEL : 0);
  if (!inv) return inv;
  if (common::first_non_finite(std::span<const double>(inv->data(), n * n)) != n * n)
    return fail(SornError::overflow("inverse entry exceeds the scalar range"));
  return inv;
}

Result<sorn::Array<double, 2>> CholeskyDecomposition::inverse_by_columns() const {
  constexpr std::size_t B = INVERSE_BLOCK;
  Matrix inv = Matrix::zeros(n, n);
  if (n == 0) return std::move(inv).into_array("square inverse storage");
  // One scratch buffer: Lᵀ (n x n), then side b of a block as one contiguous
  // vector at sides + b * n (the forward passes read prefixes of it), then
  // the same sides interleaved as block[j * B + b] for the backward pass.
  // Sides past the last column stay zero: 0 - 0 * l and 0 / l are 0.
  sorn::VecStorage<double> scratch = sorn::VecStorage<double>::zeroed(n * n + 2 * n * B);
  double* lt = scratch.data();
  double* sides = lt + n * n;
  double* block = sides + n * B;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) lt[j * n + i] = l.data()[i * n + j];
  for (std::size_t c0 = 0; c0 < n; c0 += B) {
    const std::size_t width = std::min(B, n - c0);
    for (std::size_t k = 0; k < n * B; ++k) sides[k] = 0.0;
    for (std::size_t b = 0; b < width; ++b) sides[b * n + c0 + b] = 1.0;
    forward_block(l.data(), n, sides, width);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t b = 0; b < B; ++b) block[j * B + b] = sides[b * n + j];
    backward_block(lt, n, block);
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t b = 0; b < width; ++b) inv.at(j, c0 + b) = block[j * B + b];
  }
  return std::move(inv).into_array("square inverse storage");
}


// ---- blocked inverse ------------------------------------------------------------------
//
// L Lᵀ X = I for all right-hand sides at once (common/substitution.hpp): every
// entry of Y = L⁻¹ I is one fused multiply-add chain over the steps k
// ascending, then the division by l_ii; every entry of X = L⁻ᵀ Y the same
// over k descending. The same sums as the column-by-column solves, in
// another order; the columns run in slabs on the executor.

Result<sorn::Array<double, 2>> CholeskyDecomposition::inverse_blocked(std::size_t block) const {
  if (block == 0) return inverse_by_columns();
  Matrix inv = Matrix::zeros(n, n);
  std::vector<std::size_t> identity(n);
  for (std::size_t i = 0; i < n; ++i) identity[i] = i;
  // Lᵀ's entry (i, k) is l_ki.
  const common::TriangularPair pair{n, {l.data(), n, 1}, false, {l.data(), 1, n}, identity};
  common::inverse_by_slabs(pair, block, inv.data());
  return std::move(inv).into_array("square inverse storage");
}

}  // namespace sorn_ops::application::linalg::cholesky
