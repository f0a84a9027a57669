// The float32 front and the batched driver (see matrix/api.hpp).
#include "sorn_ops/application/matrix/api.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "jostra/simd/kernel_table.hpp"
#include "sorn/application/array/types.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/matrix/dispatch.hpp"
#include "sorn_ops/application/matrix/parallel_plan.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::matrix {
namespace {

using sorn::domain::error::fail;

// Copies the row-major temporary into C row by row.
void copy_rows_into(const sorn::Array<float, 2>& t, const sorn::ArrayViewMut<float, 2>& c, std::span<float> window) {
  const std::size_t m = static_cast<std::size_t>(c.shape()[0]), n = static_cast<std::size_t>(c.shape()[1]);
  const std::int64_t rs = c.strides()[0], cs = c.strides()[1];
  for (std::size_t i = 0; i < m; ++i) {
    const float* src = t.data() + i * n;
    if (cs == 1) {
      std::memcpy(window.data() + element_offset(c.offset(), rs, 1, i, 0), src, n * sizeof(float));
    } else {
      for (std::size_t j = 0; j < n; ++j) window[static_cast<std::size_t>(element_offset(c.offset(), rs, cs, i, j))] = src[j];
    }
  }
}

sorn::Result<void> through_temporary(const sorn::ArrayView<float, 2>& a, const sorn::ArrayView<float, 2>& b,
                                     const sorn::ArrayViewMut<float, 2>& c) {
  auto t = sorn::domain::error::expect_ok(sorn::Array<float, 2>::zeros(c.shape()), "C-contiguous layout must construct");
  if (auto ok = route_matmul<float>(a, b, t.view_mut(), true); !ok) return ok;
  const std::span<float> window = c.whole_window();
  if (auto ok = c.validate(); !ok) return ok;
  copy_rows_into(t, c, window);
  return {};
}

// ---------------------------------------------------------------- batches

constexpr const char* SUBVIEW_INVARIANT = "invariant: batch submatrix layout derives from a validated parent";

std::uint64_t shifted(std::uint64_t offset, std::int64_t batch_stride, std::uint64_t b) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(offset) + static_cast<std::int64_t>(b) * batch_stride);
}

template <class View>
sorn::Layout<2> batch_layout(const View& v, std::int64_t batch_stride, std::uint64_t b) {
  sorn::Layout<2> l;
  l.shape = {v.shape()[1], v.shape()[2]};
  l.strides = {v.strides()[1], v.strides()[2]};
  l.offset = shifted(v.offset(), batch_stride, b);
  sorn::domain::error::expect_ok(l.element_count(), SUBVIEW_INVARIANT);
  return l;
}

struct BatchOperands {
  sorn::ArrayView<float, 3> a, b;
  sorn::ArrayViewMut<float, 3> c;
  std::int64_t a_batch, b_batch, c_batch;

  sorn::ArrayView<float, 2> a_at(std::uint64_t i) const {
    return {a.data(), batch_layout(a, a_batch, i), a.storage_len()};
  }
  sorn::ArrayView<float, 2> b_at(std::uint64_t i) const {
    return {b.data(), batch_layout(b, b_batch, i), b.storage_len()};
  }
  sorn::ArrayViewMut<float, 2> c_at(std::uint64_t i) const {
    return {c.data(), batch_layout(c, c_batch, i), c.storage_len(), false};
  }
  // Batch i's first elements, for the routes on raw pointers.
  const float* a_data(std::uint64_t i) const { return a.data() + shifted(a.offset(), a_batch, i); }
  const float* b_data(std::uint64_t i) const { return b.data() + shifted(b.offset(), b_batch, i); }
  float* c_data(std::uint64_t i) const { return c.data() + shifted(c.offset(), c_batch, i); }
  // C[i] over the storage window of that batch only.
  sorn::ArrayViewMut<float, 2> c_window_at(std::uint64_t i) const {
    sorn::Layout<2> l = batch_layout(c, c_batch, i);
    const auto [lo, hi] = sorn::domain::error::expect_ok(
        l.min_max_offsets(), "layout physical offsets must be non-negative and fit in usize");
    l.offset -= lo;
    return {c.data() + lo, l, hi - lo + 1, false};
  }
};

std::uint64_t magnitude(std::int64_t s) { return s < 0 ? 0 - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s); }

