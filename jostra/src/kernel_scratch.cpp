// Per-thread kernel scratch (see kernel_scratch.hpp). One aligned byte
// buffer per thread, held as a vector of doubles so that a float request
// and a double request share it.
#include "jostra/simd/kernel_scratch.hpp"

#include "jostra/simd/vec/aligned.hpp"

namespace jostra::simd::kernel_scratch {
namespace {

thread_local AlignedVec<double> SCRATCH;
thread_local AlignedVec<double> SHARED;

double* grow_to(AlignedVec<double>& buffer, std::size_t doubles) {
  if (buffer.capacity() < doubles) {
    buffer = AlignedVec<double>();  // release the old block before taking the larger one
    buffer = AlignedVec<double>::with_capacity(doubles);
    buffer.set_len(doubles);
  }
  return buffer.data();
}

}  // namespace

float* f32(std::size_t elements) { return reinterpret_cast<float*>(grow_to(SCRATCH, elements / 2 + 1)); }
double* f64(std::size_t elements) { return grow_to(SCRATCH, elements); }
float* shared_f32(std::size_t elements) { return reinterpret_cast<float*>(grow_to(SHARED, elements / 2 + 1)); }
double* shared_f64(std::size_t elements) { return grow_to(SHARED, elements); }

}  // namespace jostra::simd::kernel_scratch
