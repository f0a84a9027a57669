// Kronecker product: checked output sizes, then the non-zero blocks written
// output row by output row, so the output is filled front to back.
#include "sorn_ops/application/linalg/products/kron.hpp"

#include <optional>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/domain/scalar/lanes.hpp"

namespace sorn_ops::application::linalg::products::kronecker {

namespace {

namespace lanes = sorn_ops::domain::scalar::lanes;
using sorn::domain::error::fail;
using sorn::domain::error::SornError;

// Reads a[i][j] of a view already validated against its storage.
double element(const sorn::ArrayView<double, 2>& a, std::uint64_t i, std::uint64_t j) {
  const std::int64_t at = static_cast<std::int64_t>(a.offset()) + static_cast<std::int64_t>(i) * a.strides()[0] +
                          static_cast<std::int64_t>(j) * a.strides()[1];
  return a.data()[at];
}

}  // namespace

Result<std::array<std::uint64_t, 2>> output_shape(const sorn::ArrayView<double, 2>& a,
                                                  const sorn::ArrayView<double, 2>& b) {
  if (auto ok = a.validate(); !ok) return fail(std::move(ok).error());
  if (auto ok = b.validate(); !ok) return fail(std::move(ok).error());
  std::uint64_t rows = 0, cols = 0, count = 0;
  if (__builtin_mul_overflow(a.shape()[0], b.shape()[0], &rows))
    return fail(SornError::overflow("kronecker output row count"));
  if (__builtin_mul_overflow(a.shape()[1], b.shape()[1], &cols))
    return fail(SornError::overflow("kronecker output column count"));
  if (__builtin_mul_overflow(rows, cols, &count)) return fail(SornError::overflow("kronecker output element count"));
  return std::array<std::uint64_t, 2>{rows, cols};
}

void fill(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 2>& b, std::span<double> out) {
  const std::size_t p = a.shape()[0], q = a.shape()[1];
  const std::size_t r = b.shape()[0], s = b.shape()[1];
  const std::size_t cols = q * s;
  if (out.size() != p * r * cols) sorn_base::fatal("invariant: the Kronecker output holds p*r x q*s values");
  if (out.empty()) return;
  // b row-major: read in place when it already is, else one logical-order copy.
  std::optional<common::Matrix> copy;
  const double* bv = nullptr;
  if (auto block = b.c_contiguous_slice()) {
    bv = block->data();
  } else {
    copy.emplace(common::dense_copy(b));
    bv = copy->data();
  }
  const std::optional<std::span<const double>> a_flat = a.c_contiguous_slice();
  if (s == 1 && a_flat) {
    // Blocks of one element: an output row is a's row times one value of
    // b, two blocks to a packed step, where a zero of a selects the +0.0
    // its skipped block keeps instead of a branch. Interleaved in one
    // process against block by block with a branch a block (a zero in
    // seven entries of a), medians: 1000x1000 (x) 1x1 3.2 -> 2.0 ms,
    // 1x1000 (x) 1000x1 2.7 -> 1.3 ms, 64x64 (x) 8x1 100 -> 46 us (NumPy
    // 1.4 ms, 2.6 ms, 133 us); now as fast as a block row of a long b.
    using lanes::F64x2;
    const F64x2 zero = lanes::splat(0.0);
    for (std::size_t i = 0; i < p; ++i) {
      const double* a_row = a_flat->data() + i * q;
      for (std::size_t k = 0; k < r; ++k) {
        double* out_row = out.data() + (i * r + k) * cols;
        const double y = bv[k];
        const F64x2 yy = lanes::splat(y);
        std::size_t j = 0;
        for (; j + 2 <= q; j += 2) {
          const F64x2 x = lanes::load(a_row + j);
          lanes::store(out_row + j, x == zero ? zero : yy * x);
        }
        if (j < q && a_row[j] != 0.0) out_row[j] = y * a_row[j];
      }
    }
    return;
  }
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t k = 0; k < r; ++k) {
      double* out_row = out.data() + (i * r + k) * cols;
      const double* b_row = bv + k * s;
      for (std::size_t j = 0; j < q; ++j) {
        const double x = a_flat ? (*a_flat)[i * q + j] : element(a, i, j);
        // Either zero skips the block; a NaN compares unequal and is written.
        if (x == 0.0) continue;
        double* dst = out_row + j * s;
        for (std::size_t l = 0; l < s; ++l) dst[l] = b_row[l] * x;
      }
    }
  }
}

Result<sorn::Array<double, 2>> kron(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 2>& b) {
  auto shape = output_shape(a, b);
  if (!shape) return fail(std::move(shape).error());
  common::Matrix out = common::Matrix::zeros((*shape)[0], (*shape)[1]);
  fill(a, b, out.span());
  return std::move(out).into_array("Kronecker product shape [a_rows·b_rows, a_cols·b_cols] matches storage");
}

}  // namespace sorn_ops::application::linalg::products::kronecker
