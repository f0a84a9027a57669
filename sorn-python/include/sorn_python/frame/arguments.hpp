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

// ---- parameters read off a text signature ------------------------------------
//
// A signature is "(p, q=None)": names separated by ", ", a name followed by
// "=None" optional. Read at compile time, so the parameter lists cost nothing
// at a call.

namespace signature_detail {
// Calls `each(name, optional)` for every parameter, in order.
template <class Each>
constexpr void for_each_parameter(std::string_view signature, Each&& each) {
  std::string_view rest = signature.substr(1, signature.size() - 2);  // inside the parentheses
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const std::size_t equals = item.find('=');
    each(item.substr(0, equals), equals != std::string_view::npos);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
}
}  // namespace signature_detail

constexpr std::size_t signature_arity(std::string_view signature) {
  std::size_t n = 0;
  signature_detail::for_each_parameter(signature, [&](std::string_view, bool) { ++n; });
  return n;
}

// The number of leading parameters without a default.
constexpr std::size_t signature_required(std::string_view signature) {
  std::size_t n = 0;
  bool optional_seen = false;
  signature_detail::for_each_parameter(signature, [&](std::string_view, bool optional) {
    optional_seen = optional_seen || optional;
    if (!optional_seen) ++n;
  });
  return n;
}

template <std::size_t N>
constexpr std::array<std::string_view, N> signature_parameters(std::string_view signature) {
  std::array<std::string_view, N> names{};
  std::size_t k = 0;
  signature_detail::for_each_parameter(signature, [&](std::string_view name, bool) { names[k++] = name; });
  return names;
}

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
