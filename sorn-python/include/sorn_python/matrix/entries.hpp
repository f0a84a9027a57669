// The C entries of the matrix-multiply group, `matmul` and `batched_matmul`
// on float32 matrices and stacks. Each is a METH_FASTCALL | METH_KEYWORDS
// function registered under its Python name without the `_py` suffix.
#pragma once

#include <Python.h>

namespace sorn_python::matrix {

PyObject* matmul_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* batched_matmul_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace sorn_python::matrix
