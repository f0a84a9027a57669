// A Python exception carried as a C++ value until it is raised.
//
// Entry points fail in two very different situations: with the interpreter
// lock held (argument matching, conversion, result hand-over), where CPython
// may already have an exception pending, and with the lock released, where no
// Python object may be touched. `PyErr` covers both: it is either a kind plus a
// plain message (created anywhere, turned into an exception object only when
// raised) or an exception already fetched from CPython (created and destroyed
// only with the lock held). `PyResult<T>` is the `std::expected` every frame
// step returns.
#pragma once

#include <Python.h>

#include <expected>
#include <string>
#include <utility>

namespace sorn_python::frame {

class PyErr {
 public:
  enum class Kind {
    TypeError,
    ValueError,
    SystemError,
    MemoryError,
    ImportError,
    Panic,    // the fatal-error exception (derived directly from BaseException)
    Fetched,  // an exception taken over from CPython with its traceback
  };

  static PyErr type_error(std::string message) { return PyErr(Kind::TypeError, std::move(message)); }
  static PyErr value_error(std::string message) { return PyErr(Kind::ValueError, std::move(message)); }
  static PyErr system_error(std::string message) { return PyErr(Kind::SystemError, std::move(message)); }
  static PyErr memory_error(std::string message) { return PyErr(Kind::MemoryError, std::move(message)); }
  static PyErr import_error(std::string message) { return PyErr(Kind::ImportError, std::move(message)); }
  static PyErr panic(std::string message) { return PyErr(Kind::Panic, std::move(message)); }

  // Takes the pending CPython exception. A failed call that set none is a
  // SystemError with CPython's own wording. Lock held.
  static PyErr fetch();

  PyErr(PyErr&& other) noexcept;
  PyErr& operator=(PyErr&& other) noexcept;
  PyErr(const PyErr&) = delete;
  PyErr& operator=(const PyErr&) = delete;
  ~PyErr();

  // Sets this error as CPython's pending exception and gives up the value's
  // references. Lock held.
  void restore() &&;

  Kind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

  // "PyErr { type: <class '...'>, value: ..., traceback: ... }"; used as the
  // debug rendering inside the text of a fatal internal error. Lock held.
  std::string debug() const;

 private:
  PyErr(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  PyObject* type_ = nullptr;  // owned; only for Kind::Fetched
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

template <class T>
using PyResult = std::expected<T, PyErr>;

inline std::unexpected<PyErr> fail(PyErr err) { return std::unexpected<PyErr>(std::move(err)); }

}  // namespace sorn_python::frame
