// The array core in one include: errors, layouts, storage, arrays, views,
// logical-order iteration and contiguous copies.
//
// The common types are also reachable at `sorn::` level: SornError, Result,
// Layout, LayoutDyn, VecStorage, SliceStorage, Array, ArrayD, ArrayView,
// ArrayViewMut, ElementIter and to_contiguous.
#pragma once

#include "sorn/domain/error/error.hpp"
#include "sorn/domain/layout/contiguity.hpp"
#include "sorn/domain/layout/injectivity.hpp"
#include "sorn/domain/layout/kernels.hpp"
#include "sorn/domain/layout/layout.hpp"
#include "sorn/domain/layout/shape.hpp"
#include "sorn/domain/dynamic/layout.hpp"
#include "sorn/infrastructure/storage/slice.hpp"
#include "sorn/infrastructure/storage/vec.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/application/view/mutable_core.hpp"
#include "sorn/application/array/types.hpp"
#include "sorn/application/iter/element.hpp"
#include "sorn/application/iter/contiguous.hpp"
#include "sorn/application/dynamic/array.hpp"
