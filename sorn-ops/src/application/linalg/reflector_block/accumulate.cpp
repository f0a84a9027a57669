// Block reflectors (see accumulate.hpp).
//
// Follows the compact WY representation of R. Schreiber and C. Van Loan, "A
// storage-efficient WY representation for products of Householder
// transformations", SIAM J. Sci. Stat. Comput. 10 (1989): T is built as
// LAPACK's DLARFT does for forward, column-wise vectors, and applied as
// DLARFB does, with the forward product as T and the reversed one as T^T.
// Where it departs:
// - V is stored whole, zeros included, each vector with its own leading
//   component (no implied unit diagonal), and every product of
//   DLARFB, the triangular ones included, is one general tiled GEMM: the
//   tiled kernel is the fast one, and the zeros a triangular product would
//   skip are only about kb / (2 rows) of the work.
// - Column c of T is (T[0..c, 0..c] z) * (-tau_c) with z = V[:, 0..c]^T v_c
//   taken from one product V^T V; DLARFT scales by -tau_c before its
//   triangular product, so last bits may differ.
// - The block is cut into strips of LEFT_STRIP columns (left) or RIGHT_STRIP
//   rows (right; fewer for a few long rows), each run as an executor task
//   that reads and writes its strip where it lies (the blocked product packs
//   its operands itself, so a dense copy of the strip would only add two
//   passes over it); every element is one ascending chain whatever the
//   strips, so the bits depend on neither the strip width nor the thread
//   count.
#include "sorn_ops/application/linalg/reflector_block/accumulate.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sorn_ops/application/linalg/common/product.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"
#include "tavrel/parallel/ops/unit_tasks.hpp"

namespace sorn_ops::application::linalg::reflector_block {

namespace {

using Kernels = domain::scalar::Scalar<double>;

// Columns per strip of a left application and rows per strip of a right
// one: a strip and its small products stay in the level-2 cache.
constexpr std::size_t LEFT_STRIP = 64;
constexpr std::size_t RIGHT_STRIP = 32;
// A right application to a few long rows (the thin U of a tall SVD: 100
// rows of 10000) makes only a few strips of RIGHT_STRIP rows, one per
// thread at most; there the strips shrink until every thread the product
// runs on has two, down to RIGHT_STRIP_MIN rows. svd on eight processors,
// interleaved against strips of 32 rows: 10000x100 0.91 to 0.96, 20000x50
// 0.91 to 0.94; orders 256 to 1024 of svd, qr and hessenberg even within
// the noise.
constexpr std::size_t RIGHT_STRIP_MIN = 8;

std::size_t right_strip(std::size_t count, std::size_t threads) {
  if (threads <= 1) return RIGHT_STRIP;
  const std::size_t want = 2 * threads;
  if (count >= RIGHT_STRIP * want) return RIGHT_STRIP;
  return std::clamp((count + want - 1) / want, RIGHT_STRIP_MIN, RIGHT_STRIP);
}

std::vector<double> transposed(const std::vector<double>& a, std::size_t rows, std::size_t cols) {
  std::vector<double> out(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) out[c * rows + r] = a[r * cols + c];
  }
  return out;
}

// T, kb x kb upper triangular, so that H_0 ... H_{kb-1} = I - V T V^T:
// column c is -tau_c T[0..c, 0..c] (V[:, 0..c]^T V[:, c]). The inner
// products V[:, i]^T V[:, c] are the entries of V^T V, formed by one tiled
// product: each is the chain over the rows ascending that a row-by-row
// gathering would run, and the zeros of V it adds to it (fma(x, 0, z) with
// z never -0.0) change no bit. Gathered by one short AXPY per row and
// column instead, they cost rows x kb kernel calls, the larger part of
// forming Q at order 256.
std::vector<double> build_t(const std::vector<double>& v, const std::vector<double>& vt, std::size_t rows,
                            std::size_t kb, std::span<const double> taus) {
  std::vector<double> t(kb * kb, 0.0);
  std::vector<double> z(kb * kb, 0.0);
  Kernels::tiled_gemm(std::span<const double>(vt.data(), kb * rows), std::span<const double>(v.data(), rows * kb),
                      std::span<double>(z.data(), kb * kb), kb, kb, rows);
  // Column c of V^T V, rows 0 .. c-1, as one contiguous run for the dots.
  std::vector<double> zc(kb);
  for (std::size_t c = 0; c < kb; ++c) t[c * kb + c] = taus[c];
  for (std::size_t c = 1; c < kb; ++c) {
    for (std::size_t i = 0; i < c; ++i) zc[i] = z[i * kb + c];
    const double scale = 0.0 - taus[c];
    for (std::size_t i = 0; i < c; ++i) {
      const std::span<const double> t_row(t.data() + i * kb + i, c - i);
      t[i * kb + c] = Kernels::dot_slice(t_row, std::span<const double>(zc.data() + i, c - i)) * scale;
    }
  }
  return t;
}

std::span<const double> cspan(const std::vector<double>& v) { return {v.data(), v.size()}; }

// A strip's two small products, kept by each thread across strips and
// calls, so that a strip allocates nothing.
struct StripBuffers {
  std::vector<double> first;
  std::vector<double> second;
};

StripBuffers& strip_buffers() {
  thread_local StripBuffers buffers;
  return buffers;
}

// Buffers above this many entries (1 MiB) are not kept once their strip is
// done: a wide block would otherwise pin them on every thread.
constexpr std::size_t KEEP_LIMIT = std::size_t{1} << 17;

void release_large(StripBuffers& b) {
  for (std::vector<double>* v : {&b.first, &b.second}) {
    if (v->capacity() > KEEP_LIMIT) std::vector<double>().swap(*v);
  }
}

// `v` holding `size` entries: grown when needed, never shrunk; zero-filled
// when asked (the products accumulate into it).
std::span<double> sized(std::vector<double>& v, std::size_t size, bool zero) {
  if (v.size() < size) v.resize(size);
  const std::span<double> out(v.data(), size);
  if (zero) std::fill(out.begin(), out.end(), 0.0);
  return out;
}

}  // namespace

