// The check every operation runs before it writes a whole output view
// element by element through its strides.
//
// Writing through strides is only safe when the view owns its storage window
// alone (not one of several sibling views sharing it), fits that storage, and
// gives every logical index its own element; otherwise parallel writers could
// race on one element or a result could overwrite itself. `op` names the
// operation in the two error texts of this check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sorn/application/view/mutable_core.hpp"
#include "sorn/domain/error/error.hpp"

namespace sorn_ops::application::index {

template <class T, std::size_t N>
sorn::Result<void> validate_mutable_output(const sorn::ArrayViewMut<T, N>& out, std::string_view op) {
  using sorn::SornError;
  using sorn::domain::error::fail;
  if (out.shared_window()) {
    return fail(SornError::storage(
        std::string(op) +
        " output must exclusively own its storage window (interleaved iterator-yielded sub-views are rejected)"));
  }
  if (auto fits = out.validate(); !fits) return fits;
  auto injective = out.layout().is_injective();
  if (!injective) return fail(std::move(injective).error());
  if (!*injective) return fail(SornError::storage(std::string(op) + " output layout must be injective (no aliasing)"));
  return {};
}

}  // namespace sorn_ops::application::index
