// Householder reflectors H = I - tau v v^T that map a column x onto a
// multiple beta of the first unit vector, and their application to blocks of
// row-major matrices from the left and to single rows from the right.
//
// The one idea: x is first scaled by an exact power of two so that its
// largest magnitude lies in [1, 2); the norm and tau are computed on that
// copy, which can neither overflow nor underflow, and only beta is scaled
// back. v stays in scaled form, since H depends only on its direction.
// Callers pass finite data; nothing here reports errors.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "sorn/infrastructure/storage/vec.hpp"

namespace sorn_ops::application::linalg::householder {

struct Reflector {
  sorn::VecStorage<double> v;  // the Householder vector, scaled: (s*x0 - s*beta, s*x1, ...)
  double tau = 0.0;            // 2 / (v^T v), from the stored v
  double beta = 0.0;           // (H x)[0], in the units of x; opposite in sign to x0 (x0 = 0 gives beta < 0)
};

// The reflector of x, or none when x has fewer than two entries, when every
// entry after the first is exactly zero (NaN counts as non-zero), or when its
// largest magnitude is zero. x is not modified.
std::optional<Reflector> reflector(std::span<const double> x);

// Rows r0 .. r0 + len(v) - 1, columns c0 .. c1 - 1 of the row-major matrix
// `data` (row stride `stride`) become H times themselves: two passes of
// row-contiguous AXPYs, through the scratch row w^T = tau v^T A. Nothing
// happens, not even to the scratch, when c0 >= c1. A row outside `data` is a
// fatal internal error.
void apply_left(const Reflector& h, std::span<double> data, std::size_t stride, std::size_t r0, std::size_t c0,
                std::size_t c1, std::vector<double>& scratch);

// The row s (of len(v) entries) becomes s H = s - (s . v) tau v^T.
void apply_right(const Reflector& h, std::span<double> row);

}  // namespace sorn_ops::application::linalg::householder
