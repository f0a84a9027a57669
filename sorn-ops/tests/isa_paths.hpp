// Running a test body once per kernel path: the portable loops and every
// SIMD family this processor has, forced through the selection cap; plus
// what the replays of the kernels' orders need (lane counts, the halving
// horizontal sum).
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "jostra/simd/dispatch.hpp"

namespace sorn_ops::test {

using jostra::simd::Isa;

inline const char* isa_name(Isa isa) {
  switch (isa) {
    case Isa::Portable: return "portable";
    case Isa::Avx2Fma: return "avx2_fma";
    case Isa::Avx512f: return "avx512f";
  }
  return "?";
}

// f(isa) with the selection capped at isa, for every path up to the
// processor's own; the cap is lifted afterwards.
template <class F>
void for_each_isa_path(F&& f) {
  const Isa best = jostra::simd::select_isa(jostra::simd::cpu_features());
  for (Isa isa : {Isa::Portable, Isa::Avx2Fma, Isa::Avx512f}) {
    if (static_cast<int>(isa) > static_cast<int>(best)) break;
    jostra::simd::set_isa_cap_for_testing(isa);
    SCOPED_TRACE(isa_name(isa));
    f(isa);
  }
  jostra::simd::set_isa_cap_for_testing(std::nullopt);
}

// Lanes of the accumulators on a path: one register of the family, or the
// portable loops' 128-bit groups.
template <class T>
std::size_t lanes_of(Isa isa) {
  const std::size_t bytes = isa == Isa::Avx512f ? 64 : isa == Isa::Avx2Fma ? 32 : 16;
  return bytes / sizeof(T);
}

// How a path folds its lanes into one value: the kernels add the upper half
// onto the lower half until one lane remains; the portable loops add left to
// right.
template <class T>
T fold_lanes(std::vector<T> s, Isa isa) {
  if (isa == Isa::Portable) {
    T sum = s[0];
    for (std::size_t l = 1; l < s.size(); ++l) sum = sum + s[l];
    return sum;
  }
  for (std::size_t w = s.size() / 2; w >= 1; w /= 2)
    for (std::size_t i = 0; i < w; ++i) s[i] = s[i] + s[i + w];
  return s[0];
}

}  // namespace sorn_ops::test
