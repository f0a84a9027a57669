// The module entry `PyInit_sorn_python`, the only symbol the library exports.
//
// The module object is created once per process, by the first interpreter
// that imports it, and then lives until the process ends: a repeated import
// (also after removal from sys.modules) returns the same object, and an
// import from a second interpreter fails with ImportError, because the
// process-wide state behind the functions (the NumPy table, the owner type,
// the executor) belongs to one interpreter. Import does nothing else: NumPy
// is not imported and no executor, allocator or CPU probe starts.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "sorn_base/fatal.hpp"
#include "sorn_python/frame/py_err.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/module/function_table.hpp"

namespace sorn_python::module {

namespace {

using frame::fail;
using frame::PyErr;
using frame::PyResult;

PyModuleDef MODULE_DEF = {
    PyModuleDef_HEAD_INIT,
    "sorn_python",  // m_name
    "",             // m_doc: __doc__ is the empty string, not None
    0,              // m_size: no per-module state
    nullptr,        // m_methods: functions are added one by one
    nullptr,        // m_slots
    nullptr,        // m_traverse
    nullptr,        // m_clear
    nullptr,        // m_free
};

// The id of the interpreter that first ran the entry; -1 until then.
std::atomic<std::int64_t> OWNING_INTERPRETER{-1};
// One strong reference, never released.
PyObject* MODULE = nullptr;

// The module's `__all__`, created as an empty list when absent. New reference.
PyResult<PyObject*> all_list(PyObject* module) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all != nullptr) return all;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail(PyErr::fetch());
  PyErr_Clear();
  all = PyList_New(0);
  if (all == nullptr) return fail(PyErr::fetch());
  if (PyObject_SetAttrString(module, "__all__", all) < 0) {
    Py_DECREF(all);
    return fail(PyErr::fetch());
  }
  return all;
}

PyResult<void> register_function(PyObject* module, const FunctionRecord& record) {
  PyObject* module_name = PyModule_GetNameObject(module);
  if (module_name == nullptr) return fail(PyErr::fetch());
  // Method definitions must outlive every function object made from them.
  auto* def = new PyMethodDef{record.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(record.entry)),
                              METH_FASTCALL_KEYWORDS, record.doc};
  PyObject* function = PyCMethod_New(def, module, module_name, nullptr);
  Py_DECREF(module_name);
  if (function == nullptr) return fail(PyErr::fetch());

  PyObject* name = PyObject_GetAttrString(function, "__name__");
  if (name == nullptr || !PyUnicode_Check(name)) {
    PyErr err = name == nullptr ? PyErr::fetch() : PyErr::type_error("function __name__ is not a str");
    Py_XDECREF(name);
    Py_DECREF(function);
    return fail(std::move(err));
  }
  auto all = all_list(module);
  if (!all) {
    Py_DECREF(name);
    Py_DECREF(function);
    return fail(std::move(all.error()));
  }
  const int appended = PyList_Append(*all, name);
  Py_DECREF(*all);
  if (appended < 0) {
    PyErr_Clear();
    Py_DECREF(name);
    Py_DECREF(function);
    sorn_base::fatal("could not append __name__ to __all__");
  }
  const int set = PyObject_SetAttr(module, name, function);
  Py_DECREF(name);
  Py_DECREF(function);
  if (set < 0) return fail(PyErr::fetch());
  return {};
}

PyResult<PyObject*> module_entry() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) return fail(PyErr::fetch());
  std::int64_t expected = -1;
  if (!OWNING_INTERPRETER.compare_exchange_strong(expected, interpreter) && expected != interpreter) {
    return fail(PyErr::import_error(
        "sorn_python cannot be imported into a second interpreter: modules of this kind do not support "
        "sub-interpreters"));
  }
  if (MODULE != nullptr) {
    Py_INCREF(MODULE);
    return MODULE;
  }
  PyObject* module = PyModule_Create2(&MODULE_DEF, 1013);
  if (module == nullptr) return fail(PyErr::fetch());
  for (const FunctionRecord& record : FUNCTION_TABLE) {
    if (auto ok = register_function(module, record); !ok) {
      Py_DECREF(module);
      return fail(std::move(ok.error()));
    }
  }
  MODULE = module;
  Py_INCREF(MODULE);  // the cell's reference; the other one goes to the caller
  return module;
}

}  // namespace

}  // namespace sorn_python::module

PyMODINIT_FUNC PyInit_sorn_python() {
  return sorn_python::frame::trampoline([] { return sorn_python::module::module_entry(); });
}
