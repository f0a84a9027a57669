// Portable tiled and small-path matrix products (see tiling/gemm.hpp).
//
// Both element types share one template; they differ in the tile width NR
// (6 for f64, 12 for f32), the remainder column group G (2 / 4), the small
// path width W (2 / 4) and the packing threshold of the tiled path
// (65,536 / 131,072 elements of B, i.e. 512 KiB either way).
#include "jostra/simd/tiling/gemm.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "jostra/simd/tiling/gemm_pieces.hpp"
#include "jostra/simd/vec/aligned.hpp"

namespace jostra::simd::tiling {
namespace {

// Computes C += A * B for row-major matrices, with A of m x k, B of k x n and C of m x n elements.
// The checked entry points validate the lengths, choose a path from the shape, and let that path
// decide whether B's columns are first copied into a dense buffer. Both paths cut C into small
// blocks that are loaded into local accumulators, updated over p in ascending order with fused
// steps, and stored once. Each element of C therefore gets the same chain of roundings whichever
// path or packing is taken. The second half supplies the same arithmetic as function tables for
// the threaded product, which works on strided or packed operands.
template <class T>
struct GemmConstants;
template <>
struct GemmConstants<double> {
  static constexpr std::size_t NR = 6, G = 2, W = 2, TILED_PACK_ELEMS = 65536;
};
template <>
struct GemmConstants<float> {
  static constexpr std::size_t NR = 12, G = 4, W = 4, TILED_PACK_ELEMS = 131072;
};

constexpr std::size_t TILE_ROWS = 3;
// In bytes, unlike TILED_PACK_ELEMS, so small_path_packs multiplies by the element size before
// comparing.
constexpr std::size_t SMALL_PACK_BYTES = 524288;

// One register tile: rows i0..i0+h-1, columns j0..j0+g-1 of C. B(p, t) is
// read as bsrc[p * bstride + t], from the packing buffer or from b itself.
template <class T>
void tile(const T* a, const T* bsrc, std::size_t bstride, T* c, std::size_t n, std::size_t k, std::size_t i0,
          std::size_t h, std::size_t j0, std::size_t g) {
  constexpr std::size_t NR = GemmConstants<T>::NR;
  // Holds at most 3 rows and NR columns, so callers must keep h and g within those bounds. Entries
  // outside h x g stay uninitialised and are never read. C must not overlap A or B, because a
  // finished tile is stored before later tiles read their inputs.
  T acc[TILE_ROWS][NR];
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t t = 0; t < g; ++t) acc[r][t] = c[(i0 + r) * n + j0 + t];
  // p is the outer loop so that one row of B serves all h rows of the tile. Its ascending order
  // fixes the rounding: reordering or splitting the sum would change result bits.
  for (std::size_t p = 0; p < k; ++p) {
    const T* brow = bsrc + p * bstride;
    for (std::size_t r = 0; r < h; ++r) {
      const T av = a[(i0 + r) * k + p];
      for (std::size_t t = 0; t < g; ++t) acc[r][t] = std::fma(av, brow[t], acc[r][t]);
    }
  }
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t t = 0; t < g; ++t) c[(i0 + r) * n + j0 + t] = acc[r][t];
}

// Copies columns j0..j0+width-1 of B, all k rows, into buf row after row.
template <class T>
void pack_panel(const T* b, std::size_t n, std::size_t k, std::size_t j0, std::size_t width, T* buf) {
  for (std::size_t p = 0; p < k; ++p) std::memcpy(buf + p * width, b + p * n + j0, width * sizeof(T));
}

