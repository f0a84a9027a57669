// Float32 addition and multiplication with the left operand kept first.
//
// When both operands are NaN, x86 returns the NaN of the first source (the
// destination register); NumPy's float32 operators return a's NaN, so a
// must stay first. The compiler treats + and * as commutative and may swap
// their operands to save a register copy, which would return b's NaN; the
// assembly pins the order. Baseline SSE only, on single floats and on
// four-lane vectors.
#pragma once

#include "sorn_ops/domain/scalar/lanes.hpp"

namespace sorn_ops::domain::scalar {

using lanes::F32x4;

inline float add_a_first(float a, float b) noexcept {
  asm("addss %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline float mul_a_first(float a, float b) noexcept {
  asm("mulss %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline F32x4 add_a_first(F32x4 a, F32x4 b) noexcept {
  asm("addps %1, %0" : "+x"(a) : "x"(b));
  return a;
}
inline F32x4 mul_a_first(F32x4 a, F32x4 b) noexcept {
  asm("mulps %1, %0" : "+x"(a) : "x"(b));
  return a;
}

}  // namespace sorn_ops::domain::scalar
