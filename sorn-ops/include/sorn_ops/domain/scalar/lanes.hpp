// Portable lanes: the 128-bit vectors every x86-64 processor has (SSE2), as
// GCC vector types, for the baseline loops that run where no kernel table
// row does (and the short runs a table call would not pay for).
//
// An operation on a lane vector is, on each lane, the same IEEE operation as
// on one scalar: the build never contracts a multiply and an add, so a loop
// that takes its elements two or four at a time gives exactly the bits of
// the scalar loop. Where a loop splits one sum over lanes, the lane order is
// that loop's own and its comment states it. This is the one place outside
// the kernel units that names a vector type; the AVX families live in
// jostra's per-ISA units only.
#pragma once

#include <cstring>

namespace sorn_ops::domain::scalar::lanes {

using F64x2 = double __attribute__((vector_size(16)));
using I64x2 = long long __attribute__((vector_size(16)));
using F32x4 = float __attribute__((vector_size(16)));

// Unaligned loads and stores of one vector's worth of elements (memcpy
// compiles to one movupd / movups).
inline F64x2 load(const double* p) noexcept {
  F64x2 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline F32x4 load(const float* p) noexcept {
  F32x4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(double* p, F64x2 v) noexcept { std::memcpy(p, &v, sizeof v); }
inline void store(float* p, F32x4 v) noexcept { std::memcpy(p, &v, sizeof v); }

// Every lane equal to x.
inline F64x2 splat(double x) noexcept { return F64x2{x, x}; }
inline F32x4 splat(float x) noexcept { return F32x4{x, x, x, x}; }

// |x| of each lane by clearing its sign bit: exact, and a NaN stays a NaN.
inline F64x2 magnitude(F64x2 x) noexcept {
  const I64x2 magnitude_bits = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  return reinterpret_cast<F64x2>(reinterpret_cast<I64x2>(x) & magnitude_bits);
}

}  // namespace sorn_ops::domain::scalar::lanes
