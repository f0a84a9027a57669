// The outermost layer of every C entry: nothing C++ crosses into CPython.
//
// `trampoline` runs an entry's body with the interpreter lock held and turns
// every way out into CPython's convention (a new reference, or NULL with an
// exception set): a returned `PyErr` is raised as is, a fatal internal error
// (`sorn_base::FatalError`) becomes `sorn_python.PanicException` carrying its
// message, std::bad_alloc becomes MemoryError, and anything else becomes
// PanicException with a fixed text. By the time a C++ exception reaches the
// catch, unwinding has re-taken the lock (`allow_threads`) and released the
// converted arguments.
//
// One unwind is not ours to stop: the forced unwind (`abi::__forced_unwind`)
// of a thread that CPython ends while the interpreter finalizes. It is passed
// on untouched, which is why the trampoline is not `noexcept`: a forced
// unwind reaching a `noexcept` boundary terminates the process. Every other
// exception is caught here, so nothing else leaves it.
#pragma once

#include <Python.h>

#include <new>

#include "sorn_base/fatal.hpp"
#include "sorn_python/frame/arguments.hpp"
#include "sorn_python/frame/gil.hpp"
#include "sorn_python/frame/py_err.hpp"

namespace sorn_python::frame {

// The message of a fatal error that carried no text of its own.
inline constexpr const char* FATAL_WITHOUT_MESSAGE = "sorn: fatal internal error without a message";

template <class Body>
PyObject* trampoline(Body&& body) {
  GilDepth depth;
  try {
    PyResult<PyObject*> result = body();
    if (result) return *result;
    std::move(result.error()).restore();
  } catch (const sorn_base::FatalError& e) {
    PyErr::panic(e.message()).restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    if (handling_forced_unwind()) throw;  // the thread is being ended; see the note above
    PyErr::panic(FATAL_WITHOUT_MESSAGE).restore();
  }
  return nullptr;
}

// The C signature of a METH_FASTCALL | METH_KEYWORDS function.
using FastcallFn = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Defines the C entry `<name>_py` of the function `name` (declared from
// module/functions.hpp), which runs `<name>_body(FastcallArgs)` in the
// trampoline. The body sits in the same file, so the call inlines.
#define SORN_PY_ENTRY(name)                                                                               \
  PyObject* name##_py(PyObject* /*self*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {   \
    return ::sorn_python::frame::trampoline(                                                              \
        [&] { return name##_body(::sorn_python::frame::FastcallArgs{args, nargs, kwnames}); });           \
  }

}  // namespace sorn_python::frame
