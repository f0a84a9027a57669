// Entries of `add`, `sub`, `mul` and `div`: two 2-D float32 arrays, b
// broadcast to a's shape, a new float32 array of a's shape.
//
// The four differ only in the operation marker handed to the binary map. The
// output is allocated with a's shape before the lock is released (unfilled:
// the map writes every element, and an error discards the output),
// so the result shape never depends on b; a b that does not broadcast to it is
// the map's IncompatibleBroadcast error, raised as ValueError. On every error
// path the output is freed when `out` goes out of scope. Maps of fewer than
// kReleaseLockFromElements elements keep the interpreter lock.
#include <Python.h>

#include <array>
#include <string_view>

#include "sorn_python/elementwise/entries.hpp"
#include "sorn_python/frame/frame.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/numpy_bridge/into_numpy.hpp"
#include "sorn_python/numpy_bridge/output.hpp"
#include "sorn_ops/application/map/binary.hpp"

namespace sorn_python::elementwise {

namespace {

using frame::ArrayArg;
using frame::fail;
using frame::FastcallArgs;
using frame::FunctionDescription;
using frame::PyResult;
using numpy_bridge::NumpyView;

constexpr std::array<std::string_view, 2> A_B = {"a", "b"};

constexpr FunctionDescription ADD{"add", A_B, 2};
constexpr FunctionDescription SUB{"sub", A_B, 2};
constexpr FunctionDescription MUL{"mul", A_B, 2};
constexpr FunctionDescription DIV{"div", A_B, 2};

namespace map = sorn_ops::application::map;

template <map::BinaryOp Op>
PyResult<PyObject*> binary_elementwise(const FunctionDescription& desc, const FastcallArgs& call) {
  return frame::run_frame(
      desc, call,
      [&](const NumpyView<float, 2>& a, const NumpyView<float, 2>& b) -> PyResult<PyObject*> {
        auto out = numpy_bridge::output_array<float, 2>(a.shape(), numpy_bridge::OutputFill::Overwritten);
        if (!out) return fail(std::move(out.error()));
        const std::uint64_t n = a.shape()[0] * a.shape()[1];  // the output's count, which NumPy keeps in range
        auto mapped = frame::compute_released(
            [&] { return map::binary_map_with_cache_line<Op>(a.view(), b.view(), out->view_mut()); },
            n >= frame::kReleaseLockFromElements);
        if (!mapped) return fail(std::move(mapped.error()));
        return numpy_bridge::array_into_numpy2(std::move(*out));
      },
      ArrayArg<float, 2>{"a"}, ArrayArg<float, 2>{"b"});
}

PyResult<PyObject*> add_body(const FastcallArgs& call) { return binary_elementwise<map::AddOp>(ADD, call); }
PyResult<PyObject*> sub_body(const FastcallArgs& call) { return binary_elementwise<map::SubOp>(SUB, call); }
PyResult<PyObject*> mul_body(const FastcallArgs& call) { return binary_elementwise<map::MulOp>(MUL, call); }
PyResult<PyObject*> div_body(const FastcallArgs& call) { return binary_elementwise<map::DivOp>(DIV, call); }

}  // namespace

SORN_PY_ENTRY(add_py, add_body)
SORN_PY_ENTRY(sub_py, sub_body)
SORN_PY_ENTRY(mul_py, mul_body)
SORN_PY_ENTRY(div_py, div_body)

}  // namespace sorn_python::elementwise
