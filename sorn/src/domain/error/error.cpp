// Renderings of SornError: the display text of each variant and the debug
// form that names the variant and its fields.
//
// Floats use std::to_chars without a precision, which yields the shortest
// digit string that reads back to the same double; the exponent is then
// rewritten to the compact form (no '+', no leading zeros: 1e-6, 1.2345e3).
#include "sorn/domain/error/error.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include <sorn_base/fatal.hpp>
#include <sorn_base/quoted.hpp>

namespace sorn::domain::error {

// ---- factories ----------------------------------------------------------------

namespace {
// Copies the viewed extents into a vector, so the error owns its lists and stays readable after
// the array or layout behind the span is gone.
std::vector<std::uint64_t> to_list(std::span<const std::uint64_t> s) { return {s.begin(), s.end()}; }
}  // namespace

SornError SornError::out_of_bounds(std::span<const std::uint64_t> index, std::span<const std::uint64_t> shape) {
  return SornError(OutOfBounds{to_list(index), to_list(shape)});
}
// The two bounds are stored as given, without checking their order, so a reversed range such as
// (5, 2) is reported unchanged.
SornError SornError::incompatible_slice(std::uint64_t start, std::uint64_t end, std::span<const std::uint64_t> shape) {
  return SornError(IncompatibleSlice{{start, end}, to_list(shape)});
}
SornError SornError::shape_mismatch(std::span<const std::uint64_t> lhs, std::span<const std::uint64_t> rhs) {
  return SornError(ShapeMismatch{to_list(lhs), to_list(rhs)});
}
// Both spans have the same type, so swapped arguments compile silently and only show up as a
// message with its two shapes reversed.
SornError SornError::incompatible_broadcast(std::span<const std::uint64_t> from, std::span<const std::uint64_t> to) {
  return SornError(IncompatibleBroadcast{to_list(from), to_list(to)});
}

// ---- field forms --------------------------------------------------------------

namespace format {

// An empty list gives "[]", and {2, 3} gives "[2, 3]": the separator goes before each entry except
// the first.
std::string sizes_debug(std::span<const std::uint64_t> sizes) {
  std::string out = "[";
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(sizes[i]);
  }
  return out + "]";
}

// Splits the to_chars text at its 'e', keeps the mantissa as it is and rebuilds the exponent.
// 0.000001 arrives as "1e-06" and leaves as "1e-6"; 0.0 arrives as "0e+00" and leaves as "0e0".
std::string f64_scientific(double v) {
  // Non-finite values must return before the split below: to_chars writes them without an 'e', so
  // find would give npos and "inf" would come out as "infeinf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The longest shortest-form double takes 24 characters, as in "-1.2345678901234567e-308", so
  // to_chars cannot run out of room here.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) sorn_base::fatal("shortest scientific rendering of an f64 fits its buffer");
  // buf holds "<mantissa>e<sign><digits>", e.g. "1.2345e+03".
  std::string_view s(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = s.find('e');
  std::string out(s.substr(0, e));
  out += 'e';
  std::string_view exp = s.substr(e + 1);
  // The sign has to come off before the zeros are stripped, because that loop stops at the first
  // character that is not '0'. Only a minus is copied to the output.
  if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
    if (exp[0] == '-') out += '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
  // At least one digit is left at this point, since the loop stops at length one: "00" becomes
  // "0", not an empty exponent.
  out += exp;
  return out;
}

std::string f64_debug(double v) {
  if (std::isnan(v)) return "NaN";
  const double m = std::fabs(v);
  // Plain digits are used for zero and for magnitudes from 1e-4 up to but not including 1e16.
  // 0.0001 stays "0.0001", while 0.00005 becomes "5e-5". Infinities also satisfy the first test
  // and get their text from f64_scientific.
  if (m >= 1e16 || (m != 0.0 && m < 1e-4)) return f64_scientific(v);
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) sorn_base::fatal("shortest plain rendering of an f64 fits its buffer");
  std::string out(buf, end);
  // Whole numbers come back without a point, so 3.0 would read as the integer "3"; the suffix
  // makes it "3.0", and negative zero "-0.0".
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace format

// ---- renderings -----------------------------------------------------------------

namespace {
// Inherits from each lambda and merges their call operators into one overload set, so std::visit
// picks the branch by the type of the stored alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string pair_debug(const std::pair<std::uint64_t, std::uint64_t>& p) {
  return "(" + std::to_string(p.first) + ", " + std::to_string(p.second) + ")";
}
}  // namespace

std::string SornError::display() const {
  using namespace format;
  // There is no catch-all branch, so a new alternative without its own lambda fails to compile
  // here and in debug(). Every branch must return std::string, because std::visit requires a
  // single result type.
  return std::visit(
      Overloaded{
          [](const OutOfBounds& e) {
            return "Index out of bounds: index " + sizes_debug(e.index) + ", shape " + sizes_debug(e.shape);
          },
          [](const IncompatibleSlice& e) {
            return "Incompatible slice: range " + pair_debug(e.range) + ", shape " + sizes_debug(e.shape);
          },
          [](const ShapeMismatch& e) {
            return "Shape mismatch: lhs " + sizes_debug(e.lhs) + ", rhs " + sizes_debug(e.rhs);
          },
          [](const IncompatibleBroadcast& e) {
            return "Incompatible broadcast: from " + sizes_debug(e.from) + " to " + sizes_debug(e.to);
          },
          [](const Overflow& e) { return "Arithmetic overflow in layout calculations: " + std::string(e.reason); },
          [](const StorageError& e) { return "Storage error: " + e.reason; },
          [](const ConvergenceError& e) {
            return "Solver did not converge after " + std::to_string(e.max_iters) + " iterations (residual " +
                   f64_scientific(e.residual) + ", tolerance " + f64_scientific(e.tol) + ")";
          },
          [](const InvalidInput& e) { return "Invalid input: " + e.text; },
          [](const NumericalBreakdown& e) { return "Numerical breakdown: " + e.text; },
          [](const NotPositiveDefinite& e) { return "Matrix is not positive definite: " + e.detail; },
      },
      value_);
}

std::string SornError::debug() const {
  using namespace format;
  return std::visit(
      Overloaded{
          [](const OutOfBounds& e) {
            return "OutOfBounds { index: " + sizes_debug(e.index) + ", shape: " + sizes_debug(e.shape) + " }";
          },
          [](const IncompatibleSlice& e) {
            return "IncompatibleSlice { range: " + pair_debug(e.range) + ", shape: " + sizes_debug(e.shape) + " }";
          },
          [](const ShapeMismatch& e) {
            return "ShapeMismatch { lhs: " + sizes_debug(e.lhs) + ", rhs: " + sizes_debug(e.rhs) + " }";
          },
          [](const IncompatibleBroadcast& e) {
            return "IncompatibleBroadcast { from: " + sizes_debug(e.from) + ", to: " + sizes_debug(e.to) + " }";
          },
          [](const Overflow& e) { return "Overflow { reason: " + sorn_base::debug_quoted(e.reason) + " }"; },
          [](const StorageError& e) { return "StorageError { reason: " + sorn_base::debug_quoted(e.reason) + " }"; },
          [](const ConvergenceError& e) {
            // Unlike display(), this uses f64_debug for the floats: a tolerance of 0.001 reads
            // "0.001" here and "1e-3" there.
            return "ConvergenceError { max_iters: " + std::to_string(e.max_iters) + ", residual: " +
                   f64_debug(e.residual) + ", tol: " + f64_debug(e.tol) + " }";
          },
          [](const InvalidInput& e) { return "InvalidInput(" + sorn_base::debug_quoted(e.text) + ")"; },
          [](const NumericalBreakdown& e) { return "NumericalBreakdown(" + sorn_base::debug_quoted(e.text) + ")"; },
          [](const NotPositiveDefinite& e) { return "NotPositiveDefinite { detail: " + sorn_base::debug_quoted(e.detail) + " }"; },
      },
      value_);
}

std::ostream& operator<<(std::ostream& os, const SornError& e) { return os << e.display(); }

// Passes on the debug form rather than the display text, so the fatal message names the variant
// and its fields.
void fatal_error(std::string_view expectation, const SornError& e) {
  sorn_base::fatal_expect(std::string(expectation), e.debug());
}

}  // namespace sorn::domain::error