BlockReflector make_block(std::vector<double> v, std::size_t rows, std::size_t kb, std::span<const double> taus) {
  BlockReflector b;
  b.rows = rows;
  b.kb = kb;
  b.vt = transposed(v, rows, kb);
  b.t = build_t(v, b.vt, rows, kb, taus);
  b.tt = transposed(b.t, kb, kb);
  b.v = std::move(v);
  return b;
}

void apply_left(const BlockReflector& b, Order order, double* c, std::size_t ldc, std::size_t width) {
  if (width == 0 || b.kb == 0 || b.rows == 0) return;
  const std::size_t rows = b.rows;
  const std::size_t kb = b.kb;
  const std::vector<double>& s = order == Order::Forward ? b.t : b.tt;
  const std::size_t strips = (width + LEFT_STRIP - 1) / LEFT_STRIP;
  run_strips(strips, strips >= 2 ? strip_threads(rows, kb, width) : 1, [&](std::size_t strip) {
    const std::size_t j0 = strip * LEFT_STRIP;
    const std::size_t w = std::min(LEFT_STRIP, width - j0);
    StripBuffers& buf = strip_buffers();
    double* const strip_c = c + j0;
    // W = V^T C, Y = -S W, C += V Y: C becomes (I - V S V^T) C, its strip
    // read and written where it lies.
    const std::span<double> wk = sized(buf.first, kb * w, true);
    common::gemm_update_serial(b.vt.data(), rows, strip_c, ldc, wk.data(), w, kb, w, rows);
    const std::span<double> y = sized(buf.second, kb * w, true);
    Kernels::tiled_gemm(cspan(s), wk, y, kb, w, kb);
    for (double& value : y) value = -value;
    common::gemm_update_serial(b.v.data(), kb, y.data(), w, strip_c, ldc, rows, w, kb);
    release_large(buf);
  });
}

void apply_right(const BlockReflector& b, Order order, double* x, std::size_t ldx, std::size_t count) {
  if (count == 0 || b.kb == 0 || b.rows == 0) return;
  const std::size_t rows = b.rows;
  const std::size_t kb = b.kb;
  const std::vector<double>& s = order == Order::Forward ? b.t : b.tt;
  // A single strip of RIGHT_STRIP_MIN rows or fewer runs on the caller.
  const std::size_t threads = count > RIGHT_STRIP_MIN ? strip_threads(count, kb, rows) : 1;
  const std::size_t height = right_strip(count, threads);
  const std::size_t strips = (count + height - 1) / height;
  run_strips(strips, threads, [&](std::size_t strip) {
    const std::size_t i0 = strip * height;
    const std::size_t h = std::min(height, count - i0);
    StripBuffers& buf = strip_buffers();
    double* const strip_x = x + i0 * ldx;
    // P = X V, Z = -P S, X += Z V^T: X becomes X (I - V S V^T), its strip
    // read and written where it lies.
    const std::span<double> p = sized(buf.first, h * kb, true);
    common::gemm_update_serial(strip_x, ldx, b.v.data(), kb, p.data(), kb, h, kb, rows);
    const std::span<double> z = sized(buf.second, h * kb, true);
    Kernels::tiled_gemm(p, cspan(s), z, h, kb, kb);
    for (double& value : z) value = -value;
    common::gemm_update_serial(z.data(), kb, b.vt.data(), rows, strip_x, ldx, h, rows, kb);
    release_large(buf);
  });
}

BlockReflector qr_panel_block(std::span<const double> packed, std::size_t m, std::size_t n, std::size_t k0,
                              std::size_t kb, std::span<const double> heads, std::span<const double> taus) {
  // V: zero above the diagonal, heads on it, the packed vector tails below.
  const std::size_t rows = m - k0;
  std::vector<double> v(rows * kb, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    const double* src = packed.data() + (k0 + r) * n + k0;
    double* dst = v.data() + r * kb;
    const std::size_t below = std::min(r, kb);  // columns c < r hold tails
    std::copy(src, src + below, dst);
    if (r < kb) dst[r] = heads[k0 + r];
  }
  return make_block(std::move(v), rows, kb, taus.subspan(k0, kb));
}

void apply_panel(std::span<double> packed, std::size_t m, std::size_t n, std::size_t k0, std::size_t kb,
                 std::span<const double> heads, std::span<const double> taus) {
  const std::size_t first = k0 + kb;
  if (first >= n || kb == 0) return;
  const BlockReflector b = qr_panel_block(packed, m, n, k0, kb, heads, taus);
  apply_left(b, Order::Reversed, packed.data() + k0 * n + first, n, n - first);
}

}  // namespace sorn_ops::application::linalg::reflector_block
