// Entries of `matmul` and `batched_matmul` on float32 matrices and stacks.
//
// The frame part is complete: matching, conversion, contiguity (a before b),
// the views, the inner-dimension check and the zero-filled output (the batch
// extent is the larger of the two), all with the lock held and before any
// work; an output the heap cannot provide is a MemoryError. The
// multiplication itself is not wired in yet: after the output exists each
// function raises NotImplementedError naming itself, and the output is freed
// and the arguments released on the way out.
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstdint>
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

constexpr FunctionDescription MATMUL{"matmul", A_B, 2};
constexpr FunctionDescription BATCHED_MATMUL{"batched_matmul", A_B, 2};

PyResult<PyObject*> matmul_body(const FastcallArgs& call) {
  return frame::run_frame(
      MATMUL, call,
      [](const NumpyView<float, 2>& a, const NumpyView<float, 2>& b) -> PyResult<PyObject*> {
        if (a.shape()[1] != b.shape()[0]) {
          return fail(PyErr::value_error("Dimension mismatch for matrix multiplication"));
        }
        auto out = numpy_bridge::output_array<float, 2>({a.shape()[0], b.shape()[1]});
        if (!out) return fail(std::move(out.error()));
        // The multiplication into the output, with the lock released, and the
        // hand-over `numpy_bridge::array_into_numpy2(std::move(*out))` come here.
        return fail(PyErr::not_implemented("matmul is not implemented yet"));
      },
      ArrayArg<float, 2>{"a"}, ArrayArg<float, 2>{"b"});
}

PyResult<PyObject*> batched_matmul_body(const FastcallArgs& call) {
  return frame::run_frame(
      BATCHED_MATMUL, call,
      [](const NumpyView<float, 3>& a, const NumpyView<float, 3>& b) -> PyResult<PyObject*> {
        if (a.shape()[2] != b.shape()[1]) {
          return fail(PyErr::value_error("Inner dimension mismatch for batched matmul"));
        }
        const std::uint64_t batches = std::max(a.shape()[0], b.shape()[0]);
        auto out = numpy_bridge::output_array<float, 3>({batches, a.shape()[1], b.shape()[2]});
        if (!out) return fail(std::move(out.error()));
        // The batched driver into the output, with the lock released, and the
        // hand-over `numpy_bridge::array_into_numpy3(std::move(*out))` come here.
        return fail(PyErr::not_implemented("batched_matmul is not implemented yet"));
      },
      ArrayArg<float, 3>{"a"}, ArrayArg<float, 3>{"b"});
}

}  // namespace

SORN_PY_ENTRY(matmul_py, matmul_body)
SORN_PY_ENTRY(batched_matmul_py, batched_matmul_body)

}  // namespace sorn_python::elementwise
