// Whole-matrix arithmetic for the matrix functions (see
// matrix_function/dense.hpp). Contiguous operands are walked as flat runs;
// strided ones through the logical-order iterator of the array core.
#include "sorn_ops/application/linalg/matrix_function/dense.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "sorn/application/iter/element.hpp"
#include "sorn_ops/application/linalg/common/product.hpp"
#include "sorn_ops/application/matrix/dispatch.hpp"

namespace sorn_ops::application::linalg::matrix_function::dense {

namespace {

using sorn::domain::error::expect_ok;

// Products of dense operands up to this extent go straight to the blocked
// factorizations' product (the tile kernel, on the executor where the cost
// model says so), which gives the router's bits: each element one chain
// from zero over p ascending. What it skips (the router's checks of views
// known to be sound here, its choice of route, its output's construction)
// costs several times an order-4 product. matexp, interleaved in one
// process, router against direct: order 4 3.6 against 2.7 us, 16 9.6
// against 7.8 us, 32 35 against 32 us, 64 even; larger products are the
// router's, whose shared packed panels pay there.
constexpr std::size_t DIRECT_MAX_EXTENT = 64;

// r[t] = op(a[t], b[t]) for t below the shorter operand, as a matrix of a's
// shape; `expectation` names the assertion that the count fits that shape.
template <class Op>
sorn::Array<double, 2> zip(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 2>& b, Op op,
                           const char* expectation) {
  sorn::VecStorage<double> r;
  auto fa = a.c_contiguous_slice();
  auto fb = b.c_contiguous_slice();
  if (fa && fb) {
    const std::size_t len = std::min(fa->size(), fb->size());
    r = sorn::VecStorage<double>::for_overwrite(len);
    const double* x = fa->data();
    const double* y = fb->data();
    double* out = r.data();
    for (std::size_t t = 0; t < len; ++t) out[t] = op(x[t], y[t]);
  } else {
    sorn::application::iter::ElementIter<double, 2> ia(a), ib(b);
    for (;;) {
      auto x = ia.next();
      if (!x) break;
      auto y = ib.next();
      if (!y) break;
      r.push_back(op(*x, *y));
    }
  }
  return expect_ok(sorn::Array<double, 2>::from_vec(a.shape(), std::move(r)), expectation);
}

}  // namespace

sorn::Array<double, 2> add(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 2>& b) {
  return zip(a, b, [](double x, double y) { return x + y; }, "sum storage matches shape");
}

sorn::Array<double, 2> sub(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 2>& b) {
  return zip(a, b, [](double x, double y) { return x - y; }, "difference storage matches shape");
}

sorn::Array<double, 2> scale(const sorn::ArrayView<double, 2>& a, double alpha) {
  sorn::VecStorage<double> r;
  if (auto fa = a.c_contiguous_slice()) {
    r = sorn::VecStorage<double>::for_overwrite(fa->size());
    const double* x = fa->data();
    double* out = r.data();
    for (std::size_t t = 0; t < fa->size(); ++t) out[t] = x[t] * alpha;
  } else {
    sorn::application::iter::ElementIter<double, 2> ia(a);
    while (auto x = ia.next()) r.push_back(*x * alpha);
  }
  return expect_ok(sorn::Array<double, 2>::from_vec(a.shape(), std::move(r)), "scaled storage matches shape");
}

sorn::Result<sorn::Array<double, 2>> mul(const sorn::ArrayView<double, 2>& a, const sorn::ArrayView<double, 2>& b) {
  const std::size_t m = a.shape()[0], k = a.shape()[1], n = b.shape()[1];
  auto fa = a.c_contiguous_slice();
  auto fb = b.c_contiguous_slice();
  if (fa && fb && k == b.shape()[0] && std::max({m, k, n}) <= DIRECT_MAX_EXTENT) {
    sorn::VecStorage<double> r = sorn::VecStorage<double>::zeroed(m * n);
    common::gemm_update(fa->data(), fb->data(), r.data(), n, m, n, k, "matrix function product");
    return expect_ok(sorn::Array<double, 2>::from_vec({m, n}, std::move(r)), "product storage matches shape");
  }
  auto c = expect_ok(sorn::Array<double, 2>::zeros({m, n}), "product storage matches shape");
  if (auto ok = matrix::route_matmul<double>(a, b, c.view_mut(), false); !ok)
    return sorn::domain::error::fail(std::move(ok).error());
  return c;
}

}  // namespace sorn_ops::application::linalg::matrix_function::dense
