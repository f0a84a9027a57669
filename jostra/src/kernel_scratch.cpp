// Per-thread kernel scratch (see kernel_scratch.hpp). One aligned byte
// buffer per thread, held as a vector of doubles so that a float request
// and a double request share it.
#include "jostra/simd/kernel_scratch.hpp"

#include "jostra/simd/vec/aligned.hpp"

namespace jostra::simd::kernel_scratch {
namespace {

thread_local AlignedVec<double> SCRATCH;

double* grow_to(std::size_t doubles) {
  if (SCRATCH.capacity() < doubles) {
    SCRATCH = AlignedVec<double>();  // release the old block before taking the larger one
    SCRATCH = AlignedVec<double>::with_capacity(doubles);
    SCRATCH.set_len(doubles);
  }
  return SCRATCH.data();
}

}  // namespace

float* f32(std::size_t elements) { return reinterpret_cast<float*>(grow_to(elements / 2 + 1)); }
double* f64(std::size_t elements) { return grow_to(elements); }

}  // namespace jostra::simd::kernel_scratch
