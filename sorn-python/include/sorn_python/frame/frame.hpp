// The entry-point frame shared by all 31 functions.
//
// `run_frame` performs, strictly in this order and stopping at the first
// failure: argument matching; conversion of every parameter in parameter
// order (arrays to read-only arrays of the exact dtype and rank, the optional
// text of `norm`); the C-contiguity check of every array in parameter order;
// the views of the fixed-rank arrays in parameter order. The parameters'
// names are those of the function's description (module/functions.hpp); the
// kinds below say only what each parameter must be. It then calls the
// function's body with one value per parameter:
//
//   ArrayArg<T, N>     -> const numpy_bridge::NumpyView<T, N>&
//   DynArrayArg<T>     -> const PyReadonlyArray<T, DYN_RANK>& (the body builds its own view)
//   OptionalStrArg     -> const std::optional<std::string>&
//
// The body does the function's own checks with the lock held, runs its
// computation through `compute_released` and converts the result with
// `numpy_bridge::into_py`. The converted arguments are released after the
// body returns (or unwinds), the last parameter first.
#pragma once

#include <Python.h>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "sorn/domain/error/error.hpp"
#include "sorn_python/frame/arguments.hpp"
#include "sorn_python/frame/extract.hpp"
#include "sorn_python/frame/gil.hpp"
#include "sorn_python/frame/py_err.hpp"
#include "sorn_python/numpy_bridge/view.hpp"

