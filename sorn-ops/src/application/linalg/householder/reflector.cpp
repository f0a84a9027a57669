// Householder reflectors (see reflector.hpp).
#include "sorn_ops/application/linalg/householder/reflector.hpp"

#include <cmath>
#include <string>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::householder {

namespace {
using Kernels = domain::scalar::Scalar<double>;
using common::exponent_of;
using common::scale_pow2;
}  // namespace

std::optional<Reflector> reflector(std::span<const double> x) {
  const std::size_t m = x.size();
  if (m == 0) return std::nullopt;
  bool tail_is_zero = true;
  for (std::size_t i = 1; i < m; ++i) tail_is_zero = tail_is_zero && x[i] == 0.0;
  if (tail_is_zero) return std::nullopt;

  sorn::VecStorage<double> w = sorn::VecStorage<double>::copy_of(x);
  // The comparison is false for NaN, so NaN entries never become the maximum.
  double a = 0.0;
  for (double value : w.span()) {
    if (std::fabs(value) > a) a = std::fabs(value);
  }
  if (a == 0.0) return std::nullopt;

  // Scaled so the largest magnitude lies in [1, 2): the squares below stay
  // far from both ends of the exponent range.
  const int k = exponent_of(a);
  scale_pow2(w.span(), -k);

  double sigma = 0.0;
  for (double value : w.span()) sigma += value * value;
  // beta opposes x0 so that v0 = x0 - beta adds magnitudes: no cancellation.
  const double beta_scaled = w[0] >= 0.0 ? -std::sqrt(sigma) : std::sqrt(sigma);
  w[0] = w[0] - beta_scaled;
  double t = 0.0;
  for (double value : w.span()) t += value * value;

  Reflector h;
  h.tau = 2.0 / t;
  h.beta = scale_pow2(beta_scaled, k);
  h.v = std::move(w);
  return h;
}

void apply_left(const Reflector& h, std::span<double> data, std::size_t stride, std::size_t r0, std::size_t c0,
                std::size_t c1, std::vector<double>& scratch) {
  if (c0 >= c1) return;
  const std::size_t width = c1 - c0;
  const std::size_t m = h.v.size();
  auto row = [&](std::size_t i) {
    const std::size_t start = (r0 + i) * stride + c0;
    if (start > data.size() || width > data.size() - start) {
      sorn_base::fatal("apply_left: row " + std::to_string(r0 + i) + " of the block lies outside the matrix");
    }
    return data.subspan(start, width);
  };
  scratch.assign(width, 0.0);
  const std::span<double> w(scratch);
  // w^T = v^T A, one row at a time so every pass is contiguous.
  for (std::size_t i = 0; i < m; ++i) Kernels::axpy_slice(row(i), w, h.v[i]);
  for (double& value : w) value *= h.tau;
  // A -= v w^T.
  for (std::size_t i = 0; i < m; ++i) Kernels::axpy_slice(w, row(i), 0.0 - h.v[i]);
}

void apply_right(const Reflector& h, std::span<double> row) {
  const double d = Kernels::dot_slice(row, h.v.span());
  Kernels::axpy_slice(h.v.span(), row, 0.0 - d * h.tau);
}

}  // namespace sorn_ops::application::linalg::householder
