// The entry shapes of the float64 linear-algebra functions: one matrix `a`,
// and a matrix and a right-hand side (`a`, `b` 1-D). (`norm` and `kron`,
// which check their arguments further with the lock held, run the frame
// themselves.)
//
// Each runs the whole entry-point frame (argument matching, float64 and rank
// checks, C-contiguity in parameter order, views), then the computation with
// the interpreter lock released, and converts its owned result (array,
// vector, float, or a tuple of these) with the lock held. The computation is
// a callable from the input views (`sorn::ArrayView`) to `sorn::Result<R>`;
// it does all numerical work, result matrices included, so the lock is never
// held while the numbers are computed.
#pragma once

#include <Python.h>

#include <utility>

#include "sorn/application/view/immutable.hpp"
#include "sorn_python/frame/frame.hpp"
#include "sorn_python/numpy_bridge/into_numpy.hpp"
#include "sorn_python/numpy_bridge/view.hpp"

namespace sorn_python::linalg {

namespace detail {

// Runs `work` released and converts its value. Lock held on entry and exit.
template <class Work>
frame::PyResult<PyObject*> compute_and_convert(Work&& work) {
  auto result = frame::compute_released(std::forward<Work>(work));
  if (!result) return frame::fail(std::move(result.error()));
  return numpy_bridge::into_py(std::move(*result));
}

}  // namespace detail

// Runs the frame for the parameter kinds `params` (fixed-rank float64 arrays),
// then `compute(views...)` released, and converts its value.
template <const frame::FunctionDescription& Desc, class Compute, class... Params>
frame::PyResult<PyObject*> computed_entry(const frame::FastcallArgs& call, Compute&& compute,
                                          const Params&... params) {
  return frame::run_frame<Desc>(
      call,
      [&](const auto&... input) { return detail::compute_and_convert([&] { return compute(input.view()...); }); },
      params...);
}

// f(a) for a 2-D float64 `a`.
template <const frame::FunctionDescription& Desc, class Compute>
frame::PyResult<PyObject*> matrix_entry(const frame::FastcallArgs& call, Compute&& compute) {
  return computed_entry<Desc>(call, std::forward<Compute>(compute), frame::ArrayArg<double, 2>{});
}

// f(a, b) for a 2-D `a` and a 1-D right-hand side `b`.
template <const frame::FunctionDescription& Desc, class Compute>
frame::PyResult<PyObject*> system_entry(const frame::FastcallArgs& call, Compute&& compute) {
  return computed_entry<Desc>(call, std::forward<Compute>(compute), frame::ArrayArg<double, 2>{},
                              frame::ArrayArg<double, 1>{});
}

}  // namespace sorn_python::linalg
