// The module's 31 functions, in registration order: the one list everything
// else about them is generated from.
//
// One row per function: X(name, group, signature, doc body).
//   name       the Python name. Its C entry is `sorn_python::<group>::<name>_py`,
//              defined in the group's source file by SORN_PY_ENTRY(<name>)
//              around the body `<name>_body`.
//   group      the namespace (and source folder) of the entry.
//   signature  the parenthesised text signature CPython shows as
//              `__text_signature__`. The parameter names and the number of
//              required parameters are read off it at compile time: a
//              parameter written `p=None` is optional.
//   doc body   the docstring body, empty for most functions (then `__doc__`
//              is None).
//
// From the rows come the declarations of the C entries and the argument
// descriptions `<group>::<name>_description` (below) and the function table
// (module/function_table.hpp). The order of the rows is the order of `__all__`.
//
// The superscript T of three bodies is U+1D40 (modifier letter capital T).
#pragma once

#include <Python.h>

#include "sorn_python/frame/arguments.hpp"

#define SORN_PY_FUNCTIONS(X)                                                                                 \
  X(add, elementwise, "(a, b)", "")                                                                          \
  X(sub, elementwise, "(a, b)", "")                                                                          \
  X(mul, elementwise, "(a, b)", "")                                                                          \
  X(div, elementwise, "(a, b)", "")                                                                          \
  X(dot, reduction, "(a, b)", "")                                                                            \
  X(sum, reduction, "(a)", "")                                                                               \
  X(matmul, matrix, "(a, b)", "")                                                                            \
  X(batched_matmul, matrix, "(a, b)",                                                                        \
    "Batched matrix multiply over 3D arrays `[batch, m, k] @ [batch, k, n] -> [batch, m, n]`.\n"             \
    "A batch dimension of 1 on either operand broadcasts. Mirrors `numpy.matmul` on 3D inputs.")             \
  X(sum_dyn, reduction, "(a)", "")                                                                           \
  X(det, linalg, "(a)", "")                                                                                  \
  X(inv, linalg, "(a)", "")                                                                                  \
  X(solve, linalg, "(a, b)", "")                                                                             \
  X(cholesky, linalg, "(a)", "")                                                                             \
  X(cholesky_solve, linalg, "(a, b)",                                                                        \
    "Solve `A x = b` for symmetric positive-definite `A` via its Cholesky factor.")                          \
  X(cholesky_inv, linalg, "(a)", "Inverse of a symmetric positive-definite matrix via its Cholesky factor.") \
  X(qr, linalg, "(a)", "")                                                                                   \
  X(col_piv_qr, linalg, "(a)", "")                                                                           \
  X(svd, linalg, "(a)", "")                                                                                  \
  X(symmetric_eigen, linalg, "(a)", "")                                                                      \
  X(singular_values, linalg, "(a)", "")                                                                      \
  X(norm, linalg, "(a, ord=None)", "")                                                                       \
  X(schur, linalg, "(a)", "")                                                                                \
  X(bunch_kaufman, linalg, "(a)", "")                                                                        \
  X(matexp, linalg, "(a)", "")                                                                               \
  X(kron, linalg, "(a, b)", "")                                                                              \
  X(trace, linalg, "(a)", "")                                                                                \
  X(hessenberg, linalg, "(a)", "Hessenberg reduction `A = Q H Q\u1d40`. Returns `(Q, H)`.")                  \
  X(eigenvalues, linalg, "(a)", "Eigenvalues of a general real matrix, returned as a complex vector.")       \
  X(full_piv_lu, linalg, "(a)", "Full-pivoting LU: returns `(L, U, row_perm, col_perm)`.")                   \
  X(udu, linalg, "(a)", "Pivot-free `A = U D U\u1d40`. Returns `(U, d)` with `d` the diagonal of `D`.")      \
  X(bidiagonalize, linalg, "(a)", "Bidiagonalization `A = U B V\u1d40`. Returns `(U, B, V)`.")

// The C entry of every function, and its argument description: the Python
// name, the parameter names in order and how many of them are required.
#define SORN_PY_DECLARE(name, group, signature, body)                                                   \
  namespace sorn_python::group {                                                                        \
  PyObject* name##_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);      \
  inline constexpr auto name##_parameters =                                                             \
      ::sorn_python::frame::signature_parameters<::sorn_python::frame::signature_arity(signature)>(signature); \
  inline constexpr ::sorn_python::frame::FunctionDescription name##_description{                        \
      #name, name##_parameters, ::sorn_python::frame::signature_required(signature)};                   \
  }
SORN_PY_FUNCTIONS(SORN_PY_DECLARE)
#undef SORN_PY_DECLARE
