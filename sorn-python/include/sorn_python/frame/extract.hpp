// Converting argument objects: read-only NumPy arrays and optional strings.
//
// An array argument is accepted only when it already is what the parameter
// asks for: an ndarray (or subclass) of the exact rank whose dtype is the
// element type's or equivalent to it. Nothing is cast or copied. The converted
// argument (`PyReadonlyArray`) keeps one strong reference to the array until
// it is released, which happens with the interpreter lock held when the frame
// unwinds its locals (the last converted first).
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sorn_python/frame/gil.hpp"
#include "sorn_python/frame/py_err.hpp"
#include "sorn_python/numpy_bridge/capi.hpp"
#include "sorn_python/numpy_bridge/element.hpp"

namespace sorn_python::frame {

// Rank of a parameter that accepts any number of dimensions.
inline constexpr int DYN_RANK = -1;

template <numpy_bridge::NumpyElementType T, int N>
class PyReadonlyArray {
 public:
  explicit PyReadonlyArray(PyObject* array) noexcept : array_(array) { Py_INCREF(array_); }
  PyReadonlyArray(PyReadonlyArray&& other) noexcept : array_(std::exchange(other.array_, nullptr)) {}
  PyReadonlyArray& operator=(PyReadonlyArray&&) = delete;
  PyReadonlyArray(const PyReadonlyArray&) = delete;
  ~PyReadonlyArray() {
    // A thread ended by the finalizing interpreter no longer holds the lock.
    if (may_release_python_objects()) Py_XDECREF(array_);
  }

  PyObject* object() const noexcept { return array_; }
  const numpy_bridge::NumpyArrayFields& fields() const noexcept { return *numpy_bridge::array_fields(array_); }
  int ndim() const noexcept { return fields().nd; }
  std::span<const Py_ssize_t> shape() const noexcept {
    return {fields().dimensions, static_cast<std::size_t>(fields().nd)};
  }
  std::span<const Py_ssize_t> byte_strides() const noexcept {
    return {fields().strides, static_cast<std::size_t>(fields().nd)};
  }
  const char* data() const noexcept { return fields().data; }
  bool is_c_contiguous() const noexcept { return (fields().flags & numpy_bridge::NPY_ARRAY_C_CONTIGUOUS) != 0; }
  bool is_f_contiguous() const noexcept { return (fields().flags & numpy_bridge::NPY_ARRAY_F_CONTIGUOUS) != 0; }

 private:
  PyObject* array_;
};

// The `__qualname__` of an object's type, for conversion messages.
std::string type_qualname(PyObject* obj);

// Whether `obj` is an ndarray of rank `rank` (any rank for DYN_RANK) whose
// dtype is that of `TypeNum` or equivalent, tested in that order. Loads the
// NumPy table. Lock held. Runs for every array argument of every call, so
// the common answers (the exact ndarray type, NumPy's own descriptor) are
// found by pointer comparison before any call into CPython or NumPy.
template <int TypeNum>
bool is_array_of(PyObject* obj, int rank) {
  const numpy_bridge::NumpyApi& api = numpy_bridge::numpy_api();
  PyTypeObject* ndarray = api.array_type();
  if (Py_TYPE(obj) != ndarray && !PyType_IsSubtype(Py_TYPE(obj), ndarray)) return false;
  const numpy_bridge::NumpyArrayFields* fields = numpy_bridge::array_fields(obj);
  if (rank != DYN_RANK && fields->nd != rank) return false;
  PyObject* wanted = api.element_descr<TypeNum>();
  if (wanted == nullptr) {
    PyErr_Clear();
    return false;
  }
  return fields->descr == wanted || api.equiv_types(fields->descr, wanted);
}

// "argument 'a': 'list' object cannot be converted to 'PyArray<T, D>'"
PyErr array_conversion_error(PyObject* obj, std::string_view param);

template <numpy_bridge::NumpyElementType T, int N>
PyResult<PyReadonlyArray<T, N>> extract_array(PyObject* obj, std::string_view param) {
  if (!is_array_of<numpy_bridge::NumpyElement<T>::type_num>(obj, N)) [[unlikely]] {
    return fail(array_conversion_error(obj, param));
  }
  return PyReadonlyArray<T, N>(obj);
}

// "{} must be C-contiguous"
template <class T, int N>
PyResult<void> require_c_contiguous(const PyReadonlyArray<T, N>& array, std::string_view param) {
  if (array.is_c_contiguous()) [[likely]] return {};
  return fail(PyErr::value_error(std::string(param) + " must be C-contiguous"));
}

// An optional text parameter: absent or None gives no value, a str its text,
// anything else a TypeError naming the parameter.
PyResult<std::optional<std::string>> extract_optional_str(PyObject* obj, std::string_view param);

}  // namespace sorn_python::frame
