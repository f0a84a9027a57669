// NumPy's C API, reached at run time through the "_ARRAY_API" capsule.
//
// The module is built without NumPy's headers so that one binary works with
// NumPy 1.x and 2.x: importing sorn_python must not import NumPy, and the few
// things used from NumPy are mirrored here. Both are stable across those
// versions: the leading fields of the ndarray object (data, nd, dimensions,
// strides, base, descr, flags) and the slot numbers of the functions in the
// published API table, which NumPy only ever appends to. The dtype descriptor
// is treated as opaque (its layout changed in NumPy 2).
//
// The table is loaded on first use, under the interpreter lock, into a cell
// that is filled once and never released; a failed load is a fatal internal
// error and the next use tries again. Every entry point reaches the table
// and the element descriptors on each call, so both are read through inline
// accessors that cost one load once the cells are filled.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>

namespace sorn_python::numpy_bridge {

// ---- mirrored NumPy declarations --------------------------------------------

// The published leading fields of `PyArrayObject` (tagPyArrayObject_fields).
struct NumpyArrayFields {
  PyObject_HEAD
  char* data;
  int nd;
  Py_ssize_t* dimensions;
  Py_ssize_t* strides;
  PyObject* base;
  PyObject* descr;  // PyArray_Descr*, used only as an opaque handle
  int flags;
};

inline constexpr int NPY_ARRAY_C_CONTIGUOUS = 0x1;
inline constexpr int NPY_ARRAY_F_CONTIGUOUS = 0x2;
inline constexpr int NPY_ARRAY_WRITEABLE = 0x400;

inline NumpyArrayFields* array_fields(PyObject* array) { return reinterpret_cast<NumpyArrayFields*>(array); }

// ---- the API table ----------------------------------------------------------

class NumpyApi {
 public:
  explicit NumpyApi(void** table) : table_(table) {}

  // Slot 2: the ndarray type.
  PyTypeObject* array_type() const { return static_cast<PyTypeObject*>(table_[2]); }

  // Slot 45: new reference to the descriptor of a type number (or NULL).
  PyObject* descr_from_type(int type_num) const {
    return reinterpret_cast<PyObject* (*)(int)>(table_[45])(type_num);
  }

  // Borrowed reference to the descriptor of the built-in type `TypeNum`, or
  // NULL with a Python error set. NumPy hands out one shared descriptor per
  // built-in type, so the first answer of slot 45 is kept (one strong
  // reference, never released) and every later call reads it back instead of
  // asking NumPy again.
  static constexpr int MAX_CACHED_TYPE_NUM = 16;
  template <int TypeNum>
    requires(TypeNum >= 0 && TypeNum < MAX_CACHED_TYPE_NUM)
  PyObject* element_descr() const {
    if (PyObject* cached = descrs_[TypeNum]; cached != nullptr) [[likely]] return cached;
    return cache_descr(TypeNum);
  }

  // Slot 94: array over `data`; steals the descriptor reference.
  PyObject* new_from_descr(PyTypeObject* subtype, PyObject* descr, int nd, const Py_ssize_t* dims,
                           const Py_ssize_t* strides, void* data, int flags, PyObject* obj) const {
    using Fn = PyObject* (*)(PyTypeObject*, PyObject*, int, const Py_ssize_t*, const Py_ssize_t*, void*, int,
                             PyObject*);
    return reinterpret_cast<Fn>(table_[94])(subtype, descr, nd, dims, strides, data, flags, obj);
  }

  // Slot 182: dtype equivalence.
  bool equiv_types(PyObject* a, PyObject* b) const {
    return reinterpret_cast<unsigned char (*)(PyObject*, PyObject*)>(table_[182])(a, b) != 0;
  }

  // Slot 282: attaches `base` to `array`; steals `base` even when it fails.
  int set_base_object(PyObject* array, PyObject* base) const {
    return reinterpret_cast<int (*)(PyObject*, PyObject*)>(table_[282])(array, base);
  }

 private:
  // Fills the descriptor cell of `type_num` from slot 45.
  PyObject* cache_descr(int type_num) const;

  void** table_;
  mutable std::array<PyObject*, MAX_CACHED_TYPE_NUM> descrs_{};
};

namespace detail {
// Filled once under the interpreter lock, never released.
inline NumpyApi* NUMPY_API = nullptr;
const NumpyApi& load_numpy_api();
}  // namespace detail

// The process-wide table, loaded on first use. Lock held. A failure to load it
// is the fatal internal error "Failed to access NumPy array API capsule".
inline const NumpyApi& numpy_api() {
  if (detail::NUMPY_API != nullptr) [[likely]] return *detail::NUMPY_API;
  return detail::load_numpy_api();
}

}  // namespace sorn_python::numpy_bridge
