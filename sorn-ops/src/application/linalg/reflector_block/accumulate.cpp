// Block reflector of a QR panel (see accumulate.hpp).
#include "sorn_ops/application/linalg/reflector_block/accumulate.hpp"

#include <algorithm>
#include <vector>

#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::linalg::reflector_block {

namespace {

using Kernels = domain::scalar::Scalar<double>;

// V, (m - k0) x kb row-major: zero above the diagonal, heads on it, the
// packed vector tails below it.
std::vector<double> build_v(std::span<const double> packed, std::size_t m, std::size_t n, std::size_t k0,
                            std::size_t kb, std::span<const double> heads) {
  const std::size_t rows = m - k0;
  std::vector<double> v(rows * kb, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* src = packed.data() + (k0 + r) * n + k0;
    double* dst = v.data() + r * kb;
    const std::size_t below = std::min(r, kb);  // columns c < r hold tails
    std::copy(src, src + below, dst);
    if (r < kb) dst[r] = heads[k0 + r];
  }
  return v;
}

// T, kb x kb upper triangular, so that H_k0 ... H_{k0+kb-1} = I - V T V^T:
// column c is -tau_c T[0..c, 0..c] (V[:, 0..c]^T V[:, c]).
std::vector<double> build_t(const std::vector<double>& v, std::size_t rows, std::size_t kb, std::size_t k0,
                            std::span<const double> taus) {
  std::vector<double> t(kb * kb, 0.0);
  std::vector<double> z(kb);
  for (std::size_t c = 0; c < kb; ++c) t[c * kb + c] = taus[k0 + c];
  for (std::size_t c = 1; c < kb; ++c) {
    std::fill(z.begin(), z.begin() + static_cast<std::ptrdiff_t>(c), 0.0);
    const std::span<double> zc(z.data(), c);
    for (std::size_t r = 0; r < rows; ++r) {
      const double vrc = v[r * kb + c];
      if (vrc == 0.0) continue;
      Kernels::axpy_slice(std::span<const double>(v.data() + r * kb, c), zc, vrc);
    }
    const double scale = 0.0 - taus[k0 + c];
    for (std::size_t i = 0; i < c; ++i) {
      const std::span<const double> t_row(t.data() + i * kb + i, c - i);
      t[i * kb + c] = Kernels::dot_slice(t_row, zc.subspan(i)) * scale;
    }
  }
  return t;
}

std::vector<double> transposed(const std::vector<double>& a, std::size_t rows, std::size_t cols) {
  std::vector<double> out(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) out[c * rows + r] = a[r * cols + c];
  }
  return out;
}

}  // namespace

void apply_panel(std::span<double> packed, std::size_t m, std::size_t n, std::size_t k0, std::size_t kb,
                 std::span<const double> heads, std::span<const double> taus) {
  const std::size_t first = k0 + kb;
  if (first >= n || kb == 0) return;
  const std::size_t rows = m - k0;
  const std::size_t nc = n - first;
  const std::vector<double> v = build_v(packed, m, n, k0, kb, heads);
  const std::vector<double> t = build_t(v, rows, kb, k0, taus);

  std::vector<double> c(rows * nc);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* src = packed.data() + (k0 + r) * n + first;
    std::copy(src, src + nc, c.data() + r * nc);
  }
  // W = V^T C, Y = -T^T W, C += V Y: C becomes (I - V T^T V^T) C.
  std::vector<double> w(kb * nc, 0.0);
  Kernels::tiled_gemm(transposed(v, rows, kb), c, w, kb, nc, rows);
  std::vector<double> y(kb * nc, 0.0);
  Kernels::tiled_gemm(transposed(t, kb, kb), w, y, kb, nc, kb);
  for (double& value : y) value = -value;
  Kernels::tiled_gemm(v, y, c, rows, nc, kb);

  for (std::size_t r = 0; r < rows; ++r) {
    std::copy(c.data() + r * nc, c.data() + (r + 1) * nc, packed.data() + (k0 + r) * n + first);
  }
}

}  // namespace sorn_ops::application::linalg::reflector_block
