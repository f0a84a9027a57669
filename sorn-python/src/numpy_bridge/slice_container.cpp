// The PySliceContainer type: a heap type with four C fields and a dealloc
// that frees the owned buffer. Instances are made only by the bridge; Python
// code cannot create one.
#include "sorn_python/numpy_bridge/slice_container.hpp"

namespace sorn_python::numpy_bridge {

namespace {

struct SliceContainerObject {
  PyObject_HEAD
  ReleaseFn release;
  void* buffer;
  std::size_t len;
  std::size_t capacity;
};

PyObject* SLICE_CONTAINER_TYPE = nullptr;  // never released

void slice_container_dealloc(PyObject* self) {
  auto* container = reinterpret_cast<SliceContainerObject*>(self);
  // A zero capacity means nothing was allocated (an empty result).
  if (container->capacity != 0 && container->buffer != nullptr) {
    container->release(container->buffer, container->len, container->capacity);
  }
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyType_Slot SLICE_CONTAINER_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(slice_container_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owner of a buffer that sorn handed to NumPy without copying.")},
    {0, nullptr},
};

PyType_Spec SLICE_CONTAINER_SPEC = {
    "sorn_python.PySliceContainer",
    sizeof(SliceContainerObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    SLICE_CONTAINER_SLOTS,
};

PyTypeObject* slice_container_type() {
  if (SLICE_CONTAINER_TYPE == nullptr) {
    // The creation can let another thread in (lock held, but Python code may
    // run); the first type that completes stays, a later one is dropped.
    PyObject* type = PyType_FromSpec(&SLICE_CONTAINER_SPEC);
    if (type == nullptr) return nullptr;
    if (SLICE_CONTAINER_TYPE == nullptr) {
      SLICE_CONTAINER_TYPE = type;
    } else {
      Py_DECREF(type);
    }
  }
  return reinterpret_cast<PyTypeObject*>(SLICE_CONTAINER_TYPE);
}

}  // namespace

PyObject* new_slice_container(ReleaseFn release, void* buffer, std::size_t len, std::size_t capacity) {
  PyTypeObject* type = slice_container_type();
  if (type == nullptr) return nullptr;
  // The type has no GC and no variable part, and every field is set below:
  // a plain object allocation (which PyType_GenericAlloc would also clear)
  // is all an instance needs. PyObject_Init takes the instance's reference
  // to the heap type that dealloc gives back.
  auto* container = static_cast<SliceContainerObject*>(PyObject_Malloc(sizeof(SliceContainerObject)));
  if (container == nullptr) return PyErr_NoMemory();
  PyObject* obj = PyObject_Init(reinterpret_cast<PyObject*>(container), type);
  container->release = release;
  container->buffer = buffer;
  container->len = len;
  container->capacity = capacity;
  return obj;
}

}  // namespace sorn_python::numpy_bridge
