// The AVX-512F vector kernels (16 f32 / 8 f64 lanes): the bodies of
// kernels/bodies.hpp on the lanes of kernels/lanes_avx512f.hpp. Compiled
// with AVX-512F flags and reached only through the AVX-512F kernel table.
#include "kernels/lanes_avx512f.hpp"

#include "dispatch/vector_kernels.hpp"
#include "kernels/bodies.hpp"

#define JOSTRA_FAMILY(name) name##_avx512f
#include "kernels/definitions.inc"
