// SornError: the one error value of the array core and of everything built on it.
//
// Fallible operations return `Result<T>` (a std::expected holding either the
// value or a SornError); nothing here is thrown. An error has two renderings:
// `display()`, the one-line message people see (the Python layer raises it as
// a ValueError), and `debug()`, which names the variant and its fields and is
// the second half of a fatal internal error's message when a caller meets an
// error its own checks had ruled out (see `expect_ok`).
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sorn::domain::error {

class SornError {
 public:
  // ---- variants, in tag order -------------------------------------------
  struct OutOfBounds {
    std::vector<std::uint64_t> index;
    std::vector<std::uint64_t> shape;
    bool operator==(const OutOfBounds&) const = default;
  };
  struct IncompatibleSlice {
    std::pair<std::uint64_t, std::uint64_t> range;
    std::vector<std::uint64_t> shape;
    bool operator==(const IncompatibleSlice&) const = default;
  };
  struct ShapeMismatch {
    std::vector<std::uint64_t> lhs;
    std::vector<std::uint64_t> rhs;
    bool operator==(const ShapeMismatch&) const = default;
  };
  struct IncompatibleBroadcast {
    std::vector<std::uint64_t> from;
    std::vector<std::uint64_t> to;
    bool operator==(const IncompatibleBroadcast&) const = default;
  };
  struct Overflow {
    // Always a string literal naming the computation; never built at run time.
    const char* reason;
    bool operator==(const Overflow& o) const { return std::string_view(reason) == o.reason; }
  };
  struct StorageError {
    std::string reason;
    bool operator==(const StorageError&) const = default;
  };
  struct ConvergenceError {
    std::uint64_t max_iters;
    double residual;
    double tol;
    bool operator==(const ConvergenceError&) const = default;
  };
  struct InvalidInput {
    std::string text;
    bool operator==(const InvalidInput&) const = default;
  };
  struct NumericalBreakdown {
    std::string text;
    bool operator==(const NumericalBreakdown&) const = default;
  };
  struct NotPositiveDefinite {
    std::string detail;
    bool operator==(const NotPositiveDefinite&) const = default;
  };

  // The tag is the variant's index in this list.
  enum class Kind : std::uint64_t {
    OutOfBounds = 0,
    IncompatibleSlice = 1,
    ShapeMismatch = 2,
    IncompatibleBroadcast = 3,
    Overflow = 4,
    StorageError = 5,
    ConvergenceError = 6,
    InvalidInput = 7,
    NumericalBreakdown = 8,
    NotPositiveDefinite = 9,
  };

  using Variant = std::variant<OutOfBounds, IncompatibleSlice, ShapeMismatch, IncompatibleBroadcast,
                               Overflow, StorageError, ConvergenceError, InvalidInput,
                               NumericalBreakdown, NotPositiveDefinite>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  SornError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT: implicit from a variant struct

  // ---- factories ----------------------------------------------------------
  static SornError out_of_bounds(std::span<const std::uint64_t> index, std::span<const std::uint64_t> shape);
  static SornError incompatible_slice(std::uint64_t start, std::uint64_t end, std::span<const std::uint64_t> shape);
  static SornError shape_mismatch(std::span<const std::uint64_t> lhs, std::span<const std::uint64_t> rhs);
  static SornError incompatible_broadcast(std::span<const std::uint64_t> from, std::span<const std::uint64_t> to);
  // `reason` must be a string literal (it is kept by pointer).
  static SornError overflow(const char* reason) { return SornError(Overflow{reason}); }
  static SornError storage(std::string reason) { return SornError(StorageError{std::move(reason)}); }
  static SornError convergence(std::uint64_t max_iters, double residual, double tol) {
    return SornError(ConvergenceError{max_iters, residual, tol});
  }
  static SornError invalid_input(std::string text) { return SornError(InvalidInput{std::move(text)}); }
  static SornError numerical_breakdown(std::string text) { return SornError(NumericalBreakdown{std::move(text)}); }
  static SornError not_positive_definite(std::string detail) {
    return SornError(NotPositiveDefinite{std::move(detail)});
  }

  // ---- inspection ---------------------------------------------------------
  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  std::uint64_t tag() const noexcept { return value_.index(); }
  const Variant& value() const noexcept { return value_; }
  template <class V>
  const V* get_if() const noexcept { return std::get_if<V>(&value_); }

  // ---- renderings ---------------------------------------------------------
  std::string display() const;
  std::string debug() const;

  bool operator==(const SornError&) const = default;

 private:
  Variant value_;
};

// Writes the display rendering.
std::ostream& operator<<(std::ostream& os, const SornError& e);

template <class T>
using Result = std::expected<T, SornError>;

// Shorthand for returning an error from a function whose result is Result<T>.
inline std::unexpected<SornError> fail(SornError e) { return std::unexpected<SornError>(std::move(e)); }

// The fatal-error convention: a caller whose own checks guarantee success
// stops with "<expectation>: <debug rendering>" when an error turns up anyway.
[[noreturn]] void fatal_error(std::string_view expectation, const SornError& e);

template <class T>
T expect_ok(Result<T>&& r, std::string_view expectation) {
  if (!r) fatal_error(expectation, r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// ---- field forms shared with other error texts ------------------------------
namespace format {
// [a, b, c]; [] when empty.
std::string sizes_debug(std::span<const std::uint64_t> sizes);
// Shortest round-trip scientific form: 1e-6, 1.2345e3, 0e0, NaN, inf, -inf.
std::string f64_scientific(double v);
// Debug form of an f64: scientific when |v| >= 1e16 or 0 < |v| < 1e-4,
// otherwise the shortest plain decimal with at least one fractional digit.
std::string f64_debug(double v);
}  // namespace format

}  // namespace sorn::domain::error

namespace sorn {
using domain::error::Result;
using domain::error::SornError;
}  // namespace sorn
