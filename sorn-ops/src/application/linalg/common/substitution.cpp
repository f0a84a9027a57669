// The slab-wise inverse from triangular factors (see common/substitution.hpp).
//
// Follows the solve of A X = P with the identity's columns as right-hand
// sides through the factors, as LAPACK's DGETRS / DPOTRS would take them,
// blocked like the level-3 triangular solve DTRSM: a panel of rows takes its
// own steps, and one matrix product carries them to the rows beyond it.
// Where it departs:
// - It is not DGETRI / DPOTRI's route of inverting the triangular factors
//   and multiplying: the columns of X are independent solves, so they run in
//   slabs of SLAB columns on the executor.
// - Every entry is one fused multiply-add chain per pass (the forward steps
//   ascending, the backward steps descending), so neither the panel size,
//   the slab width nor the thread count changes a bit.
// - A slab's forward pass starts at the panel of its first unit entry: the
//   rows above it stay zero.
//
// The products' coefficients are made once per panel and shared by every
// slab: below a forward panel, -f over the rows beyond it and the panel's
// columns; above a backward panel, -b over the rows before it with the
// panel's steps in reversed order (term p is step k1-1-p, so that the
// product's ascending p is the backward pass's descending k).
#include "sorn_ops/application/linalg/common/substitution.hpp"

#include <algorithm>
#include <vector>

#include "sorn_ops/application/linalg/common/product.hpp"
#include "sorn_ops/application/matrix/dispatch.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::linalg::common {

namespace {

using Kernels = domain::scalar::Scalar<double>;

// Right-hand sides per slab: wide enough for the register tiles, narrow
// enough that a 1024-order inverse makes two slabs per thread.
constexpr std::size_t SLAB = 64;

struct Slabs {
  const TriangularPair& t;
  std::size_t panel;
  std::vector<std::vector<double>> below, above;
  double* out;

  void panel_coefficients(std::size_t p);
  void solve(std::size_t c0, std::size_t c1) const;
};

void Slabs::panel_coefficients(std::size_t p) {
  const std::size_t n = t.n, k0 = p * panel, k1 = std::min(n, k0 + panel), kb = k1 - k0;
  std::vector<double>& fw = below[p];
  fw.resize((n - k1) * kb);
  for (std::size_t i = k1; i < n; ++i)
    for (std::size_t q = 0; q < kb; ++q) fw[(i - k1) * kb + q] = 0.0 - t.forward.at(i, k0 + q);
  std::vector<double>& bw = above[p];
  bw.resize(k0 * kb);
  for (std::size_t i = 0; i < k0; ++i)
    for (std::size_t q = 0; q < kb; ++q) bw[i * kb + q] = 0.0 - t.backward.at(i, k1 - 1 - q);
}

void Slabs::solve(std::size_t c0, std::size_t c1) const {
  const std::size_t n = t.n, w = c1 - c0;
  std::vector<double> x(n * w, 0.0), alphas;
  // Rows above the first unit vector of the slab stay zero through the
  // forward pass, so it starts at that row's panel.
  std::size_t first = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (t.perm[i] >= c0 && t.perm[i] < c1) {
      x[i * w + (t.perm[i] - c0)] = 1.0;
      first = std::min(first, i);
    }
  }
  for (std::size_t p = first / panel; p * panel < n; ++p) {
    const std::size_t k0 = p * panel, k1 = std::min(n, k0 + panel), kb = k1 - k0;
    for (std::size_t k = k0; k < k1; ++k) {
      double* row = x.data() + k * w;
      if (!t.unit_forward) {
        const double d = t.forward.at(k, k);
        for (std::size_t c = 0; c < w; ++c) row[c] = row[c] / d;
      }
      const std::size_t rows = k1 - k - 1;
      if (rows == 0) continue;
      alphas.resize(rows);
      for (std::size_t i = 0; i < rows; ++i) alphas[i] = 0.0 - t.forward.at(k + 1 + i, k);
      Kernels::axpy_rows(alphas, std::span<const double>(row, w), std::span<double>(row + w, rows * w), w, rows, w);
    }
    if (k1 < n) gemm_update(below[p].data(), x.data() + k0 * w, x.data() + k1 * w, w, n - k1, w, kb, "inverse");
  }
  for (std::size_t p = (n - 1) / panel + 1; p-- > 0;) {
    const std::size_t k0 = p * panel, k1 = std::min(n, k0 + panel), kb = k1 - k0;
    for (std::size_t k = k1; k-- > k0;) {
      double* row = x.data() + k * w;
      const double d = t.backward.at(k, k);
      for (std::size_t c = 0; c < w; ++c) row[c] = row[c] / d;
      const std::size_t rows = k - k0;
      if (rows == 0) continue;
      alphas.resize(rows);
      for (std::size_t i = 0; i < rows; ++i) alphas[i] = 0.0 - t.backward.at(k0 + i, k);
      Kernels::axpy_rows(alphas, std::span<const double>(row, w), std::span<double>(x.data() + k0 * w, rows * w), w,
                         rows, w);
    }
    if (k0 == 0) continue;
    alphas.resize(kb * w);
    for (std::size_t q = 0; q < kb; ++q) std::copy_n(x.data() + (k1 - 1 - q) * w, w, alphas.data() + q * w);
    gemm_update(above[p].data(), alphas.data(), x.data(), w, k0, w, kb, "inverse");
  }
  for (std::size_t i = 0; i < n; ++i) std::copy_n(x.data() + i * w, w, out + i * n + c0);
}

}  // namespace

void inverse_by_slabs(const TriangularPair& t, std::size_t panel, double* out) {
  const std::size_t n = t.n;
  if (n == 0) return;
  const std::size_t panels = (n - 1) / panel + 1, slabs = (n - 1) / SLAB + 1;
  Slabs s{t, panel, std::vector<std::vector<double>>(panels), std::vector<std::vector<double>>(panels), out};
  // The executor where the matrix product's cost model would thread an n^3
  // product, inline otherwise (and always inline when it has no workers).
  const bool threaded = matrix::product_thread_count(matrix::ProductRoute::Gemm, n, n, n, sizeof(double)) > 1;
  const auto policy = threaded ? tavrel::parallel::LoopPolicy::Parallel : tavrel::parallel::LoopPolicy::Adaptive;
  tavrel::parallel::for_each_index_with(panels, [&](std::uint64_t p) { s.panel_coefficients(p); }, policy);
  tavrel::parallel::for_each_index_with(
      slabs, [&](std::uint64_t b) { s.solve(b * SLAB, std::min(n, b * SLAB + SLAB)); }, policy);
}

}  // namespace sorn_ops::application::linalg::common
