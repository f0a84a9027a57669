// Entries of `add`, `sub`, `mul` and `div`: two 2-D float32 arrays, b
// broadcast to a's shape, a new float32 array of a's shape.
//
// The frame part is complete: matching, conversion, contiguity (a before b),
// the views and the zero-filled output of a's shape, all with the lock held.
// The elementwise map itself is not wired in yet, so after the output is
// allocated each function raises NotImplementedError naming itself; the
// output is freed and the arguments released on the way out.
#include <Python.h>

#include <array>
#include <string_view>

#include "sorn_python/elementwise/entries.hpp"
#include "sorn_python/frame/frame.hpp"
#include "sorn_python/frame/text.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/numpy_bridge/into_numpy.hpp"
#include "sorn_python/numpy_bridge/output.hpp"

namespace sorn_python::elementwise {

namespace {

using frame::ArrayArg;
using frame::fail;
using frame::FastcallArgs;
using frame::FunctionDescription;
using frame::PyErr;
using frame::PyResult;
using numpy_bridge::NumpyView;

constexpr std::array<std::string_view, 2> A_B = {"a", "b"};

constexpr FunctionDescription ADD{"add", A_B, 2};
constexpr FunctionDescription SUB{"sub", A_B, 2};
constexpr FunctionDescription MUL{"mul", A_B, 2};
constexpr FunctionDescription DIV{"div", A_B, 2};

PyResult<PyObject*> binary_elementwise(const FunctionDescription& desc, const FastcallArgs& call) {
  return frame::run_frame(
      desc, call,
      [&](const NumpyView<float, 2>& a, const NumpyView<float, 2>& b) -> PyResult<PyObject*> {
        (void)b;
        auto out = numpy_bridge::output_array<float, 2>(a.shape());
        if (!out) return fail(std::move(out.error()));
        // The map of (a, b) into the output, with the lock released, and the
        // hand-over `numpy_bridge::array_into_numpy2(std::move(*out))` come here.
        return fail(PyErr::not_implemented(frame::concat(desc.func_name, " is not implemented yet")));
      },
      ArrayArg<float, 2>{"a"}, ArrayArg<float, 2>{"b"});
}

PyResult<PyObject*> add_body(const FastcallArgs& call) { return binary_elementwise(ADD, call); }
PyResult<PyObject*> sub_body(const FastcallArgs& call) { return binary_elementwise(SUB, call); }
PyResult<PyObject*> mul_body(const FastcallArgs& call) { return binary_elementwise(MUL, call); }
PyResult<PyObject*> div_body(const FastcallArgs& call) { return binary_elementwise(DIV, call); }

}  // namespace

SORN_PY_ENTRY(add_py, add_body)
SORN_PY_ENTRY(sub_py, sub_body)
SORN_PY_ENTRY(mul_py, mul_body)
SORN_PY_ENTRY(div_py, div_body)

}  // namespace sorn_python::elementwise
