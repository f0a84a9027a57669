// The 31 records of the module's function table, in registration order.
#include "sorn_python/module/function_table.hpp"

#include "sorn_python/elementwise/entries.hpp"
#include "sorn_python/linalg/entries.hpp"
#include "sorn_python/reduction/entries.hpp"

namespace sorn_python::module {

namespace ew = elementwise;
namespace la = linalg;
namespace rd = reduction;

// The superscript T of three bodies is U+1D40 (modifier letter capital T).
const std::array<FunctionRecord, 31> FUNCTION_TABLE = {{
    {"add", ew::add_py, "add(a, b)\n--\n\n"},
    {"sub", ew::sub_py, "sub(a, b)\n--\n\n"},
    {"mul", ew::mul_py, "mul(a, b)\n--\n\n"},
    {"div", ew::div_py, "div(a, b)\n--\n\n"},
    {"dot", rd::dot_py, "dot(a, b)\n--\n\n"},
    {"sum", rd::sum_py, "sum(a)\n--\n\n"},
    {"matmul", ew::matmul_py, "matmul(a, b)\n--\n\n"},
    {"batched_matmul", ew::batched_matmul_py,
     "batched_matmul(a, b)\n--\n\n"
     "Batched matrix multiply over 3D arrays `[batch, m, k] @ [batch, k, n] -> [batch, m, n]`.\n"
     "A batch dimension of 1 on either operand broadcasts. Mirrors `numpy.matmul` on 3D inputs."},
    {"sum_dyn", rd::sum_dyn_py, "sum_dyn(a)\n--\n\n"},
    {"det", la::det_py, "det(a)\n--\n\n"},
    {"inv", la::inv_py, "inv(a)\n--\n\n"},
    {"solve", la::solve_py, "solve(a, b)\n--\n\n"},
    {"cholesky", la::cholesky_py, "cholesky(a)\n--\n\n"},
    {"cholesky_solve", la::cholesky_solve_py,
     "cholesky_solve(a, b)\n--\n\n"
     "Solve `A x = b` for symmetric positive-definite `A` via its Cholesky factor."},
    {"cholesky_inv", la::cholesky_inv_py,
     "cholesky_inv(a)\n--\n\n"
     "Inverse of a symmetric positive-definite matrix via its Cholesky factor."},
    {"qr", la::qr_py, "qr(a)\n--\n\n"},
    {"col_piv_qr", la::col_piv_qr_py, "col_piv_qr(a)\n--\n\n"},
    {"svd", la::svd_py, "svd(a)\n--\n\n"},
    {"symmetric_eigen", la::symmetric_eigen_py, "symmetric_eigen(a)\n--\n\n"},
    {"singular_values", la::singular_values_py, "singular_values(a)\n--\n\n"},
    {"norm", la::norm_py, "norm(a, ord=None)\n--\n\n"},
    {"schur", la::schur_py, "schur(a)\n--\n\n"},
    {"bunch_kaufman", la::bunch_kaufman_py, "bunch_kaufman(a)\n--\n\n"},
    {"matexp", la::matexp_py, "matexp(a)\n--\n\n"},
    {"kron", la::kron_py, "kron(a, b)\n--\n\n"},
    {"trace", la::trace_py, "trace(a)\n--\n\n"},
    {"hessenberg", la::hessenberg_py,
     "hessenberg(a)\n--\n\n"
     "Hessenberg reduction `A = Q H Q\u1d40`. Returns `(Q, H)`."},
    {"eigenvalues", la::eigenvalues_py,
     "eigenvalues(a)\n--\n\n"
     "Eigenvalues of a general real matrix, returned as a complex vector."},
    {"full_piv_lu", la::full_piv_lu_py,
     "full_piv_lu(a)\n--\n\n"
     "Full-pivoting LU: returns `(L, U, row_perm, col_perm)`."},
    {"udu", la::udu_py,
     "udu(a)\n--\n\n"
     "Pivot-free `A = U D U\u1d40`. Returns `(U, d)` with `d` the diagonal of `D`."},
    {"bidiagonalize", la::bidiagonalize_py,
     "bidiagonalize(a)\n--\n\n"
     "Bidiagonalization `A = U B V\u1d40`. Returns `(U, B, V)`."},
}};

}  // namespace sorn_python::module
