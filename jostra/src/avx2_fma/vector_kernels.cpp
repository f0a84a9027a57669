// The AVX2+FMA vector kernels (8 f32 / 4 f64 lanes): the bodies of
// kernels/bodies.hpp on the lanes of kernels/lanes_avx2_fma.hpp. Compiled
// with AVX2 and FMA flags and reached only through the AVX2+FMA kernel table.
#include "kernels/lanes_avx2_fma.hpp"

#include "dispatch/vector_kernels.hpp"
#include "kernels/bodies.hpp"

#define JOSTRA_FAMILY(name) name##_avx2_fma
#include "kernels/definitions.inc"
