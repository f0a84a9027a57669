// The module's function table: the 31 Python functions in registration order.
//
// Each record carries the Python name, the C entry and the docstring in the
// layout CPython parses into `__text_signature__` and `__doc__`: the text
// signature, "\n--\n\n", then the body (empty for most functions, in which
// case `__doc__` is None). The order is also the order of `__all__`.
#pragma once

#include <array>

#include "sorn_python/frame/trampoline.hpp"

namespace sorn_python::module {

struct FunctionRecord {
  const char* name;
  frame::FastcallFn entry;
  const char* doc;
};

inline constexpr int METH_FASTCALL_KEYWORDS = 0x82;  // METH_FASTCALL | METH_KEYWORDS

extern const std::array<FunctionRecord, 31> FUNCTION_TABLE;

}  // namespace sorn_python::module
