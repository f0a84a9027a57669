// Operand validation and output zeroing (see matrix/types.hpp).
#include "sorn_ops/application/matrix/types.hpp"

#include <algorithm>
#include <array>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/index/mutable_output.hpp"

namespace sorn_ops::application::matrix {

// Checks that an m by k and a k by n view can be multiplied into an m by n output, then flattens
// their extents, strides and offsets into one MatmulDims. zero_output takes that record together
// with the output view and clears its elements, so the dims must come from validating that same
// view. A failed check is returned as an error, before any dims exist.
template <ScalarElement T>
sorn::Result<MatmulDims> validate_matmul(const sorn::ArrayView<T, 2>& a, const sorn::ArrayView<T, 2>& b,
                                         const sorn::ArrayViewMut<T, 2>& c) {
  const auto& as = a.shape();
  const auto& bs = b.shape();
  const auto& cs = c.shape();
  // Shapes come before layouts, so a wrong shape is reported first. The error carries only the
  // shapes of a and b, even when c is at fault: a 2x3, b 3x4 and c 2x5 report [2, 3] and [3, 4].
  if (as[1] != bs[0] || as[0] != cs[0] || bs[1] != cs[1]) {
    const std::array<std::uint64_t, 2> lhs{as[0], as[1]}, rhs{bs[0], bs[1]};
    return sorn::domain::error::fail(sorn::SornError::shape_mismatch(lhs, rhs));
  }
  if (auto ok = a.validate(); !ok) return sorn::domain::error::fail(std::move(ok).error());
  if (auto ok = b.validate(); !ok) return sorn::domain::error::fail(std::move(ok).error());
  // The output check of every mutable output; a C- or F-contiguous layout
  // that fits its storage is injective, so the exact search is skipped for it.
  if (c.shared_window() || !(c.layout().is_c_contiguous() || c.layout().is_f_contiguous())) {
    if (auto ok = index::validate_mutable_output(c, "matmul"); !ok) return sorn::domain::error::fail(std::move(ok).error());
  } else if (auto ok = c.validate(); !ok) {
    return sorn::domain::error::fail(std::move(ok).error());
  }
  MatmulDims d;
  d.m = static_cast<std::size_t>(as[0]);
  d.k = static_cast<std::size_t>(as[1]);
  d.n = static_cast<std::size_t>(bs[1]);
  d.a_row_stride = a.strides()[0];
  d.a_col_stride = a.strides()[1];
  d.b_row_stride = b.strides()[0];
  d.b_col_stride = b.strides()[1];
  d.c_row_stride = c.strides()[0];
  d.c_col_stride = c.strides()[1];
  d.a_offset = static_cast<std::size_t>(a.offset());
  d.b_offset = static_cast<std::size_t>(b.offset());
  d.c_offset = static_cast<std::size_t>(c.offset());
  return d;
}

template <ScalarElement T>
void zero_output(const MatmulDims& d, const sorn::ArrayViewMut<T, 2>& c) {
  const std::span<T> window = c.whole_window();
  if (d.c_col_stride == 1 && d.c_row_stride == static_cast<std::int64_t>(d.n)) {
    const std::size_t count = d.m * d.n;
    // The offset is compared first so that the unsigned subtraction cannot wrap. With m = 2, n = 3
    // and offset 4, a window of 10 passes, while one of 9 leaves 5 elements for a count of 6 and
    // stops here.
    if (d.c_offset > window.size() || count > window.size() - d.c_offset) {
      sorn_base::fatal("range end index out of range for slice of length " + std::to_string(window.size()));
    }
    std::fill_n(window.data() + d.c_offset, count, T(0));
    return;
  }
  // An empty output has no first element, so no row start is computed for it.
  if (d.m == 0 || d.n == 0) return;
  for (std::size_t i = 0; i < d.m; ++i) {
    // Only n elements are written per row: with n = 3 and a row stride of 5, the two elements
    // between rows keep their values.
    if (d.c_col_stride == 1) {
      std::fill_n(window.data() + element_offset(d.c_offset, d.c_row_stride, 1, i, 0), d.n, T(0));
    } else {
      for (std::size_t j = 0; j < d.n; ++j)
        window[static_cast<std::size_t>(element_offset(d.c_offset, d.c_row_stride, d.c_col_stride, i, j))] = T(0);
    }
  }
}

// The template bodies live in this source file, so other translation units can link only to the
// element types instantiated here.
template sorn::Result<MatmulDims> validate_matmul<float>(const sorn::ArrayView<float, 2>&,
                                                         const sorn::ArrayView<float, 2>&,
                                                         const sorn::ArrayViewMut<float, 2>&);
template sorn::Result<MatmulDims> validate_matmul<double>(const sorn::ArrayView<double, 2>&,
                                                          const sorn::ArrayView<double, 2>&,
                                                          const sorn::ArrayViewMut<double, 2>&);
template void zero_output<float>(const MatmulDims&, const sorn::ArrayViewMut<float, 2>&);
template void zero_output<double>(const MatmulDims&, const sorn::ArrayViewMut<double, 2>&);

}  // namespace sorn_ops::application::matrix
