// The dispatch surface: which SIMD kernel family runs, and how callers reach
// its kernels.
//
// Callers (the `Scalar` contract of the operations layer, the whole-array
// sum, the tiled matrix product, the norms, the bidiagonal reduction) apply
// one rule on every call: AVX-512F kernels when the processor has AVX-512F,
// else AVX2+FMA kernels when it has both AVX2 and FMA, else their own
// portable loop; a kernel's error code sends them to a plain redo loop. The
// rule picks a table of entry points (kernel_table.hpp); each caller reads
// the row of its operation.
#pragma once

#ifdef JOSTRA_KERNEL_UNIT
#error "baseline-only header in a kernel unit: include jostra/simd/kernel_types.hpp"
#endif

#include <cstddef>

#include "jostra/simd/cpu_features.hpp"
#include "jostra/simd/error.hpp"
#include "jostra/simd/kernel_table.hpp"

