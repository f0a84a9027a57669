// Typed tests over the two element types every kernel and operation serves.
//
// A behaviour checked for float and for double is one test body run twice,
// named "<Suite>/F32.<Name>" and "<Suite>/F64.<Name>":
//
//     SORN_FLOAT_TYPED_SUITE(AxpyTypedTest);
//     TYPED_TEST(AxpyTypedTest, MatchesTheFusedReference) { axpy_matches_reference<TypeParam>(); }
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace sorn_test_kit {

using FloatTypes = ::testing::Types<float, double>;

struct FloatTypeNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, float> ? "F32" : "F64";
  }
};

}  // namespace sorn_test_kit

// Declares the fixture template of a float/double typed suite and registers
// the two types with their names.
#define SORN_FLOAT_TYPED_SUITE(suite)          \
  template <class T>                           \
  class suite : public ::testing::Test {};     \
  TYPED_TEST_SUITE(suite, ::sorn_test_kit::FloatTypes, ::sorn_test_kit::FloatTypeNames)

namespace sorn_test_kit {

// The argument of the typed body that belongs to T: `f32` for float, `f64`
// for double (kernel-table rows, tolerances).
template <class T, class A, class B>
constexpr auto by_type(A f32, B f64) {
  if constexpr (std::is_same_v<T, float>) {
    return f32;
  } else {
    return f64;
  }
}

}  // namespace sorn_test_kit
