// The Python exception type that carries a fatal internal error.
//
// A broken invariant inside sorn unwinds as `sorn_base::FatalError`; at the
// Python boundary it becomes an instance of this type, whose single argument
// is the failure's message. The type derives directly from BaseException, is
// created once per process on first use (lock held) and is never released.
#pragma once

#include <Python.h>

namespace sorn_python::frame {

// Borrowed reference to `sorn_python.PanicException`. Lock held.
PyObject* panic_exception_type();

}  // namespace sorn_python::frame
