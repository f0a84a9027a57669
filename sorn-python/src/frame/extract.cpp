// Argument conversion: the type, rank and dtype tests of array parameters and
// the optional-string parameter, with their TypeError texts.
#include "sorn_python/frame/extract.hpp"

namespace sorn_python::frame {

std::string type_qualname(PyObject* obj) {
  PyObject* qualname = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__");
  if (qualname != nullptr && PyUnicode_Check(qualname)) {
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(qualname, &size); text != nullptr) {
      std::string out(text, static_cast<std::size_t>(size));
      Py_DECREF(qualname);
      return out;
    }
  }
  Py_XDECREF(qualname);
  PyErr_Clear();
  return "<failed to extract type name>";
}

PyErr array_conversion_error(PyObject* obj, std::string_view param) {
  return PyErr::type_error("argument '" + std::string(param) + "': '" + type_qualname(obj) +
                           "' object cannot be converted to 'PyArray<T, D>'");
}

PyResult<std::optional<std::string>> extract_optional_str(PyObject* obj, std::string_view param) {
  if (obj == nullptr || obj == Py_None) return std::optional<std::string>();
  if (PyUnicode_Check(obj)) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (text == nullptr) {
      // A str with lone surrogates has no UTF-8 text: CPython's
      // UnicodeEncodeError is passed on.
      return fail(PyErr::fetch());
    }
    return std::optional<std::string>(std::string(text, static_cast<std::size_t>(size)));
  }
  return fail(PyErr::type_error("argument '" + std::string(param) + "': '" + type_qualname(obj) +
                                "' object cannot be converted to 'PyString'"));
}

}  // namespace sorn_python::frame
