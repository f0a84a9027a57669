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

namespace sorn_ops::application::linalg::common {

// C += A B where A is dense m x k (row stride k), B dense k x w (row stride
// w), and C is the m x w block whose first element is `c`, rows `ldc`
// elements apart. When ldc == w the block is updated in place; otherwise each
// row range goes through a dense copy. `what` names the caller in the fatal
// error raised if the kernel rejected the (checked) dimensions.
void gemm_update(const double* a, const double* b, double* c, std::size_t ldc, std::size_t m, std::size_t w,
                 std::size_t k, const char* what);

// C -= A B, run as C += (-A) B with each -a_ip formed as 0.0 - a_ip, where A
// is the m x k block whose first element is `a`, rows `lda` elements apart
// (it must not overlap C). Each row range negates its own rows of A, so the
// strided A needs no dense copy from the caller.
void gemm_update_minus(const double* a, std::size_t lda, const double* b, double* c, std::size_t ldc, std::size_t m,
                       std::size_t w, std::size_t k, const char* what);

// C += A B on and above the diagonal of the square block C of order m (first
// element `c`, rows `ldc` elements apart), A dense m x k, B dense k x m (row
// stride m). Rows go in tasks, each over the columns from its first row on,
// so the update is one parallel loop; the few entries a task reaches below
// the diagonal receive products too and are the caller's to ignore.
void gemm_update_upper(const double* a, const double* b, double* c, std::size_t ldc, std::size_t m, std::size_t k,
                       const char* what);

}  // namespace sorn_ops::application::linalg::common
