// Loading NumPy's C-API table from the "_ARRAY_API" capsule.
//
// NumPy 2 moved its core package from "numpy.core" to "numpy._core" (the old
// name survives only as a deprecated shim), so the package is chosen from the
// running NumPy's major version. The cells below are filled under the
// interpreter lock and never released; they are deliberately not guarded by
// std::call_once or a function-local static: the imports can switch threads,
// and a second thread blocked on such a guard while holding the interpreter
// lock would deadlock the first.
#include "sorn_python/numpy_bridge/capi.hpp"

#include <optional>
#include <string>

#include "sorn_base/fatal.hpp"
#include "sorn_python/frame/py_err.hpp"

namespace sorn_python::numpy_bridge {

using frame::fail;
using frame::PyErr;
using frame::PyResult;

namespace {

const char* NUMPY_CORE_NAME = nullptr;  // chosen once per process

// New reference to attribute `attr` of module `module`.
PyResult<PyObject*> import_attr(const char* module, const char* attr) {
  PyObject* mod = PyImport_ImportModule(module);
  if (mod == nullptr) return fail(PyErr::fetch());
  PyObject* value = PyObject_GetAttrString(mod, attr);
  Py_DECREF(mod);
  if (value == nullptr) return fail(PyErr::fetch());
  return value;
}

PyResult<std::uint8_t> numpy_major_version() {
  auto version = import_attr("numpy", "__version__");
  if (!version) return fail(std::move(version.error()));
  auto numpy_version = import_attr("numpy.lib", "NumpyVersion");
  if (!numpy_version) {
    Py_DECREF(*version);
    return fail(std::move(numpy_version.error()));
  }
  PyObject* parsed = PyObject_CallOneArg(*numpy_version, *version);
  Py_DECREF(*numpy_version);
  Py_DECREF(*version);
  if (parsed == nullptr) return fail(PyErr::fetch());
  PyObject* major = PyObject_GetAttrString(parsed, "major");
  Py_DECREF(parsed);
  if (major == nullptr) return fail(PyErr::fetch());
  const long value = PyLong_Check(major) ? PyLong_AsLong(major) : -1;
  Py_DECREF(major);
  if (value == -1 && PyErr_Occurred()) return fail(PyErr::fetch());
  if (value < 0 || value > 255) {
    return fail(PyErr::type_error("NumPy major version does not fit an unsigned 8-bit integer"));
  }
  return static_cast<std::uint8_t>(value);
}

PyResult<const char*> core_name() {
  if (NUMPY_CORE_NAME == nullptr) {
    auto major = numpy_major_version();
    if (!major) return fail(std::move(major.error()));
    NUMPY_CORE_NAME = *major >= 2 ? "numpy._core" : "numpy.core";
  }
  return NUMPY_CORE_NAME;
}

PyResult<void**> load_table() {
  auto core = core_name();
  if (!core) return fail(std::move(core.error()));
  const std::string multiarray = std::string(*core) + ".multiarray";
  auto capsule = import_attr(multiarray.c_str(), "_ARRAY_API");
  if (!capsule) return fail(std::move(capsule.error()));
  if (!PyObject_TypeCheck(*capsule, &PyCapsule_Type)) {
    std::string type_name = Py_TYPE(*capsule)->tp_name;
    Py_DECREF(*capsule);
    return fail(PyErr::type_error("'" + type_name + "' object cannot be converted to 'PyCapsule'"));
  }
  const char* name = PyCapsule_GetName(*capsule);
  if (name == nullptr) PyErr_Clear();
  void* table = PyCapsule_GetPointer(*capsule, name);
  if (table == nullptr) PyErr_Clear();
  // The capsule stays alive inside the imported module for the whole process.
  Py_DECREF(*capsule);
  if (table == nullptr) return fail(PyErr::value_error("NumPy array API capsule holds a null pointer"));
  return static_cast<void**>(table);
}

}  // namespace

PyObject* NumpyApi::cache_descr(int type_num) const {
  PyObject* descr = descr_from_type(type_num);
  if (descr == nullptr) return nullptr;
  descrs_[static_cast<std::size_t>(type_num)] = descr;  // keeps the new reference
  return descr;
}

namespace detail {

const NumpyApi& load_numpy_api() {
  if (NUMPY_API == nullptr) {
    auto table = load_table();
    if (!table) {
      std::string debug = table.error().debug();
      sorn_base::fatal_expect("Failed to access NumPy array API capsule", debug);
    }
    // Another thread may have loaded it while an import released the lock;
    // the first to finish wins and both tables are the same anyway.
    if (NUMPY_API == nullptr) NUMPY_API = new NumpyApi(*table);
  }
  return *NUMPY_API;
}

}  // namespace detail

}  // namespace sorn_python::numpy_bridge
