// Handing owned results to NumPy, and the conversion of every result kind.
//
// A result buffer is never copied when it is already in row-major order: the
// C-heap buffer becomes the data of a new writeable row-major ndarray of the
// result's shape whose base is a PySliceContainer owning the buffer. Results
// in another layout are first copied once in logical order.
//
// `into_py` turns any result an entry point produces into a new reference:
// float32 and float64 scalars become Python floats (a float32 is widened
// exactly), owned vectors and arrays become ndarrays, and a std::tuple of
// results becomes a Python tuple. When one member of a tuple fails to
// convert, the members converted before it are released and the rest are
// dropped unconverted. Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <array>
#include <optional>
#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "sorn/application/array/types.hpp"
#include "sorn/domain/layout/shape.hpp"
#include "sorn/infrastructure/storage/vec.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_python/frame/py_err.hpp"
#include "sorn_python/numpy_bridge/capi.hpp"
#include "sorn_python/numpy_bridge/element.hpp"
#include "sorn_python/numpy_bridge/slice_container.hpp"

namespace sorn_python::numpy_bridge {

namespace detail {
// NewFromDescr refused the array (the owner, and with it the buffer, is
// already released): NumPy's own error, typically the ValueError of a shape
// whose nominal size it cannot represent even though it holds no element, or
// a MemoryError when NumPy set none.
frame::PyErr array_creation_failed();
// Attaches `owner` as the base of `array`; on failure the array is dropped
// (the owner, stolen by NumPy, has freed the buffer) and the error returned.
frame::PyResult<PyObject*> attach_owner(PyObject* array, PyObject* owner);
// The buffer does not hold exactly the element count of the result shape.
[[noreturn]] void shape_does_not_match_buffer(std::size_t len);
}  // namespace detail

// A writeable row-major ndarray of shape `dims` over the vector's own buffer,
// whose base is the PySliceContainer that now owns the buffer. The vector
// must hold exactly the shape's element count. Lock held.
template <NumpyElementType T, std::size_t N>
frame::PyResult<PyObject*> into_pyarray_shaped(sorn::VecStorage<T>&& vec, const std::array<Py_ssize_t, N>& dims) {
  const std::size_t len = vec.size();
  const std::size_t capacity = vec.capacity();
  std::array<std::uint64_t, N> extents{};
  for (std::size_t k = 0; k < N; ++k) extents[k] = static_cast<std::uint64_t>(dims[k]);
  const auto count = sorn::domain::layout::shape::shape_product(extents);
  if (!count || *count != len) detail::shape_does_not_match_buffer(len);
  // Row-major byte strides; no product overflows, as the whole one equals
  // the buffer's length.
  std::array<Py_ssize_t, N> strides{};
  std::size_t stride = sizeof(T);
  for (std::size_t k = N; k-- > 0;) {
    strides[k] = static_cast<Py_ssize_t>(stride);
    stride *= static_cast<std::size_t>(extents[k]);
  }
  const NumpyApi& api = numpy_api();  // before the buffer changes hands
  T* buffer = vec.release();
  PyObject* owner = new_slice_container(&release_heap_buffer<T>, buffer, len, capacity);
  if (owner == nullptr) {
    sorn::infrastructure::storage::release_buffer(buffer);
    PyErr_Clear();
    sorn_base::fatal("Failed to create slice container");
  }
  // NewFromDescr takes over a descriptor reference; the shared one gets an
  // extra reference for it.
  PyObject* descr = api.element_descr<NumpyElement<T>::type_num>();
  Py_XINCREF(descr);
  PyObject* array = descr == nullptr ? nullptr
                                     : api.new_from_descr(api.array_type(), descr, static_cast<int>(N), dims.data(),
                                                          strides.data(), buffer, NPY_ARRAY_WRITEABLE, nullptr);
  if (array == nullptr) {
    frame::PyErr err = detail::array_creation_failed();
    Py_DECREF(owner);
    return frame::fail(std::move(err));
  }
  return detail::attach_owner(array, owner);
}

// A writeable 1-D ndarray over the vector's own buffer. Lock held.
template <NumpyElementType T>
frame::PyResult<PyObject*> into_pyarray(sorn::VecStorage<T>&& vec) {
  const std::array<Py_ssize_t, 1> dims{static_cast<Py_ssize_t>(vec.size())};
  return into_pyarray_shaped<T, 1>(std::move(vec), dims);
}

// A NumPy array of the array's shape over the array's buffer. The array is
// created with its final shape directly (not as a 1-D array reshaped), so
// that its base is the owner object itself.
template <NumpyElementType T, std::size_t N>
frame::PyResult<PyObject*> array_into_numpy(sorn::Array<T, N>&& array) {
  std::array<Py_ssize_t, N> dims{};
  for (std::size_t k = 0; k < N; ++k) dims[k] = static_cast<Py_ssize_t>(array.shape()[k]);
  // into_storage hands the buffer over as is when the layout is standard and
  // otherwise copies it once in logical order (a failed allocation throws
  // std::bad_alloc, raised as MemoryError with nothing leaked).
  return into_pyarray_shaped<T, N>(std::move(array).into_storage(), dims);
}

template <NumpyElementType T>
frame::PyResult<PyObject*> array_into_numpy2(sorn::Array<T, 2>&& array) {
  return array_into_numpy<T, 2>(std::move(array));
}

template <NumpyElementType T>
frame::PyResult<PyObject*> array_into_numpy3(sorn::Array<T, 3>&& array) {
  return array_into_numpy<T, 3>(std::move(array));
}

// ---- result kinds -------------------------------------------------------------

// Python float of a float32 (widened exactly) or float64 result.
inline frame::PyResult<PyObject*> into_py(float value) {
  PyObject* obj = PyFloat_FromDouble(static_cast<double>(value));
  if (obj == nullptr) return frame::fail(frame::PyErr::fetch());
  return obj;
}
inline frame::PyResult<PyObject*> into_py(double value) {
  PyObject* obj = PyFloat_FromDouble(value);
  if (obj == nullptr) return frame::fail(frame::PyErr::fetch());
  return obj;
}

template <NumpyElementType T>
frame::PyResult<PyObject*> into_py(sorn::VecStorage<T>&& vec) {
  return into_pyarray<T>(std::move(vec));
}

template <NumpyElementType T, std::size_t N>
frame::PyResult<PyObject*> into_py(sorn::Array<T, N>&& array) {
  if constexpr (N == 1) {
    return into_pyarray<T>(std::move(array).into_vec());
  } else {
    return array_into_numpy<T, N>(std::move(array));
  }
}

template <class... Members>
frame::PyResult<PyObject*> into_py(std::tuple<Members...>&& members) {
  constexpr Py_ssize_t size = sizeof...(Members);
  std::array<PyObject*, sizeof...(Members)> converted{};
  std::optional<frame::PyErr> error;
  Py_ssize_t done = 0;
  // Members are converted in order; after a failure the rest are skipped
  // (and dropped with the tuple).
  auto convert_one = [&](auto&& member) {
    if (error) return;
    auto obj = into_py(std::move(member));
    if (!obj) {
      error.emplace(std::move(obj.error()));
      return;
    }
    converted[static_cast<std::size_t>(done++)] = *obj;
  };
  std::apply([&](auto&... member) { (convert_one(member), ...); }, members);
  if (!error) {
    PyObject* tuple = PyTuple_New(size);
    if (tuple == nullptr) {
      error.emplace(frame::PyErr::fetch());
    } else {
      for (Py_ssize_t i = 0; i < size; ++i) PyTuple_SET_ITEM(tuple, i, converted[static_cast<std::size_t>(i)]);
      return tuple;
    }
  }
  for (Py_ssize_t i = 0; i < done; ++i) Py_DECREF(converted[static_cast<std::size_t>(i)]);
  return frame::fail(std::move(*error));
}

}  // namespace sorn_python::numpy_bridge
