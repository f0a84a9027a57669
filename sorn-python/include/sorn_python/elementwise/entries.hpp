// The C entries of the float32 group: elementwise arithmetic, sums and dot
// (matrix multiplication is in matrix/entries.hpp). Each is a METH_FASTCALL | METH_KEYWORDS function
// registered under its Python name without the `_py` suffix.
#pragma once

#include <Python.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>


namespace sorn_python::elementwise {

#define SORN_PY_DECLARE_ENTRY(name) \
  PyObject* name(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

SORN_PY_DECLARE_ENTRY(add_py);
SORN_PY_DECLARE_ENTRY(sub_py);
SORN_PY_DECLARE_ENTRY(mul_py);
SORN_PY_DECLARE_ENTRY(div_py);
SORN_PY_DECLARE_ENTRY(dot_py);
SORN_PY_DECLARE_ENTRY(sum_py);
SORN_PY_DECLARE_ENTRY(sum_dyn_py);

// The computation of `sum_dyn` over a C-contiguous buffer of `count` float32
// elements with extents `shape`: the row-major layout of the shape (NumPy's
// own strides are not used), its validation, and the sum for ranks 1 to 6.
// Failures come back as the ValueError text: a SornError's display text, or
// the unsupported-rank message. Runs without the interpreter lock.
std::expected<float, std::string> sum_dynamic(const float* data, std::span<const std::uint64_t> shape,
                                              std::uint64_t count);

}  // namespace sorn_python::elementwise
