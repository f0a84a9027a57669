// The C entries of the float32 elementwise arithmetic and matrix
// multiplication. Each is a METH_FASTCALL | METH_KEYWORDS function
// registered under its Python name without the `_py` suffix.
#pragma once

#include <Python.h>

namespace sorn_python::elementwise {

#define SORN_PY_DECLARE_ENTRY(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

SORN_PY_DECLARE_ENTRY(add_py);
SORN_PY_DECLARE_ENTRY(sub_py);
SORN_PY_DECLARE_ENTRY(mul_py);
SORN_PY_DECLARE_ENTRY(div_py);
SORN_PY_DECLARE_ENTRY(matmul_py);
SORN_PY_DECLARE_ENTRY(batched_matmul_py);

}  // namespace sorn_python::elementwise
