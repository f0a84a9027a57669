// Element types that cross the NumPy boundary and their NumPy type numbers.
//
// Arguments are float32 or float64; results may also be uint64 (permutations)
// or complex128 (eigenvalues). The type number is the one NumPy's own dtype
// reports on this platform: np.uint64 is NPY_ULONG (8) on Linux x86-64, not
// NPY_ULONGLONG.
#pragma once

#include <complex>
#include <cstdint>

namespace sorn_python::numpy_bridge {

template <class T>
struct NumpyElement;

template <>
struct NumpyElement<float> {
  static constexpr int type_num = 11;  // NPY_FLOAT
};
template <>
struct NumpyElement<double> {
  static constexpr int type_num = 12;  // NPY_DOUBLE
};
template <>
struct NumpyElement<std::uint64_t> {
  static constexpr int type_num = 8;  // NPY_ULONG, np.uint64 on LP64 Linux
};
template <>
struct NumpyElement<std::complex<double>> {
  static constexpr int type_num = 15;  // NPY_CDOUBLE
};

template <class T>
concept NumpyElementType = requires { NumpyElement<T>::type_num; };

}  // namespace sorn_python::numpy_bridge
