// The real Schur form A = Q T Qᵀ (Q orthogonal, T quasi-upper-triangular in
// standard form) and the eigenvalues of a general real matrix read off it.
//
// Both balance the input by a power of two (the Francis instance of the
// scaling gate), reduce it to Hessenberg form and run the Francis iteration;
// the Schur form accumulates Q and updates the full width of T, the
// eigenvalue routine keeps neither Q nor anything outside the active window.
// Every 2×2 block that remains is standardised: equal diagonal entries and
// off-diagonal entries of opposite sign for a complex pair, upper triangular
// otherwise. Results are scaled back by the balancing power of two.
// Follows LAPACK's DGEES/DGEEV road: Hessenberg reduction (DGEHRD), the
// Francis double-shift iteration of DLAHQR, and DLANV2's standardisation of
// the 2×2 blocks. Where it departs: the balancing is one power of two for
// the whole matrix, without DGEBAL's permutations and diagonal scaling; the
// double-shift iteration runs at every order, without the multishift sweeps
// and aggressive early deflation DHSEQR switches to (DLAQR0) from order 75.
#pragma once

#include <complex>

#include "sorn/application/array/types.hpp"
#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn/infrastructure/storage/vec.hpp"

namespace sorn_ops::application::linalg::schur {

struct SchurDecomposition {
  sorn::Array<double, 2> q;
  sorn::Array<double, 2> t;
};

// Errors: ShapeMismatch; the gate's Overflow texts; StorageError "Hessenberg
// input contains a non-finite value"; ConvergenceError of the iteration;
// Overflow "Schur form entry exceeds the scalar range".
sorn::Result<SchurDecomposition> schur_decompose(const sorn::ArrayView<double, 2>& a);

// The n eigenvalues in the order of T's diagonal; of a complex pair the one
// with positive imaginary part first; real ones with imaginary part +0.0.
// Errors as above, with Overflow "eigenvalue exceeds the scalar range" for a
// value that leaves the range when scaled back.
sorn::Result<sorn::VecStorage<std::complex<double>>> real_eigenvalues(const sorn::ArrayView<double, 2>& a);

}  // namespace sorn_ops::application::linalg::schur
