// The blocked factorizations' one product: C += A B into a block of a
// row-major working matrix, large ones on the executor.
//
// The one idea: every element of C is one fused multiply-add chain over p
// ascending, started from its previous value (the `tiled_gemm` contract), so
// how the rows are split among threads, and whether they are split at all,
// cannot change a bit. Whether to split follows the matrix product's cost
// model, and the executor's loops run everything inline when it has no
// workers.
#pragma once

#include <cstddef>
#include <vector>

namespace sorn_ops::application::linalg::common {

// C += A B where A is dense m x k (row stride k), B dense k x w (row stride
// w), and C is the m x w block whose first element is `c`, rows `ldc`
// elements apart, updated where it lies. `what` names the caller in the
// fatal error raised if the kernel rejected the (checked) dimensions.
void gemm_update(const double* a, const double* b, double* c, std::size_t ldc, std::size_t m, std::size_t w,
                 std::size_t k, const char* what);

// C += A B with every operand read in place: A is the m x k block whose
// first element is `a`, rows `lda` elements apart, B the k x w block at `b`,
// rows `ldb` apart, C the m x w block at `c`, rows `ldc` apart (A and B must
// not overlap C). Runs the blocked product of the matrix layer (jostra's
// tiling pieces), which packs A and B itself, so strided blocks cost no copy
// in or out; its threads follow the same cost model.
void gemm_update_strided(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
                         std::size_t ldc, std::size_t m, std::size_t w, std::size_t k);

// gemm_update_strided on the calling thread alone, whatever the sizes: for
// callers that are themselves one task of a parallel schedule.
void gemm_update_serial(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
                        std::size_t ldc, std::size_t m, std::size_t w, std::size_t k);

// C -= A B for the operands of `gemm_update_strided`, run as C += (-A) B
// with each -a formed as 0.0 - a (exact, so even a zero's signed-zero
// product is the elimination's) as A is packed, so every step of an
// element's chain is one rounding of c - a b.
void gemm_update_minus(const double* a, std::size_t lda, const double* b, std::size_t ldb, double* c,
                       std::size_t ldc, std::size_t m, std::size_t w, std::size_t k);

// c[t] += sum over p < k of a[p] b[p * ldb + t], for t < n: one row of
// C += A B through the tile kernel with A and B read in place, each c[t] one
// fused multiply-add chain over p ascending (the chain k AXPYs of the rows
// of B into c would run, in one pass with c in registers).
void row_update(const double* a, const double* b, std::size_t ldb, double* c, std::size_t n, std::size_t k);

// C -= L (L D)ᵀ on and below the diagonal of the m x w block C (first
// element `c`, rows `ldc` elements apart, m >= w: its first w rows form a
// square whose diagonal is C's), where L is the m x k block at `l` (rows
// `ldl` apart; its first w rows give the product's other side) and D the
// diagonal `scale` (nullptr: the identity). Element (i, j) is one chain
// fma(0.0 - l_ip, l_jp d_p, .) over p ascending from its old value, the
// product l_jp d_p rounded once; L must not overlap C. Runs in units of
// whole tiles taken from a shared counter by the cost model's threads, each
// packed operand copied once into `scratch` (kept by the caller between
// calls); entries right of the diagonal, at most LOWER_UPDATE_SPILL
// columns from it, receive products too and are the caller's to ignore.
//
// `first` (optional): work that must finish on rows of L before they are
// read, run by the update's own tasks: first->run(context, r0, r1) once for
// each block of rows r0 .. r1-1 (the blocks cover rows 0 .. m-1, also where
// the product reads only part of them), before any read of those rows.
// It may write L in those rows only.
struct LowerRowsFirst {
  void (*run)(void* context, std::size_t r0, std::size_t r1);
  void* context;
};
inline constexpr std::size_t LOWER_UPDATE_SPILL = 95;
void lower_self_update(const double* l, std::size_t ldl, const double* scale, double* c, std::size_t ldc,
                       std::size_t m, std::size_t w, std::size_t k, std::vector<double>& scratch,
                       const LowerRowsFirst* first = nullptr);

// C += A B on and above the diagonal of the square block C of order m (first
// element `c`, rows `ldc` elements apart), A dense m x k, B dense k x m (row
// stride m). Rows go in tasks, each over the columns from its first row on,
// so the update is one parallel loop; the few entries a task reaches below
// the diagonal receive products too and are the caller's to ignore.
void gemm_update_upper(const double* a, const double* b, double* c, std::size_t ldc, std::size_t m, std::size_t k);

}  // namespace sorn_ops::application::linalg::common
