// Block reflectors: a run of Householder reflections H_0 ... H_{kb-1}
// gathered into I - V T V^T (forward, column-wise compact form: V holds the
// vectors as columns, T is upper triangular), and applied to a block of a
// row-major matrix from the left or the right as three matrix products. The
// QR factorization uses it for its trailing updates and for forming Q, the
// bidiagonalization for forming U and V.
//
// The one idea: kb rank-1 updates of a block become three tiled GEMMs, and
// the block is cut into independent strips (columns for a left product, rows
// for a right one) that run as tasks on the executor. Every element of every
// product is one ascending chain whatever the strips, so the bits depend on
// neither the strip width nor the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::linalg::reflector_block {

// The threads an update's strips run on: what the matrix product's cost
// model gives the m x k x n product of one of the update's products.
inline std::size_t strip_threads(std::size_t m, std::size_t k, std::size_t n) {
  return matrix::product_thread_count(matrix::ProductRoute::Gemm, m, k, n, sizeof(double));
}

// Runs strip(s) for every s < strips: as executor tasks when `threads`
// (strip_threads) is more than one, else in order on the caller. The strips
// must be independent (disjoint outputs, shared inputs only read), so the
// result does not depend on which thread runs which strip.
template <class F>
void run_strips(std::size_t strips, std::size_t threads, const F& strip) {
  if (strips >= 2 && threads > 1) {
    tavrel::parallel::for_each_index_with(
        strips, [&](std::uint64_t s) { strip(static_cast<std::size_t>(s)); }, tavrel::parallel::LoopPolicy::Parallel);
    return;
  }
  for (std::size_t s = 0; s < strips; ++s) strip(s);
}

// V (rows x kb, row-major, dense), T (kb x kb, upper triangular) and their
// transposes, so that H_0 H_1 ... H_{kb-1} = I - V T V^T where
// H_c = I - taus[c] v_c v_c^T and v_c is column c of V.
struct BlockReflector {
  std::size_t rows = 0;
  std::size_t kb = 0;
  std::vector<double> v;   // rows x kb
  std::vector<double> vt;  // kb x rows
  std::vector<double> t;   // kb x kb
  std::vector<double> tt;  // kb x kb
};

// The block of the reflections whose vectors are the columns of `v`.
BlockReflector make_block(std::vector<double> v, std::size_t rows, std::size_t kb, std::span<const double> taus);

// Which product a block application takes: `Forward` is H_0 H_1 ... H_{kb-1}
// = I - V T V^T, `Reversed` is H_{kb-1} ... H_0 = I - V T^T V^T.
enum class Order { Forward, Reversed };

// C (rows x width, element (i, j) at c[i * ldc + j]) becomes P C, P the
// product `order` names.
void apply_left(const BlockReflector& b, Order order, double* c, std::size_t ldc, std::size_t width);

// X (count x rows, element (i, j) at x[i * ldx + j]) becomes X P.
void apply_right(const BlockReflector& b, Order order, double* x, std::size_t ldx, std::size_t count);

// `packed` is the row-major m x n QR working matrix after columns
// k0 .. k0+kb-1 were reduced: below the diagonal of column j it holds the
// Householder vector's tail, heads[j] its leading component and taus[j] its
// tau. The block of those columns' reflections.
BlockReflector qr_panel_block(std::span<const double> packed, std::size_t m, std::size_t n, std::size_t k0,
                              std::size_t kb, std::span<const double> heads, std::span<const double> taus);

// Rows k0 .. m-1 of columns k0+kb .. n-1 become H_{k0+kb-1} ... H_k0 times
// themselves.
void apply_panel(std::span<double> packed, std::size_t m, std::size_t n, std::size_t k0, std::size_t kb,
                 std::span<const double> heads, std::span<const double> taus);

}  // namespace sorn_ops::application::linalg::reflector_block
