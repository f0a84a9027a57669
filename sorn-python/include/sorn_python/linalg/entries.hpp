// The C entries of the 22 float64 linear-algebra functions, and the common
// shape of their frame.
//
// Every one runs the entry-point frame with float64 arrays (`a` 2-D; `b` 1-D
// for `solve` and `cholesky_solve`, 2-D for `kron`; `ord` an optional str for
// `norm`), so argument, dtype, rank and contiguity errors are final already.
// Each runs its computation with the interpreter lock released and converts
// its result (array, vector, float or tuple of these) through the shared
// entry shapes of linalg/frame.hpp.
#pragma once

#include <Python.h>

#include <string_view>

#include "sorn_python/frame/frame.hpp"
#include "sorn_python/frame/py_err.hpp"
#include "sorn_python/frame/text.hpp"
#include "sorn_python/numpy_bridge/view.hpp"

namespace sorn_python::linalg {

#define SORN_PY_DECLARE_LINALG_ENTRY(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

SORN_PY_DECLARE_LINALG_ENTRY(det_py);
SORN_PY_DECLARE_LINALG_ENTRY(inv_py);
SORN_PY_DECLARE_LINALG_ENTRY(solve_py);
SORN_PY_DECLARE_LINALG_ENTRY(cholesky_py);
SORN_PY_DECLARE_LINALG_ENTRY(cholesky_solve_py);
SORN_PY_DECLARE_LINALG_ENTRY(cholesky_inv_py);
SORN_PY_DECLARE_LINALG_ENTRY(qr_py);
SORN_PY_DECLARE_LINALG_ENTRY(col_piv_qr_py);
SORN_PY_DECLARE_LINALG_ENTRY(svd_py);
SORN_PY_DECLARE_LINALG_ENTRY(symmetric_eigen_py);
SORN_PY_DECLARE_LINALG_ENTRY(singular_values_py);
SORN_PY_DECLARE_LINALG_ENTRY(norm_py);
SORN_PY_DECLARE_LINALG_ENTRY(schur_py);
SORN_PY_DECLARE_LINALG_ENTRY(bunch_kaufman_py);
SORN_PY_DECLARE_LINALG_ENTRY(matexp_py);
SORN_PY_DECLARE_LINALG_ENTRY(kron_py);
SORN_PY_DECLARE_LINALG_ENTRY(trace_py);
SORN_PY_DECLARE_LINALG_ENTRY(hessenberg_py);
SORN_PY_DECLARE_LINALG_ENTRY(eigenvalues_py);
SORN_PY_DECLARE_LINALG_ENTRY(full_piv_lu_py);
SORN_PY_DECLARE_LINALG_ENTRY(udu_py);
SORN_PY_DECLARE_LINALG_ENTRY(bidiagonalize_py);

}  // namespace sorn_python::linalg