// ---------------------------------------------------------------- dense stacks
//
// A stack of many small products spends more time building, validating and
// routing each batch's views than multiplying. When every matrix of the
// three stacks is dense row-major and each batch, taken alone, would go the
// general route's dense kernel, that decision is the same for every batch,
// since it depends on the matrices' shape and strides only; it is made once,
// from batch 0, and each batch then runs on raw pointers with the serial
// dense route's bits, which every thread count of the dense route shares:
// zero-then-tiled_gemm, or, for a B that fits the level-1 cache (where
// tiled_gemm reads the operands in place anyway), the family's unpacked
// tiles with their chains started from +0, the value a cleared C gives them,
// so that C is only written. One core, best of 9 stacks, per product:
// 4^3 26 -> 18 ns, 8^3 46 -> 33, 16^3 138 -> 123, 32^3 716 -> 578. The
// stacks were validated as a whole, so every batch's run lies inside its
// storage.

// The kernel batch 0 takes alone; every batch takes the same one.
MatmulKernel first_batch_kernel(const BatchOperands& ops) {
  return choose_matmul_kernel<float>(ops.a_at(0), ops.b_at(0), ops.c_window_at(0));
}

bool runs_dense_route(const BatchOperands& ops, MatmulKernel kernel, std::uint64_t m, std::uint64_t k,
                      std::uint64_t n) {
  if (m < 2 || k == 0 || n == 0) return false;
  const auto dense = [](const auto& v, std::uint64_t cols) {
    return v.strides()[1] == static_cast<std::int64_t>(cols) && v.strides()[2] == 1;
  };
  if (!dense(ops.a, k) || !dense(ops.b, n) || !dense(ops.c, n)) return false;
  // Shapes with an extent of 1 can make a dense matrix also column-major,
  // which sends it to the dot or outer kernel: keep the per-batch route then.
  return kernel == MatmulKernel::General;
}

void dense_batch(const BatchOperands& ops, std::uint64_t i, std::size_t m, std::size_t k, std::size_t n,
                 const jostra::simd::GemmPiecesF32& pieces) {
  const float* a = ops.a_data(i);
  const float* b = ops.b_data(i);
  float* c = ops.c_data(i);
  if (k * n <= jostra::simd::GEMM_INPLACE_B_BYTES / sizeof(float)) {
    pieces.unpacked(a, k, b, n, c, n, m, n, k, true);
    return;
  }
  std::fill_n(c, m * n, 0.0f);
  const auto done = domain::scalar::Scalar<float>::tiled_gemm({a, m * k}, {b, k * n}, {c, m * n}, m, n, k);
  if (done != jostra::simd::SimdError::Success) sorn_base::fatal("invariant: a dense batch has consistent lengths");
}

// The same for stacks whose every product takes the dot kernel (A's rows and
// B's columns contiguous: an outer product k = 1, or products with a
// single row or column, m or n = 1): decided from batch 0, then each batch
// is the dot kernel's rectangle on raw pointers, with the bits of the
// per-batch route at any thread count. A stack of 1000 dots of length 64
// spent 39 ns a batch routing against NumPy's 18.
void dot_batch(const BatchOperands& ops, std::uint64_t i, std::size_t m, std::size_t k, std::size_t n) {
  dot_products_into<float>(ops.a_data(i), ops.b_data(i), ops.c_data(i), m, k, n);
}

// And for stacks whose every product takes the outer kernel (A's columns
// and B's rows contiguous: a single row of A, m = 1, among them): a stack of
// 4096 products 1x64 @ 64x16 spent 890 ns a product on the per-batch route.
void outer_batch(const BatchOperands& ops, std::uint64_t i, std::size_t m, std::size_t k, std::size_t n) {
  outer_products_into<float>(ops.a_data(i), ops.b_data(i), ops.c_data(i), m, k, n);
}

// The plan of a stack of disjoint outputs; serial without looking at the
// executor when the whole stack is too small to gain from threads.
BatchPlan batch_plan(std::uint64_t batches, std::size_t m, std::size_t k, std::size_t n, bool dot) {
  const double one = dot ? dot_batch_product_ns(m, k, n) : batch_product_ns(m, k, n, sizeof(float));
  if (batches < 2 || static_cast<double>(batches) * one <= FORK_JOIN_NS) return {BatchPlan::Mode::Serial, 1};
  if (const auto forced = forced_matmul_threads()) return {BatchPlan::Mode::ParallelBatches, *forced};
  const ParallelContext context = current_parallel_context();
  note_candidate_product();
  const BatchPlan plan = plan_batches(batches, m, k, n, sizeof(float), context, one);
  if (plan.mode == BatchPlan::Mode::Serial) return plan;
  return plan_batches(batches, m, k, n, sizeof(float), with_executor_limit(context), one);
}

}  // namespace

