// Raising and fetching the exceptions carried by `PyErr`.
//
// The fatal-error exception type is made here too: it derives directly from
// BaseException so that `except Exception` does not swallow a broken
// invariant, and it is created once per process under the interpreter lock
// and never released.
#include "sorn_python/frame/py_err.hpp"

#include "sorn_python/frame/gil.hpp"
#include "sorn_python/frame/panic.hpp"

namespace sorn_python::frame {

namespace {

PyObject* PANIC_EXCEPTION = nullptr;  // strong reference, never released

PyObject* exception_type_of(PyErr::Kind kind) {
  switch (kind) {
    case PyErr::Kind::TypeError: return PyExc_TypeError;
    case PyErr::Kind::ValueError: return PyExc_ValueError;
    case PyErr::Kind::SystemError: return PyExc_SystemError;
    case PyErr::Kind::MemoryError: return PyExc_MemoryError;
    case PyErr::Kind::ImportError: return PyExc_ImportError;
    case PyErr::Kind::NotImplementedError: return PyExc_NotImplementedError;
    case PyErr::Kind::Panic: return panic_exception_type();
    case PyErr::Kind::Fetched: break;
  }
  return PyExc_SystemError;
}

// repr() of an object as UTF-8, never failing: this text only decorates the
// message of a fatal internal error.
std::string repr_text(PyObject* obj) {
  if (obj == nullptr) return "None";
  PyObject* repr = PyObject_Repr(obj);
  if (repr == nullptr) {
    PyErr_Clear();
    return "<unprintable object>";
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(repr, &size);
  std::string out = text != nullptr ? std::string(text, static_cast<std::size_t>(size)) : "<unprintable object>";
  if (text == nullptr) PyErr_Clear();
  Py_DECREF(repr);
  return out;
}

}  // namespace

PyObject* panic_exception_type() {
  if (PANIC_EXCEPTION == nullptr) {
    // Creating a type can run Python code (a collection may call __del__),
    // which may let another thread in to create one too: the first creation
    // that completes fills the cell and a later one is dropped, so that every
    // raised instance has the one type the cell holds.
    PyObject* type = PyErr_NewExceptionWithDoc(
        "sorn_python.PanicException",
        "A fatal internal error of sorn reached Python. It derives from BaseException\n"
        "so that ordinary `except Exception` handlers do not catch it.",
        PyExc_BaseException, nullptr);
    if (type == nullptr) {
      // Nothing sensible can be raised in its place; SystemError says why.
      PyErr_Clear();
      return PyExc_SystemError;
    }
    if (PANIC_EXCEPTION == nullptr) {
      PANIC_EXCEPTION = type;
    } else {
      Py_DECREF(type);
    }
  }
  return PANIC_EXCEPTION;
}

PyErr PyErr::fetch() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) {
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return system_error("attempted to fetch exception but none was set");
  }
  PyErr err(Kind::Fetched, std::string());
  err.type_ = type;
  err.value_ = value;
  err.traceback_ = traceback;
  return err;
}

PyErr::PyErr(PyErr&& other) noexcept
    : kind_(other.kind_),
      message_(std::move(other.message_)),
      type_(std::exchange(other.type_, nullptr)),
      value_(std::exchange(other.value_, nullptr)),
      traceback_(std::exchange(other.traceback_, nullptr)) {}

PyErr& PyErr::operator=(PyErr&& other) noexcept {
  if (this != &other) {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
    kind_ = other.kind_;
    message_ = std::move(other.message_);
    type_ = std::exchange(other.type_, nullptr);
    value_ = std::exchange(other.value_, nullptr);
    traceback_ = std::exchange(other.traceback_, nullptr);
  }
  return *this;
}

PyErr::~PyErr() {
  // Only fetched errors hold references, and those exist only while the lock
  // is held (they are created by `fetch`, which needs it), except on a thread
  // that the finalizing interpreter ended, which must leave them alone.
  if (!may_release_python_objects()) return;
  Py_XDECREF(type_);
  Py_XDECREF(value_);
  Py_XDECREF(traceback_);
}

void PyErr::restore() && {
  if (kind_ == Kind::Fetched) {
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(traceback_, nullptr));
    return;
  }
  if (kind_ == Kind::MemoryError && message_.empty()) {
    // As CPython raises an allocation failure: MemoryError() without args.
    PyErr_NoMemory();
    return;
  }
  PyObject* type = exception_type_of(kind_);
  PyObject* text = PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size()));
  if (text == nullptr) return;  // the decoding error is now pending instead
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

std::string PyErr::debug() const {
  if (kind_ != Kind::Fetched) {
    const std::string name = reinterpret_cast<PyTypeObject*>(exception_type_of(kind_))->tp_name;
    return "PyErr { type: <class '" + name + "'>, value: " + name + "(\"" + message_ + "\"), traceback: None }";
  }
  return "PyErr { type: " + repr_text(type_) + ", value: " + repr_text(value_) +
         ", traceback: " + repr_text(traceback_) + " }";
}

}  // namespace sorn_python::frame
