// Trace: the diagonal walked at offset + i*(stride0 + stride1).
#include "sorn_ops/application/linalg/products/trace.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "sorn_ops/application/linalg/common/common.hpp"

namespace sorn_ops::application::linalg::products {

sorn::domain::error::Result<double> trace(const sorn::ArrayView<double, 2>& a) {
  using sorn::domain::error::fail;
  if (auto square = common::require_square(a); !square) return fail(std::move(square).error());
  const std::uint64_t m = a.shape()[0];
  if (m == 0) return 0.0;
  if (auto ok = a.validate(); !ok) return fail(std::move(ok).error());
  // The validated layout keeps every diagonal offset inside the storage.
  const std::int64_t step = a.strides()[0] + a.strides()[1];
  const double* p = a.data() + a.offset();
  double sum = 0.0;
  for (std::uint64_t i = 0; i < m; ++i) sum = sum + p[static_cast<std::int64_t>(i) * step];
  if (!std::isinf(sum)) return sum;
  // A running sum of finite entries near the top of the range can overflow
  // although the trace itself is in range (1e308 + 1e308 - 1e308). Summed
  // again scaled by 2^-k, with 2^k at least twice the order, no partial sum
  // can exceed the range; the scaled sum is then scaled back, and is infinite
  // only when the trace is. An infinite entry keeps the plain result.
  for (std::uint64_t i = 0; i < m; ++i)
    if (!std::isfinite(p[static_cast<std::int64_t>(i) * step])) return sum;
  const int k = 2 + static_cast<int>(std::bit_width(m));
  double scaled = 0.0;
  for (std::uint64_t i = 0; i < m; ++i) scaled = scaled + std::scalbn(p[static_cast<std::int64_t>(i) * step], -k);
  return std::scalbn(scaled, k);
}

}  // namespace sorn_ops::application::linalg::products
