// Entries of `matmul` and `batched_matmul` on float32 matrices and stacks.
//
// Everything that can be refused is refused with the lock held and before
// any work: matching, conversion, contiguity (a before b), the views, the
// inner dimension and the zero-filled output (the batch extent is the larger
// of the two). The product then runs with the interpreter lock released, the
// executor's workers taking part for large products; a SornError of the
// computation comes back as a ValueError carrying its display text, and the
// output is freed on that path.
#include <Python.h>

#include <algorithm>
#include <cstdint>

#include "sorn_ops/application/matrix/api.hpp"
#include "sorn_python/frame/frame.hpp"
#include "sorn_python/frame/trampoline.hpp"
#include "sorn_python/module/functions.hpp"
#include "sorn_python/numpy_bridge/into_numpy.hpp"
#include "sorn_python/numpy_bridge/output.hpp"

namespace sorn_python::matrix {

namespace {

using frame::ArrayArg;
using frame::fail;
using frame::FastcallArgs;
using frame::PyErr;
using frame::PyResult;
using numpy_bridge::NumpyView;
namespace ops = sorn_ops::application::matrix;

PyResult<PyObject*> matmul_body(const FastcallArgs& call) {
  return frame::run_frame<matmul_description>(
      call,
      [](const NumpyView<float, 2>& a, const NumpyView<float, 2>& b) -> PyResult<PyObject*> {
        if (a.shape()[1] != b.shape()[0]) {
          return fail(PyErr::value_error("Dimension mismatch for matrix multiplication"));
        }
        // Every element of C is written on success (an empty k writes zeros),
        // and C is dropped on an error: no clearing pass before the product.
        auto out = numpy_bridge::output_array<float, 2>({a.shape()[0], b.shape()[1]},
                                                        numpy_bridge::OutputFill::Overwritten);
        if (!out) return fail(std::move(out.error()));
        auto done = frame::compute_released(
            [&] { return ops::matmul_with_tile_policy(a.view(), b.view(), out->view_mut()); });
        if (!done) return fail(std::move(done.error()));
        return numpy_bridge::array_into_numpy2(std::move(*out));
      },
      ArrayArg<float, 2>{}, ArrayArg<float, 2>{});
}

PyResult<PyObject*> batched_matmul_body(const FastcallArgs& call) {
  return frame::run_frame<batched_matmul_description>(
      call,
      [](const NumpyView<float, 3>& a, const NumpyView<float, 3>& b) -> PyResult<PyObject*> {
        if (a.shape()[2] != b.shape()[1]) {
          return fail(PyErr::value_error("Inner dimension mismatch for batched matmul"));
        }
        const std::uint64_t batches = std::max(a.shape()[0], b.shape()[0]);
        // As for matmul, every batch of C is written on success.
        auto out = numpy_bridge::output_array<float, 3>({batches, a.shape()[1], b.shape()[2]},
                                                        numpy_bridge::OutputFill::Overwritten);
        if (!out) return fail(std::move(out.error()));
        auto done = frame::compute_released([&] { return ops::batched_matmul(a.view(), b.view(), out->view_mut()); });
        if (!done) return fail(std::move(done.error()));
        return numpy_bridge::array_into_numpy3(std::move(*out));
      },
      ArrayArg<float, 3>{}, ArrayArg<float, 3>{});
}

}  // namespace

SORN_PY_ENTRY(matmul)
SORN_PY_ENTRY(batched_matmul)

}  // namespace sorn_python::matrix
