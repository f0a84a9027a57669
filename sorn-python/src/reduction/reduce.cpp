// Entries of `dot`, `sum` and `sum_dyn`: float32 reductions returned as a
// Python float (the float32 result widened exactly).
//
// All three read NumPy's buffers in place and compute on the calling thread
// with the interpreter lock released; none of them uses the executor.
// Accumulation stays in float32: `dot` takes `dot_slice` on two unit-stride
// vectors and a single running float32 sum otherwise, the sums go through
// the whole-array reduction.
#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sorn/application/view/immutable.hpp"
#include "sorn_ops/application/reduction/dot.hpp"
#include "sorn_ops/application/reduction/dynamic_rank.hpp"
#include "sorn_ops/application/reduction/whole_array.hpp"
#include "sorn_python/frame/frame.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/numpy_bridge/into_numpy.hpp"
#include "sorn_python/numpy_bridge/view.hpp"
#include "sorn_python/reduction/entries.hpp"

namespace sorn_python::reduction {

namespace {

using frame::ArrayArg;
using frame::DynArrayArg;
using frame::fail;
using frame::FastcallArgs;
using frame::FunctionDescription;
using frame::PyErr;
using frame::PyReadonlyArray;
using frame::PyResult;
using numpy_bridge::NumpyView;

constexpr std::array<std::string_view, 2> A_B = {"a", "b"};
constexpr std::array<std::string_view, 1> A = {"a"};

constexpr FunctionDescription DOT{"dot", A_B, 2};
constexpr FunctionDescription SUM{"sum", A, 1};
constexpr FunctionDescription SUM_DYN{"sum_dyn", A, 1};

// ---- bodies ---------------------------------------------------------------------

PyResult<PyObject*> dot_body(const FastcallArgs& call) {
  return frame::run_frame(
      DOT, call,
      [](const NumpyView<float, 1>& a, const NumpyView<float, 1>& b) -> PyResult<PyObject*> {
        auto result = frame::compute_released(
            [&] { return sorn_ops::application::reduction::dot_1d<float>(a.view(), b.view()); },
            a.shape()[0] >= frame::kReleaseLockFromElements);
        if (!result) return fail(std::move(result.error()));
        return numpy_bridge::into_py(*result);
      },
      ArrayArg<float, 1>{"a"}, ArrayArg<float, 1>{"b"});
}

PyResult<PyObject*> sum_body(const FastcallArgs& call) {
  return frame::run_frame(
      SUM, call,
      [](const NumpyView<float, 2>& a) -> PyResult<PyObject*> {
        const std::uint64_t n = a.shape()[0] * a.shape()[1];
        const float total = frame::allow_threads_if(n >= frame::kReleaseLockFromElements, [&] {
          return sorn::domain::error::expect_ok(sorn_ops::application::reduction::whole_array::reduce_all<2>(a.view()),
                                                sorn_ops::application::reduction::whole_array::SUM_INVARIANT);
        });
        return numpy_bridge::into_py(total);
      },
      ArrayArg<float, 2>{"a"});
}

PyResult<PyObject*> sum_dyn_body(const FastcallArgs& call) {
  return frame::run_frame(
      SUM_DYN, call,
      [](const PyReadonlyArray<float, frame::DYN_RANK>& a) -> PyResult<PyObject*> {
        // Only the extents are used: the layout is rebuilt row-major, since
        // NumPy may report any stride for an axis of extent 1.
        std::vector<std::uint64_t> shape;
        shape.reserve(static_cast<std::size_t>(a.ndim()));
        std::uint64_t count = 1;
        for (Py_ssize_t extent : a.shape()) {
          shape.push_back(static_cast<std::uint64_t>(extent));
          // NumPy keeps its element counts within npy_intp; saturate anyway so
          // that the layout checks, not wrapped arithmetic, decide.
          if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(extent), &count)) count = UINT64_MAX;
        }
        if (a.data() == nullptr) return fail(PyErr::value_error("Failed to extract contiguous slice from NumPy array"));
        numpy_bridge::BorrowedElements<float> elements(a.data(), static_cast<std::size_t>(count));
        auto total = frame::allow_threads_if(count >= frame::kReleaseLockFromElements, [&] {
          return sorn_ops::application::reduction::whole_array::reduce_all_dyn(elements.data(), shape, count);
        });
        if (!total) return fail(PyErr::value_error(std::move(total.error())));
        return numpy_bridge::into_py(*total);
      },
      DynArrayArg<float>{"a"});
}

}  // namespace

SORN_PY_ENTRY(dot_py, dot_body)
SORN_PY_ENTRY(sum_py, sum_body)
SORN_PY_ENTRY(sum_dyn_py, sum_dyn_body)

}  // namespace sorn_python::reduction
