// The non-template steps of handing results to NumPy: attaching the owner
// object and the fatal paths of a failed array creation.
#include "sorn_python/numpy_bridge/into_numpy.hpp"

#include <string>

namespace sorn_python::numpy_bridge::detail {

frame::PyErr array_creation_failed() {
  if (PyErr_Occurred() != nullptr) return frame::PyErr::fetch();
  return frame::PyErr::memory_error("");
}

frame::PyResult<PyObject*> attach_owner(PyObject* array, PyObject* owner) {
  // SetBaseObject steals `owner` whether or not it succeeds. If it fails, the
  // owner has already been released and the buffer freed, so the array must
  // not survive: dropping it frees nothing (it does not own its data).
  if (numpy_api().set_base_object(array, owner) < 0) {
    frame::PyErr err = frame::PyErr::fetch();
    Py_DECREF(array);
    return frame::fail(std::move(err));
  }
  return array;
}

void shape_does_not_match_buffer(std::size_t len) {
  sorn_base::fatal("invariant: a result buffer holds exactly its shape's element count (buffer length " +
                   std::to_string(len) + ")");
}

}  // namespace sorn_python::numpy_bridge::detail
