// Reduction strategies for the whole-array reduction.
//
// A strategy says what an empty view reduces to, how two partial results
// combine, and how a contiguous run of storage is reduced in one call (where
// the SIMD kernels come in). The system has one strategy, `SumAxis`, over
// f32: the whole-array sum, accumulated in f32 throughout.
#pragma once

#include <span>

namespace sorn_ops::application::reduction::whole_array {
// Defined in whole_array.cpp; declared here so that SumAxis can name it.
float reduce_nonempty_slice(std::span<const float> x);
}  // namespace sorn_ops::application::reduction::whole_array

namespace sorn_ops::application::reduction::strategies {

struct SumAxis {
  using Element = float;
  // +0.0: the sum of nothing.
  static constexpr float identity() noexcept { return 0.0f; }
  static float combine(float acc, float x) noexcept { return acc + x; }
  static float reduce_run(std::span<const float> run) { return whole_array::reduce_nonempty_slice(run); }
};

}  // namespace sorn_ops::application::reduction::strategies
