// The module's function table: the 31 Python functions in registration order,
// one record per row of module/functions.hpp.
//
// Each record carries the Python name, the C entry and the docstring in the
// layout CPython parses into `__text_signature__` and `__doc__`: the name and
// the text signature, "\n--\n\n", then the body (empty for most functions, in
// which case `__doc__` is None). The order is also the order of `__all__`.
#pragma once

#include <array>

#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/module/functions.hpp"

namespace sorn_python::module {

struct FunctionRecord {
  const char* name;
  frame::FastcallFn entry;
  const char* doc;
};

inline constexpr int METH_FASTCALL_KEYWORDS = 0x82;  // METH_FASTCALL | METH_KEYWORDS

#define SORN_PY_RECORD(name, group, signature, body) \
  FunctionRecord{#name, ::sorn_python::group::name##_py, #name signature "\n--\n\n" body},
inline constexpr std::array FUNCTION_TABLE = {SORN_PY_FUNCTIONS(SORN_PY_RECORD)};
#undef SORN_PY_RECORD

static_assert(FUNCTION_TABLE.size() == 31);

}  // namespace sorn_python::module
