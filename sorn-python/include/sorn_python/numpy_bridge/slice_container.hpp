// PySliceContainer: the Python object that owns a buffer handed to NumPy.
//
// A result array is created over one of our C-heap buffers and gets a
// PySliceContainer as its base object. NumPy keeps the base alive for as long
// as any array depends on the buffer (slices and views of the result
// included); when the container dies it frees the buffer with the release
// function of its element type. The Python type is created once per process
// on first use and never released.
#pragma once

#include <Python.h>

#include <cstddef>

#include "sorn/infrastructure/storage/vec.hpp"

namespace sorn_python::numpy_bridge {

using ReleaseFn = void (*)(void* buffer, std::size_t len, std::size_t capacity);

// Buffers of VecStorage come from the C heap, some recycled: they go back the
// way VecStorage frees its own.
template <class T>
void release_heap_buffer(void* buffer, std::size_t /*len*/, std::size_t /*capacity*/) {
  sorn::infrastructure::storage::release_buffer(buffer);
}

// New reference to a container owning `buffer`, or NULL with a Python error
// set; on failure the buffer is NOT released (the caller still owns it).
// Lock held.
PyObject* new_slice_container(ReleaseFn release, void* buffer, std::size_t len, std::size_t capacity);

}  // namespace sorn_python::numpy_bridge