// With packing, the column loop is outermost so that one copied panel serves every row tile before
// the buffer is reused. Without it, rows are outermost and B is read with stride n. When k is 0
// the tiles just store back the values they loaded.
template <class T>
void tiled_path(const T* a, const T* b, T* c, std::size_t m, std::size_t n, std::size_t k, bool pack) {
  constexpr std::size_t NR = GemmConstants<T>::NR, G = GemmConstants<T>::G;
  const std::size_t n_tiled = NR * (n / NR);
  if (pack && n_tiled > 0 && k > 0) {
    // One buffer for every panel; each panel is fully overwritten before use.
    AlignedVec<T> buf = AlignedVec<T>::with_capacity(NR * k);
    buf.set_len(buf.capacity());
    for (std::size_t j0 = 0; j0 < n_tiled; j0 += NR) {
      pack_panel(b, n, k, j0, NR, buf.data());
      for (std::size_t i0 = 0; i0 < m; i0 += TILE_ROWS)
        tile(a, buf.data(), NR, c, n, k, i0, std::min(TILE_ROWS, m - i0), j0, NR);
    }
  } else {
    for (std::size_t i0 = 0; i0 < m; i0 += TILE_ROWS)
      for (std::size_t j0 = 0; j0 < n_tiled; j0 += NR)
        tile(a, b + j0, n, c, n, k, i0, std::min(TILE_ROWS, m - i0), j0, NR);
  }
  // Remainder columns: fewer than NR, in groups of G, read from b directly.
  for (std::size_t j0 = n_tiled; j0 < n; j0 += G) {
    // For f32 and n = 31, n_tiled is 24 and the 7 columns left are done as groups of 4 and 3.
    const std::size_t g = std::min(G, n - j0);
    for (std::size_t i0 = 0; i0 < m; i0 += TILE_ROWS)
      tile(a, b + j0, n, c, n, k, i0, std::min(TILE_ROWS, m - i0), j0, g);
  }
}

// One row of C across `width` columns starting at j0; B(p, t) = bsrc[p*bstride + t].
template <class T>
void row_strip(const T* a, const T* bsrc, std::size_t bstride, T* c, std::size_t n, std::size_t k, std::size_t i,
               std::size_t j0, std::size_t width) {
  // width may not exceed W, the size of the accumulator array; small_path passes either W or the
  // shorter remainder.
  constexpr std::size_t W = GemmConstants<T>::W;
  T acc[W];
  for (std::size_t t = 0; t < width; ++t) acc[t] = c[i * n + j0 + t];
  for (std::size_t p = 0; p < k; ++p) {
    const T av = a[i * k + p];
    for (std::size_t t = 0; t < width; ++t) acc[t] = std::fma(av, bsrc[p * bstride + t], acc[t]);
  }
  for (std::size_t t = 0; t < width; ++t) c[i * n + j0 + t] = acc[t];
}

template <class T>
void small_path(const T* a, const T* b, T* c, std::size_t m, std::size_t n, std::size_t k, bool pack) {
  constexpr std::size_t W = GemmConstants<T>::W;
  // Columns covered by full strips: f32 with n = 11 gives 8, leaving 3 for the last loop, which
  // reads B directly even when the strips were packed.
  const std::size_t n_w = W * (n / W);
  if (pack && n_w > 0 && k > 0) {
    AlignedVec<T> buf = AlignedVec<T>::with_capacity(W * k);
    buf.set_len(buf.capacity());
    for (std::size_t j0 = 0; j0 < n_w; j0 += W) {
      pack_panel(b, n, k, j0, W, buf.data());
      for (std::size_t i = 0; i < m; ++i) row_strip(a, buf.data(), W, c, n, k, i, j0, W);
    }
  } else if (m > 0 && n_w > 0 && k > 0) {
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j0 = 0; j0 < n_w; j0 += W) row_strip(a, b + j0, n, c, n, k, i, j0, W);
  }
  // With no rows or no terms C stays as it is, and with n a multiple of W no columns are left
  // over.
  if (m == 0 || k == 0 || n_w == n) return;
  for (std::size_t i = 0; i < m; ++i) row_strip(a, b + n_w, n, c, n, k, i, n_w, n - n_w);
}

template <class T>
void run_path(const T* a, const T* b, T* c, std::size_t m, std::size_t n, std::size_t k, GemmPath path,
              GemmPacking packing) {
  // ByThreshold asks the chosen path's own size rule; otherwise only Packed turns copying on.
  if (path == GemmPath::Tiled) {
    const bool pack = packing == GemmPacking::ByThreshold ? tiled_path_packs<T>(n, k) : packing == GemmPacking::Packed;
    tiled_path(a, b, c, m, n, k, pack);
  } else {
    const bool pack =
        packing == GemmPacking::ByThreshold ? small_path_packs<T>(m, n, k) : packing == GemmPacking::Packed;
    small_path(a, b, c, m, n, k, pack);
  }
}

template <class T>
SimdError portable(const T* a, std::size_t a_len, const T* b, std::size_t b_len, T* c, std::size_t c_len,
                   std::size_t m, std::size_t n, std::size_t k) {
  // Must come before any element is touched: the paths index by m, n and k alone, and a failed
  // check returns with C unchanged.
  const SimdError check = check_tiled_gemm_dimensions(a_len, b_len, c_len, m, n, k);
  if (check != SimdError::Success) return check;
  run_path(a, b, c, m, n, k, choose_gemm_path(m, n, k), GemmPacking::ByThreshold);
  return SimdError::Success;
}

