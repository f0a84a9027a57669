// The C entries of the float32 reductions `dot`, `sum` and `sum_dyn`, each
// answering one Python float. Each is a METH_FASTCALL | METH_KEYWORDS
// function registered under its Python name without the `_py` suffix.
#pragma once

#include <Python.h>

namespace sorn_python::reduction {

PyObject* dot_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sum_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* sum_dyn_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace sorn_python::reduction
