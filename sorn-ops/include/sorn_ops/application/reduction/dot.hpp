// Inner product of two 1-D views: the operation behind Python's `dot`.
//
// Two unit-stride vectors go through `Scalar::dot_slice` (SIMD kernels or
// its fixed portable accumulation scheme); any other pair is summed in one
// running value in index order, each product rounded before it is added.
// The two paths may round differently for the same data.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "sorn/application/view/immutable.hpp"
#include "sorn/domain/error/error.hpp"
#include "sorn_ops/domain/scalar/impls.hpp"

namespace sorn_ops::application::reduction {

namespace dot_detail {
// The view's elements as one storage run: a single element inside the
// storage, or unit stride with [offset, offset + len) inside it.
template <class T>
std::optional<std::span<const T>> as_slice(const sorn::ArrayView<T, 1>& v) {
  const std::uint64_t len = v.shape()[0];
  if (len == 1 && v.offset() < v.storage_len()) return std::span<const T>(v.data() + v.offset(), 1);
  std::uint64_t end = 0;
  if (v.strides()[0] == 1 && !__builtin_add_overflow(v.offset(), len, &end) && end <= v.storage_len()) {
    return std::span<const T>(v.data() + v.offset(), static_cast<std::size_t>(len));
  }
  return std::nullopt;
}
}  // namespace dot_detail

// Errors: ShapeMismatch {lhs [len a], rhs [len b]} when the lengths differ;
// then the storage validation of a, then of b; then a position error of the
// strided path (unreachable for validated views).
template <domain::scalar::ScalarElement T>
sorn::Result<T> dot_1d(const sorn::ArrayView<T, 1>& a, const sorn::ArrayView<T, 1>& b) {
  const std::uint64_t n = a.shape()[0];
  if (n != b.shape()[0]) {
    const std::array<std::uint64_t, 1> lhs{n}, rhs{b.shape()[0]};
    return sorn::domain::error::fail(sorn::SornError::shape_mismatch(lhs, rhs));
  }
  if (auto ok = a.validate(); !ok) return sorn::domain::error::fail(std::move(ok).error());
  if (auto ok = b.validate(); !ok) return sorn::domain::error::fail(std::move(ok).error());

  const std::optional<std::span<const T>> sa = dot_detail::as_slice(a), sb = dot_detail::as_slice(b);
  if (sa && sb) return domain::scalar::Scalar<T>::dot_slice(*sa, *sb);

  T acc = T(0);
  for (std::uint64_t i = 0; i < n; ++i) {
    const sorn::Result<T> x = a.get({i});
    if (!x) return sorn::domain::error::fail(x.error());
    const sorn::Result<T> y = b.get({i});
    if (!y) return sorn::domain::error::fail(y.error());
    // A multiply and an add, never fused.
    const T product = *x * *y;
    acc = acc + product;
  }
  return acc;
}

}  // namespace sorn_ops::application::reduction