// ---------------------------------------------------------------- pieces
//
// The portable family's pieces of the threaded blocked product: the same
// 3 x NR register tile as the tiled path, over strided operands.

constexpr std::size_t PORTABLE_KC = 256, PORTABLE_MC = 96;

// Rows 0..h-1 and columns 0..g-1 of C (row stride ldc) += A (row stride lda)
// * B (row stride ldb) over kc values of p, one register tile. fresh: the
// chains start from +0.0 instead of C's values.
template <class T>
void strided_tile(const T* a, std::size_t lda, const T* b, std::size_t ldb, T* c, std::size_t ldc, std::size_t kc,
                  std::size_t h, std::size_t g, bool fresh = false) {
  constexpr std::size_t NR = GemmConstants<T>::NR;
  T acc[TILE_ROWS][NR];
  // With fresh set, C is not read at all, so its old contents do not matter, and kc = 0 then
  // stores zeros.
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t t = 0; t < g; ++t) acc[r][t] = fresh ? T(0) : c[r * ldc + t];
  for (std::size_t p = 0; p < kc; ++p) {
    for (std::size_t r = 0; r < h; ++r) {
      const T av = a[r * lda + p];
      for (std::size_t t = 0; t < g; ++t) acc[r][t] = std::fma(av, b[p * ldb + t], acc[r][t]);
    }
  }
  for (std::size_t r = 0; r < h; ++r)
    for (std::size_t t = 0; t < g; ++t) c[r * ldc + t] = acc[r][t];
}

// Lays B out with a fixed row stride of NR even for a narrower last panel; width must be at most
// NR. For f64 and width 4, row p starts at panel + 6p and its last two entries are zeros.
// piece_tiles computes only width columns, so the padding never reaches C.
template <class T>
void piece_pack_b(const T* b, std::size_t ldb, std::size_t kc, std::size_t width, T* panel) {
  constexpr std::size_t NR = GemmConstants<T>::NR;
  for (std::size_t p = 0; p < kc; ++p) {
    std::memcpy(panel + p * NR, b + p * ldb, width * sizeof(T));
    std::fill(panel + p * NR + width, panel + (p + 1) * NR, T(0));
  }
}

// Makes the rows of A contiguous with stride kc, which is the stride piece_tiles assumes.
template <class T>
void piece_pack_a(const T* a, std::size_t lda, std::size_t mc, std::size_t kc, T* dst) {
  for (std::size_t r = 0; r < mc; ++r) std::memcpy(dst + r * kc, a + r * lda, kc * sizeof(T));
}

// Packs the negated A so that the ordinary tile code subtracts the product. The form 0.0 - x
// matters: it turns a zero of either sign into +0.0, whereas -x would turn +0.0 into -0.0 and
// could change the sign of zero results.
void piece_pack_a_minus(const double* a, std::size_t lda, std::size_t mc, std::size_t kc, double* dst) {
  for (std::size_t r = 0; r < mc; ++r)
    for (std::size_t p = 0; p < kc; ++p) dst[r * kc + p] = 0.0 - a[r * lda + p];
}

// Row tile i0 starts at i0 * kc in the packed A. A product cut into several k blocks may set fresh
// only for the first one, since later blocks must add to what is already in C. The two unnamed
// parameters are ignored here.
template <class T>
void piece_tiles(const T* apack, std::size_t mc, std::size_t kc, const T* panel, std::size_t width, T* c,
                 std::size_t ldc, bool fresh, const T*, std::size_t) {
  constexpr std::size_t NR = GemmConstants<T>::NR;
  for (std::size_t i0 = 0; i0 < mc; i0 += TILE_ROWS)
    strided_tile(apack + i0 * kc, kc, panel, NR, c + i0 * ldc, ldc, kc, std::min(TILE_ROWS, mc - i0), width, fresh);
}

// Reads both operands in place, so no buffer is needed. Leftover columns form one narrower tile
// instead of groups of G: f32 with n = 31 gives widths 12, 12 and 7.
template <class T>
void piece_unpacked(const T* a, std::size_t lda, const T* b, std::size_t ldb, T* c, std::size_t ldc, std::size_t m,
                    std::size_t n, std::size_t k, bool fresh) {
  constexpr std::size_t NR = GemmConstants<T>::NR;
  for (std::size_t j0 = 0; j0 < n; j0 += NR)
    for (std::size_t i0 = 0; i0 < m; i0 += TILE_ROWS)
      strided_tile(a + i0 * lda, lda, b + j0, ldb, c + i0 * ldc + j0, ldc, k, std::min(TILE_ROWS, m - i0),
                   std::min(NR, n - j0), fresh);
}

