// Per-thread scratch memory for the kernels' packed panels.
//
// The tiled GEMM kernels copy blocks of A and B into contiguous, 64-byte
// aligned panels. Allocating those per call would cost more than a small
// product itself, so each thread keeps one buffer that grows to the largest
// request it has seen and is reused by every later kernel call on that
// thread (a kernel never calls another kernel, so one buffer per thread is
// enough). These are plain out-of-line functions compiled for baseline
// x86-64, so that the kernel translation units reach the aligned vector
// behind them without instantiating any of its code with their ISA flags.
#pragma once

#include <cstddef>

namespace jostra::simd::kernel_scratch {

// At least `elements` elements, 64-byte aligned, owned by the calling
// thread and valid until its next call of either function.
float* f32(std::size_t elements);
double* f64(std::size_t elements);

// A second per-thread buffer with the same rules, for memory a thread shares
// with tasks it waits for (the threaded product's packed B): it is never
// the one a kernel call on the same thread asks for.
float* shared_f32(std::size_t elements);
double* shared_f64(std::size_t elements);

}  // namespace jostra::simd::kernel_scratch
