// Argument matching for fast calls with keywords, with the TypeError texts of
// keyword-aware extension functions ("f() missing 1 required positional
// argument: 'b'" and its siblings).
#include "sorn_python/frame/arguments.hpp"

#include "sorn_python/frame/text.hpp"

namespace sorn_python::frame {

namespace {

// A keyword name as text; a name that cannot be read as UTF-8 (lone
// surrogates) is still shown, escaped, and can never equal a parameter.
std::string keyword_text(PyObject* name, bool& readable) {
  Py_ssize_t size = 0;
  // The UTF-8 buffer belongs to the str object, so it is copied and not freed here. Taking the
  // size as well keeps a name with an embedded NUL whole.
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (text != nullptr) {
    readable = true;
    return std::string(text, static_cast<std::size_t>(size));
  }
  // A failed encoding leaves a UnicodeEncodeError pending; it is dropped because the caller
  // reports a TypeError with the escaped name instead.
  PyErr_Clear();
  readable = false;
  PyObject* escaped = PyUnicode_Check(name) ? PyUnicode_AsEncodedString(name, "utf-8", "backslashreplace") : nullptr;
  if (escaped == nullptr) {
    PyErr_Clear();
    return "<unreadable keyword>";
  }
  std::string out(PyBytes_AS_STRING(escaped), static_cast<std::size_t>(PyBytes_GET_SIZE(escaped)));
  Py_DECREF(escaped);
  return out;
}

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'
std::string quoted_list(std::span<const std::string_view> names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else {
        // With three names, i = 1 adds ", " and i = 2 adds ", and "; two names get no comma.
        out += i + 1 == names.size() ? ", and " : ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

PyErr too_many_positional(const FunctionDescription& desc, std::size_t given) {
  const char* verb = given == 1 ? "was" : "were";
  // Without optional parameters the text gives one exact count. Otherwise it gives a range:
  // required 1 of 2 parameters and 3 given reads "takes from 1 to 2 positional arguments but 3
  // were given".
  if (desc.required == desc.params.size()) {
    return PyErr::type_error(concat(desc.full_name(), " takes ", desc.params.size(),
                                    " positional arguments but ", given, ' ', verb, " given"));
  }
  return PyErr::type_error(concat(desc.full_name(), " takes from ", desc.required, " to ", desc.params.size(),
                                  " positional arguments but ", given, ' ', verb, " given"));
}

}  // namespace

std::string FunctionDescription::full_name() const { return std::string(func_name) + "()"; }

// The slots must be null on entry and at least as many as the parameters, since null is what marks
// an argument as not supplied. They receive the pointers from the call without a new reference,
// and a failure can leave some of them filled.
PyResult<void> match_arguments(const FunctionDescription& desc, const FastcallArgs& call,
                               std::span<PyObject*> slots) {
  const std::size_t nparams = desc.params.size();
  const auto npos = static_cast<std::size_t>(call.nargs);
  if (npos > nparams) return fail(too_many_positional(desc, npos));
  for (std::size_t i = 0; i < npos; ++i) slots[i] = call.args[i];

  if (call.kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(call.kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      bool readable = false;
      const std::string name = keyword_text(PyTuple_GET_ITEM(call.kwnames, k), readable);
      // The value nparams means "no match"; an unreadable name skips the search and so ends as an
      // unexpected keyword.
      std::size_t slot = nparams;
      for (std::size_t p = 0; readable && p < nparams; ++p) {
        if (desc.params[p] == name) slot = p;
      }
      if (slot == nparams) {
        return fail(PyErr::type_error(concat(desc.full_name(), " got an unexpected keyword argument '", name, "'")));
      }
      // The slot may have been filled by position, as in f(1, a=2), or by an earlier keyword.
      if (slots[slot] != nullptr) {
        return fail(PyErr::type_error(concat(desc.full_name(), " got multiple values for argument '", name, "'")));
      }
      // Keyword values follow the positional ones in the same array: with nargs = 1, the second
      // keyword (k = 1) has its value at args[2].
      slots[slot] = call.args[call.nargs + k];
    }
  }

  if (npos < desc.required) {
    std::array<std::string_view, 8> missing{};
    std::size_t count = 0;
    for (std::size_t p = 0; p < desc.required; ++p) {
      if (slots[p] == nullptr && count < missing.size()) missing[count++] = desc.params[p];
    }
    // Keywords may have filled what the positions left open: f(a=1, b=2) has npos = 0 and nothing
    // missing. Optional parameters are not checked, so their slots can stay null on success.
    if (count > 0) {
      return fail(PyErr::type_error(concat(desc.full_name(), " missing ", count, " required positional ",
                                           count == 1 ? "argument" : "arguments", ": ",
                                           quoted_list(std::span(missing.data(), count)))));
    }
  }
  return {};
}

}  // namespace sorn_python::frame
