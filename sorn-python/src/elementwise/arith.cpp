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

#include <cstdint>

#include "sorn_python/frame/frame.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/module/functions.hpp"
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

namespace map = sorn_ops::application::map;

template <map::BinaryOp Op, const FunctionDescription& Desc>
PyResult<PyObject*> binary_elementwise(const FastcallArgs& call) {
  return frame::run_frame<Desc>(
      call,
      [&](const NumpyView<float, 2>& a, const NumpyView<float, 2>& b) -> PyResult<PyObject*> {
        auto out = numpy_bridge::output_array<float, 2>(a.shape(), numpy_bridge::OutputFill::Overwritten);
        if (!out) return fail(std::move(out.error()));
        auto mapped = frame::compute_released(
            [&] { return map::binary_map_with_cache_line<Op>(a.view(), b.view(), out->view_mut()); },
            a.element_count() >= frame::kReleaseLockFromElements);  // a's count is the output's
        if (!mapped) return fail(std::move(mapped.error()));
        return numpy_bridge::array_into_numpy2(std::move(*out));
      },
      ArrayArg<float, 2>{}, ArrayArg<float, 2>{});
}

PyResult<PyObject*> add_body(const FastcallArgs& call) { return binary_elementwise<map::AddOp, add_description>(call); }
PyResult<PyObject*> sub_body(const FastcallArgs& call) { return binary_elementwise<map::SubOp, sub_description>(call); }
PyResult<PyObject*> mul_body(const FastcallArgs& call) { return binary_elementwise<map::MulOp, mul_description>(call); }
PyResult<PyObject*> div_body(const FastcallArgs& call) { return binary_elementwise<map::DivOp, div_description>(call); }

}  // namespace

SORN_PY_ENTRY(add)
SORN_PY_ENTRY(sub)
SORN_PY_ENTRY(mul)
SORN_PY_ENTRY(div)

}  // namespace sorn_python::elementwise
