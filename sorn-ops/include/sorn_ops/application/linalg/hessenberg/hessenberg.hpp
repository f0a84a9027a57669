// Reduction of a real square matrix to upper Hessenberg form by Householder
// reflections: A = Q H Qᵀ with Q orthogonal and H zero below its first
// subdiagonal.
//
// Step k gathers column k below the subdiagonal, builds the reflector that
// annihilates all of it but its first entry, and applies it from the left to
// the trailing rows and from the right to every row (and to Q, when Q is
// accumulated). Large orders take the steps in panels whose reflectors act
// on the rest of the matrix as one block (hessenberg/panel.cpp): the same
// reflectors, with sums taken in another order. The reduction itself cannot
// fail; only the input checks can, and `hessenberg` when H itself is beyond
// the double range. The subdiagonal's signs are not normalised.
#pragma once

#include <cstddef>
#include <vector>

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/application/linalg/householder/deferred.hpp"
#include "sorn_ops/application/linalg/householder/reflector.hpp"

namespace sorn_ops::application::linalg::hessenberg {

struct HessenbergDecomposition {
  sorn::Array<double, 2> q;
  sorn::Array<double, 2> h;
};

// Errors: ShapeMismatch (non-square, before anything is copied); StorageError
// "Hessenberg input contains a non-finite value"; Overflow "Hessenberg form
// entry exceeds the scalar range" when H of finite input is out of range.
sorn::Result<HessenbergDecomposition> hessenberg(const sorn::ArrayView<double, 2>& a);

// The square, finite working copy of `a` that every Hessenberg-based routine
// starts from, with the errors above.
sorn::Result<common::Matrix> checked_copy(const sorn::ArrayView<double, 2>& a);

// Reduces the square row-major `h` in place and, when `q` is given, makes
// it the Q of A = Q H Qᵀ (whatever it held before). Entries below the first
// subdiagonal end exactly zero. Panels as `blocking_for` the order says.
void reduce(common::Matrix& h, common::Matrix* q);

// How the reduction is cut: panels of `block` columns while more than
// `crossover` columns remain, then one reflector at a time. block = 0 is
// the reflector-at-a-time reduction throughout.
struct Blocking {
  std::size_t block;
  std::size_t crossover;
};
Blocking blocking_for(std::size_t n);
void reduce_with(common::Matrix& h, common::Matrix* q, Blocking blocking);

// ---- the steps both forms share (hessenberg/reduce.cpp) -------------------------

// Steps k = first .. n-3 one reflector at a time on the order-n `h`, each
// reflector logged into `log` when given (its right product with Q).
void reduce_steps(common::Matrix& h, std::size_t first, householder::DeferredRightProducts* log);

// Every row s of `m` becomes s H on columns c0 .. c0+len(v)-1: the dot
// products first, then one row-update call for all rows.
void apply_right_rows(const householder::Reflector& r, common::Matrix& m, std::size_t c0,
                      std::vector<double>& alphas);

}  // namespace sorn_ops::application::linalg::hessenberg
