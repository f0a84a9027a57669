// LayoutDyn: a strided layout whose rank is known only at run time.
//
// Same three fields as Layout<N> (shape, signed element strides, offset), in
// owned lists; rank 0 (two empty lists) is representable. It exists to carry a
// buffer of any rank up to the point where the caller picks a fixed rank with
// `to_fixed<N>()`; all arithmetic goes through the same checked kernels.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sorn/domain/error/error.hpp"
#include "sorn/domain/layout/contiguity.hpp"
#include "sorn/domain/layout/kernels.hpp"
#include "sorn/domain/layout/layout.hpp"
#include "sorn/domain/layout/shape.hpp"

namespace sorn::domain::dynamic {

struct LayoutDyn {
  std::vector<std::uint64_t> shape;
  std::vector<std::int64_t> strides;
  std::uint64_t offset = 0;

  bool operator==(const LayoutDyn&) const = default;

  std::size_t rank() const noexcept { return shape.size(); }

  // Row-major strides, offset 0: shape (2, 0, 3) gives strides (0, 3, 1).
  static error::Result<LayoutDyn> c_contiguous(std::span<const std::uint64_t> shape);

  error::Result<std::pair<std::uint64_t, std::uint64_t>> min_max_offsets() const {
    return layout::kernels::min_max_offsets(shape, strides, offset);
  }
  error::Result<std::uint64_t> physical_offset(std::span<const std::uint64_t> index) const {
    return layout::kernels::physical_offset(shape, strides, offset, index);
  }
  error::Result<void> validate_storage(std::uint64_t storage_len) const {
    return layout::kernels::validate_storage(shape, strides, offset, storage_len);
  }
  error::Result<std::uint64_t> element_count() const { return layout::shape::shape_product(shape); }
  bool is_c_contiguous() const noexcept { return layout::contiguity::is_c_contiguous(shape, strides); }

  // The fixed-rank layout of rank N; `StorageError` "rank-checked strides
  // failed fixed-length conversion" when the lists do not have N entries.
  template <std::size_t N>
  error::Result<layout::Layout<N>> to_fixed() const {
    if (strides.size() != N || shape.size() != N)
      return error::fail(error::SornError::storage("rank-checked strides failed fixed-length conversion"));
    layout::Layout<N> out;
    for (std::size_t k = 0; k < N; ++k) {
      out.shape[k] = shape[k];
      out.strides[k] = strides[k];
    }
    out.offset = offset;
    return out;
  }
};

}  // namespace sorn::domain::dynamic

namespace sorn {
using domain::dynamic::LayoutDyn;
}  // namespace sorn