namespace sorn_python::frame {

// ---- parameter kinds ----------------------------------------------------------

template <class T, int N>
struct ArrayArg {
  static_assert(N >= 1 && N <= 6);
  using Converted = PyReadonlyArray<T, N>;
  using Passed = numpy_bridge::NumpyView<T, static_cast<std::size_t>(N)>;
};

template <class T>
struct DynArrayArg {
  using Converted = PyReadonlyArray<T, DYN_RANK>;
  using Passed = const Converted*;
};

struct OptionalStrArg {
  using Converted = std::optional<std::string>;
  using Passed = const Converted*;
};

namespace detail {

template <class T, int N>
PyResult<PyReadonlyArray<T, N>> convert(const ArrayArg<T, N>&, PyObject* obj, std::string_view name) {
  return extract_array<T, N>(obj, name);
}
template <class T>
PyResult<PyReadonlyArray<T, DYN_RANK>> convert(const DynArrayArg<T>&, PyObject* obj, std::string_view name) {
  return extract_array<T, DYN_RANK>(obj, name);
}
inline PyResult<std::optional<std::string>> convert(const OptionalStrArg&, PyObject* obj, std::string_view name) {
  return extract_optional_str(obj, name);
}

template <class T, int N>
PyResult<void> check_contiguous(const ArrayArg<T, N>&, const PyReadonlyArray<T, N>& array, std::string_view name) {
  return require_c_contiguous(array, name);
}
template <class T>
PyResult<void> check_contiguous(const DynArrayArg<T>&, const PyReadonlyArray<T, DYN_RANK>& array,
                                std::string_view name) {
  return require_c_contiguous(array, name);
}
inline PyResult<void> check_contiguous(const OptionalStrArg&, const std::optional<std::string>&, std::string_view) {
  return {};
}

// What the body receives: views for fixed-rank arrays, the converted value
// otherwise. Views hold no Python reference.
template <class T, int N>
PyResult<numpy_bridge::NumpyView<T, static_cast<std::size_t>(N)>> pass(const ArrayArg<T, N>&,
                                                                        const PyReadonlyArray<T, N>& array) {
  return numpy_bridge::view_from_numpy<T, N>(array);
}
template <class T>
PyResult<const PyReadonlyArray<T, DYN_RANK>*> pass(const DynArrayArg<T>&, const PyReadonlyArray<T, DYN_RANK>& array) {
  return &array;
}
inline PyResult<const std::optional<std::string>*> pass(const OptionalStrArg&, const std::optional<std::string>& s) {
  return &s;
}

// Converted arguments, released last-first when the frame ends.
template <class... Converted>
struct ConvertedArgs {
  std::tuple<std::optional<Converted>...> values;
  ~ConvertedArgs() { release(std::index_sequence_for<Converted...>{}); }
  template <std::size_t... I>
  void release(std::index_sequence<I...>) {
    constexpr std::size_t n = sizeof...(I);
    ((std::get<n - 1 - I>(values).reset()), ...);
  }
};

template <class Value>
decltype(auto) unwrap(const Value& v) {
  if constexpr (std::is_pointer_v<Value>) {
    return *v;
  } else {
    return v;
  }
}

// Runs `step(integral_constant<K>)` (returning PyResult<void>) for K = 0 ..
// N-1 in order and stops at the first failure, which it returns.
template <std::size_t N, class Step>
std::optional<PyErr> each_in_order(Step&& step) {
  std::optional<PyErr> error;
  [&]<std::size_t... K>(std::index_sequence<K...>) {
    auto one = [&](auto k) {
      if (error) return;
      if (auto ok = step(k); !ok) error.emplace(std::move(ok.error()));
    };
    (one(std::integral_constant<std::size_t, K>{}), ...);
  }(std::make_index_sequence<N>{});
  return error;
}

// Stores a step's value in `slot`, or passes its error on.
template <class Slot, class Value>
PyResult<void> store(Slot& slot, PyResult<Value>&& value) {
  if (!value) return fail(std::move(value.error()));
  slot.emplace(std::move(*value));
  return {};
}

}  // namespace detail

// Matches the call's arguments to `Desc`'s parameters, converts and checks
// them and builds their views (one kind in `params` per parameter of `Desc`),
// then returns `body(passed...)`, a PyResult<PyObject*>. Lock held.
template <const FunctionDescription& Desc, class Body, class... Params>
PyResult<PyObject*> run_frame(const FastcallArgs& call, Body&& body, const Params&... params) {
  constexpr std::size_t P = sizeof...(Params);
  static_assert(Desc.params.size() == P, "one parameter kind per parameter of the signature");
  auto slots = extract_arguments_fastcall<P>(Desc, call);
  if (!slots) return fail(std::move(slots.error()));
  const auto param = std::tie(params...);

  // Conversion of every parameter, in order: a wrong type, rank or dtype is
  // reported for the first parameter that has one.
  detail::ConvertedArgs<typename Params::Converted...> converted;
  auto error = detail::each_in_order<P>([&](auto k) {
    return detail::store(std::get<k>(converted.values),
                         detail::convert(std::get<k>(param), (*slots)[k], Desc.params[k]));
  });
  if (error) return fail(std::move(*error));

  // C-contiguity of every array, in order, before any view exists: a second
  // array that is not contiguous is reported only when the first one is.
  error = detail::each_in_order<P>([&](auto k) {
    return detail::check_contiguous(std::get<k>(param), *std::get<k>(converted.values), Desc.params[k]);
  });
  if (error) return fail(std::move(*error));

  // The views, in order. They hold no Python reference and die before the
  // converted arguments they borrow from.
  std::tuple<std::optional<typename Params::Passed>...> passed;
  error = detail::each_in_order<P>([&](auto k) {
    return detail::store(std::get<k>(passed), detail::pass(std::get<k>(param), *std::get<k>(converted.values)));
  });
  if (error) return fail(std::move(*error));

  return std::apply([&](const auto&... value) { return body(detail::unwrap(*value)...); }, passed);
}

// ---- the computation ------------------------------------------------------------

// Runs `work` (returning sorn::Result<R>) with the lock released, or held
// when `release` is false (work of a few hundred nanoseconds, see
// kReleaseLockFromElements). A SornError is rendered to its display text
// before the lock is re-taken and raised as ValueError afterwards.
template <class Work>
auto compute_released(Work&& work, bool release = true) {
  using Outcome = std::invoke_result_t<Work&>;
  using Value = typename Outcome::value_type;
  auto outcome = allow_threads_if(release, [&]() -> std::expected<Value, std::string> {
    Outcome r = work();
    if (!r) return std::unexpected<std::string>(r.error().display());
    if constexpr (std::is_void_v<Value>) {
      return {};
    } else {
      return std::move(*r);
    }
  });
  using Result = PyResult<Value>;
  if (!outcome) return Result(fail(PyErr::value_error(std::move(outcome.error()))));
  if constexpr (std::is_void_v<Value>) {
    return Result();
  } else {
    return Result(std::move(*outcome));
  }
}

}  // namespace sorn_python::frame
