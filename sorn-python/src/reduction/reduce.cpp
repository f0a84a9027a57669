// Entries of `dot`, `sum` and `sum_dyn`: float32 reductions returned as a
// Python float (the float32 result widened exactly).
//
// All three read NumPy's buffers in place and compute on the calling thread
// with the interpreter lock released; none of them uses the executor.
// Accumulation stays in float32: `dot` takes `dot_slice` on two unit-stride
// vectors and a single running float32 sum otherwise, the sums go through
// the whole-array reduction.
#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/layout/shape.hpp"
#include "sorn_ops/application/reduction/dot.hpp"
#include "sorn_ops/application/reduction/dynamic_rank.hpp"
#include "sorn_ops/application/reduction/whole_array.hpp"
#include "sorn_python/frame/frame.hpp"
#include "sorn_python/frame/text.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/module/functions.hpp"
#include "sorn_python/numpy_bridge/into_numpy.hpp"
#include "sorn_python/numpy_bridge/view.hpp"

namespace sorn_python::reduction {

namespace {

using frame::ArrayArg;
using frame::DynArrayArg;
using frame::fail;
using frame::FastcallArgs;
using frame::PyErr;
using frame::PyReadonlyArray;
using frame::PyResult;
using numpy_bridge::NumpyView;
namespace whole_array = sorn_ops::application::reduction::whole_array;

// ---- bodies ---------------------------------------------------------------------

PyResult<PyObject*> dot_body(const FastcallArgs& call) {
  return frame::run_frame<dot_description>(
      call,
      [](const NumpyView<float, 1>& a, const NumpyView<float, 1>& b) -> PyResult<PyObject*> {
        auto result = frame::compute_released(
            [&] { return sorn_ops::application::reduction::dot_1d<float>(a.view(), b.view()); },
            a.shape()[0] >= frame::kReleaseLockFromElements);
        if (!result) return fail(std::move(result.error()));
        return numpy_bridge::into_py(*result);
      },
      ArrayArg<float, 1>{}, ArrayArg<float, 1>{});
}

PyResult<PyObject*> sum_body(const FastcallArgs& call) {
  return frame::run_frame<sum_description>(
      call,
      [](const NumpyView<float, 2>& a) -> PyResult<PyObject*> {
        const float total = frame::allow_threads_if(a.element_count() >= frame::kReleaseLockFromElements, [&] {
          return sorn::domain::error::expect_ok(whole_array::reduce_all<2>(a.view()), whole_array::SUM_INVARIANT);
        });
        return numpy_bridge::into_py(total);
      },
      ArrayArg<float, 2>{});
}

PyResult<PyObject*> sum_dyn_body(const FastcallArgs& call) {
  return frame::run_frame<sum_dyn_description>(
      call,
      [](const PyReadonlyArray<float, frame::DYN_RANK>& a) -> PyResult<PyObject*> {
        // Only the extents are used: the layout is rebuilt row-major, since
        // NumPy may report any stride for an axis of extent 1.
        std::vector<std::uint64_t> shape;
        shape.reserve(static_cast<std::size_t>(a.ndim()));
        for (Py_ssize_t extent : a.shape()) shape.push_back(static_cast<std::uint64_t>(extent));
        // NumPy keeps its element counts within npy_intp; an overflow anyway
        // saturates, so that the layout checks, not wrapped arithmetic, decide.
        const std::uint64_t count = sorn::domain::layout::shape::shape_product(shape).value_or(UINT64_MAX);
        if (a.data() == nullptr) return fail(PyErr::value_error("Failed to extract contiguous slice from NumPy array"));
        numpy_bridge::BorrowedElements<float> elements(a.data(), static_cast<std::size_t>(count));
        auto total = frame::compute_released(
            [&] { return whole_array::reduce_all_dyn(elements.data(), shape, count); },
            count >= frame::kReleaseLockFromElements);
        if (!total) return fail(std::move(total.error()));
        if (!*total) {
          return fail(PyErr::value_error(frame::concat("array rank ", shape.size(),
                                                       " exceeds the supported dynamic-dispatch rank ",
                                                       whole_array::MAX_DYNAMIC_RANK)));
        }
        return numpy_bridge::into_py(**total);
      },
      DynArrayArg<float>{});
}

}  // namespace

SORN_PY_ENTRY(dot)
SORN_PY_ENTRY(sum)
SORN_PY_ENTRY(sum_dyn)

}  // namespace sorn_python::reduction
