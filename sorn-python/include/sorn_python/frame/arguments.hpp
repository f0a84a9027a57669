// Matching a fast call's arguments to a function's parameters.
//
// CPython hands a fast-call-with-keywords entry a vector of the positional
// arguments followed by one value per keyword name. Every function of the
// module has only positional-or-keyword parameters, the first `required` of
// which must be given; matching fills one borrowed-reference slot per
// parameter and reports misuse with exactly the TypeError wording Python users
// know from keyword-aware extension functions. Slots live on the caller's
// stack; only a failing call allocates (its message).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "sorn_python/frame/py_err.hpp"

namespace sorn_python::frame {

// The arguments exactly as CPython passes them to a METH_FASTCALL |
// METH_KEYWORDS entry.
struct FastcallArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;  // tuple of keyword names or NULL
};

struct FunctionDescription {
  std::string_view func_name;
  std::span<const std::string_view> params;  // positional-or-keyword, in order
  std::size_t required;                      // the first `required` params must be given

  // The function name followed by "()", as every message names it.
  std::string full_name() const;
};

// Fills `slots` (one per parameter, NULL when not given) from the call.
// Returns a TypeError on too many positional arguments, a duplicate or unknown
// keyword, or a missing required parameter, checked in that order.
PyResult<void> match_arguments(const FunctionDescription& desc, const FastcallArgs& call,
                               std::span<PyObject*> slots);

template <std::size_t P>
PyResult<std::array<PyObject*, P>> extract_arguments_fastcall(const FunctionDescription& desc,
                                                              const FastcallArgs& call) {
  std::array<PyObject*, P> slots{};
  // The usual call passes every parameter by position and no keyword: each
  // slot is then simply its argument, and no check can fail.
  if (call.kwnames == nullptr && call.nargs == static_cast<Py_ssize_t>(P) && desc.params.size() == P) [[likely]] {
    for (std::size_t i = 0; i < P; ++i) slots[i] = call.args[i];
    return slots;
  }
  if (auto matched = match_arguments(desc, call, slots); !matched) return fail(std::move(matched.error()));
  return slots;
}

}  // namespace sorn_python::frame
