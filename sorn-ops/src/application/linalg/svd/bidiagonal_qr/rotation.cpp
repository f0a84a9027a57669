// Givens rotations (see rotation.hpp).
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/rotation.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::svd::bidiagonal_qr {

RotationRange RotationRange::of_machine() {
  const auto& mc = common::machine();
  return RotationRange{std::sqrt(mc.safmin) * (1.0 + mc.eps), std::sqrt(mc.fmax / 2.0) * (1.0 - mc.eps)};
}

void rotation_rows_out_of_range(std::size_t a, std::size_t b, std::size_t rows) {
  sorn_base::fatal("index out of bounds: rotation of rows " + std::to_string(a) + " and " + std::to_string(b) +
                   " of a factor with " + std::to_string(rows) + " rows");
}

}  // namespace sorn_ops::application::linalg::svd::bidiagonal_qr