sorn::Result<void> matmul_with_tile_policy(const sorn::ArrayView<float, 2>& a, const sorn::ArrayView<float, 2>& b,
                                           const sorn::ArrayViewMut<float, 2>& c) {
  if (c.layout().is_c_contiguous()) return route_matmul<float>(a, b, c, false);
  if (c.layout().is_f_contiguous()) {
    constexpr std::array<std::size_t, 2> swap{1, 0};
    auto at = a.transpose(swap);
    if (!at) return fail(std::move(at).error());
    auto bt = b.transpose(swap);
    if (!bt) return fail(std::move(bt).error());
    auto ct_layout = c.layout().transpose(swap);
    if (!ct_layout) return fail(std::move(ct_layout).error());
    const sorn::ArrayViewMut<float, 2> ct(c.data(), *ct_layout, c.storage_len(), c.shared_window());
    return route_matmul<float>(*bt, *at, ct, false);
  }
  return through_temporary(a, b, c);
}

sorn::Result<void> batched_matmul(const sorn::ArrayView<float, 3>& a, const sorn::ArrayView<float, 3>& b,
                                  const sorn::ArrayViewMut<float, 3>& c) {
  const auto& as = a.shape();
  const auto& bs = b.shape();
  const auto& cs = c.shape();
  const std::uint64_t bc = cs[0];
  if ((as[0] != bc && as[0] != 1) || (bs[0] != bc && bs[0] != 1) || as[2] != bs[1] || as[1] != cs[1] ||
      bs[2] != cs[2]) {
    return fail(sorn::SornError::shape_mismatch(as, bs));
  }
  if (auto ok = a.validate(); !ok) return ok;
  if (auto ok = b.validate(); !ok) return ok;
  if (auto ok = c.validate(); !ok) return ok;
  const BatchOperands ops{a, b, c, as[0] == 1 ? 0 : a.strides()[0], bs[0] == 1 ? 0 : b.strides()[0], c.strides()[0]};

  const std::uint64_t m = cs[1], n = cs[2];
  // An empty output has nothing to write whatever the batch count: a stack
  // of 2^40 empty products would otherwise be walked batch by batch, hours
  // with the interpreter lock released and no way to interrupt it.
  if (m == 0 || n == 0) return {};
  const bool disjoint = bc >= 2 &&
                        magnitude(ops.c_batch) >= (m - 1) * magnitude(c.strides()[1]) +
                                                      (n - 1) * magnitude(c.strides()[2]) + 1;
  if (!disjoint) {
    for (std::uint64_t i = 0; i < bc; ++i) {
      if (auto ok = matmul_with_tile_policy(ops.a_at(i), ops.b_at(i), ops.c_at(i)); !ok) return ok;
    }
    return {};
  }
  const std::size_t mm = static_cast<std::size_t>(m), kk = static_cast<std::size_t>(as[2]),
                    nn = static_cast<std::size_t>(n);
  const MatmulKernel kernel = first_batch_kernel(ops);
  const bool dot = kernel == MatmulKernel::Dot;
  const BatchPlan plan = batch_plan(bc, mm, kk, nn, dot);
  const std::size_t threads = plan.mode == BatchPlan::Mode::ParallelBatches ? plan.threads : 1;
  if (runs_dense_route(ops, kernel, m, as[2], n) && plan.mode != BatchPlan::Mode::ParallelProducts) {
    const jostra::simd::GemmPiecesF32& pieces = jostra::simd::active_gemm_pieces_f32();
    run_batch_ranges(bc, threads, [&](std::uint64_t i) { dense_batch(ops, i, mm, kk, nn, pieces); });
    return {};
  }
  if (dot && plan.mode != BatchPlan::Mode::ParallelProducts) {
    run_batch_ranges(bc, threads, [&](std::uint64_t i) { dot_batch(ops, i, mm, kk, nn); });
    return {};
  }
  if (kernel == MatmulKernel::Outer && plan.mode != BatchPlan::Mode::ParallelProducts) {
    run_batch_ranges(bc, threads, [&](std::uint64_t i) { outer_batch(ops, i, mm, kk, nn); });
    return {};
  }
  return run_batches_until_first_error(
      bc, threads, [&](std::uint64_t i) { return matmul_with_tile_policy(ops.a_at(i), ops.b_at(i), ops.c_window_at(i)); });
}

}  // namespace sorn_ops::application::matrix
