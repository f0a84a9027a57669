// The standardisation of one 2×2 diagonal block of a quasi-triangular matrix:
// a plane rotation that makes the block either upper triangular (real
// eigenvalues) or of the form (a b; c a) with b·c < 0 (a complex pair
// a ± i·√|b|·√|c|).
//
// The formulas are the classical ones of the real Schur form: the rotation
// is found from scaled quantities so that nothing overflows, and a block
// whose eigenvalues are real but nearly equal goes through the complex path
// and is split afterwards.
#pragma once

namespace sorn_ops::application::linalg::schur::standard_block {

struct StandardBlock {
  double a, b, c, d;  // the new block: a at (i, i), b at (i, i+1), c at (i+1, i), d at (i+1, i+1)
  double cs, sn;      // the rotation (x, y) -> (cs·x + sn·y, cs·y - sn·x)
};

StandardBlock standardize_block(double a, double b, double c, double d);

}  // namespace sorn_ops::application::linalg::schur::standard_block