// The initialisers are positional and the leading sizes share one type, so swapping two would
// still compile. constinit guarantees that the tables are ready before any dynamic initialisation
// runs.
constinit const GemmPiecesF32 PORTABLE_PIECES_F32{
    TILE_ROWS, GemmConstants<float>::NR, GemmConstants<float>::G, PORTABLE_KC, PORTABLE_MC,
    &piece_pack_b<float>, &piece_pack_a<float>, &piece_tiles<float>, &piece_unpacked<float>};
constinit const GemmPiecesF64 PORTABLE_PIECES_F64{
    TILE_ROWS, GemmConstants<double>::NR, GemmConstants<double>::G, PORTABLE_KC, PORTABLE_MC,
    &piece_pack_b<double>, &piece_pack_a<double>, &piece_pack_a_minus, &piece_tiles<double>,
    &piece_unpacked<double>};

}  // namespace

// All three bounds must hold: 16 x 16 x 32 is tiled, while k = 31 or m = 15 takes the small path.
GemmPath choose_gemm_path(std::size_t m, std::size_t n, std::size_t k) noexcept {
  return (m >= 16 && n >= 16 && k >= 32) ? GemmPath::Tiled : GemmPath::Small;
}

// Counts all of B, remainder columns included. For f64, n = 64 packs from k = 1024, where n * k
// reaches 65,536.
template <class T>
bool tiled_path_packs(std::size_t n, std::size_t k) noexcept {
  std::size_t elems = 0;
  // A product too large for size_t is certainly above the threshold.
  if (__builtin_mul_overflow(n, k, &elems)) return true;
  return elems >= GemmConstants<T>::TILED_PACK_ELEMS;
}

template <class T>
bool small_path_packs(std::size_t m, std::size_t n, std::size_t k) noexcept {
  constexpr std::size_t W = GemmConstants<T>::W;
  // A single row would use each copied strip only once, and with n below W there is no full strip
  // to copy.
  if (m < 2 || W * (n / W) == 0) return false;
  std::size_t elems = 0, bytes = 0;
  if (__builtin_mul_overflow(n, k, &elems) || __builtin_mul_overflow(elems, sizeof(T), &bytes)) return true;
  return bytes >= SMALL_PACK_BYTES;
}

// The template bodies are visible only in this source file, so other translation units link
// against these instantiations.
template bool tiled_path_packs<float>(std::size_t, std::size_t) noexcept;
template bool tiled_path_packs<double>(std::size_t, std::size_t) noexcept;
template bool small_path_packs<float>(std::size_t, std::size_t, std::size_t) noexcept;
template bool small_path_packs<double>(std::size_t, std::size_t, std::size_t) noexcept;

SimdError tiled_gemm_portable(const float* a, std::size_t a_len, const float* b, std::size_t b_len, float* c,
                              std::size_t c_len, std::size_t m, std::size_t n, std::size_t k) {
  return portable(a, a_len, b, b_len, c, c_len, m, n, k);
}
SimdError tiled_gemm_portable(const double* a, std::size_t a_len, const double* b, std::size_t b_len, double* c,
                              std::size_t c_len, std::size_t m, std::size_t n, std::size_t k) {
  return portable(a, a_len, b, b_len, c, c_len, m, n, k);
}

// Forces a given path and packing without any length check; the caller must guarantee m * k, k * n
// and m * n elements.
void gemm_portable_path(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k,
                        GemmPath path, GemmPacking packing) {
  run_path(a, b, c, m, n, k, path, packing);
}
void gemm_portable_path(const double* a, const double* b, double* c, std::size_t m, std::size_t n, std::size_t k,
                        GemmPath path, GemmPacking packing) {
  run_path(a, b, c, m, n, k, path, packing);
}

}  // namespace jostra::simd::tiling

namespace jostra::simd {

// The reference is to static storage, so callers may keep it or copy the table and replace single
// entries.
const GemmPiecesF32& portable_gemm_pieces_f32() noexcept { return tiling::PORTABLE_PIECES_F32; }
const GemmPiecesF64& portable_gemm_pieces_f64() noexcept { return tiling::PORTABLE_PIECES_F64; }

}  // namespace jostra::simd
