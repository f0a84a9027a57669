// SornError renderings: the display text and debug form of every variant, and
// the scientific and debug forms of floats that those texts embed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <sorn_base/fatal.hpp>

#include "sorn/domain/error/error.hpp"

namespace {

using sorn::Result;
using sorn::SornError;
namespace fmt = sorn::domain::error::format;

// One error value with its two expected texts. Both texts are string literals, so the pointers
// stay valid for the whole run. The display text is prose, while the debug text names the variant
// and its fields; for a shape mismatch that is "Shape mismatch: lhs ..." against "ShapeMismatch {
// lhs: ... }".
struct RenderCase {
  SornError error;
  const char* display;
  const char* debug;
};

class RenderTest : public ::testing::TestWithParam<RenderCase> {};

// Runs once for each case of the suites instantiated below. Both checks are EXPECT rather than
// ASSERT, so a wrong display text does not hide a wrong debug text of the same error.
TEST_P(RenderTest, DisplayAndDebug) {
  const auto& c = GetParam();
  EXPECT_EQ(c.error.display(), c.display);
  EXPECT_EQ(c.error.debug(), c.debug);
}

// Index and shape operands shared by the cases. The digits of a name are its elements: k23 is [2,
// 3] and k32 is the same pair reversed, so a rendering that swapped lhs and rhs would not match
// the expected text.
const std::uint64_t k3[] = {3}, k2[] = {2}, k4[] = {4}, k23[] = {2, 3}, k32[] = {3, 2};

// Covers the ten variants. Those with named fields render in braces, while InvalidInput and
// NumericalBreakdown wrap their text in parentheses. Empty index and shape lists print as []
// instead of being dropped. The solver cases show that one float takes two forms: a residual of
// 0.5 is 5e-1 in the display text and 0.5 in the debug text.
INSTANTIATE_TEST_SUITE_P(
    Variants, RenderTest,
    ::testing::Values(
        RenderCase{SornError::out_of_bounds(k3, k2), "Index out of bounds: index [3], shape [2]",
                   "OutOfBounds { index: [3], shape: [2] }"},
        RenderCase{SornError::out_of_bounds({}, {}), "Index out of bounds: index [], shape []",
                   "OutOfBounds { index: [], shape: [] }"},
        RenderCase{SornError::incompatible_slice(2, 5, k4), "Incompatible slice: range (2, 5), shape [4]",
                   "IncompatibleSlice { range: (2, 5), shape: [4] }"},
        RenderCase{SornError::shape_mismatch(k23, k32), "Shape mismatch: lhs [2, 3], rhs [3, 2]",
                   "ShapeMismatch { lhs: [2, 3], rhs: [3, 2] }"},
        RenderCase{SornError::incompatible_broadcast(k23, k4), "Incompatible broadcast: from [2, 3] to [4]",
                   "IncompatibleBroadcast { from: [2, 3], to: [4] }"},
        RenderCase{SornError::overflow("layout shape product"),
                   "Arithmetic overflow in layout calculations: layout shape product",
                   "Overflow { reason: \"layout shape product\" }"},
        RenderCase{SornError::storage("storage length 5 does not cover layout physical offsets 0..=5"),
                   "Storage error: storage length 5 does not cover layout physical offsets 0..=5",
                   "StorageError { reason: \"storage length 5 does not cover layout physical offsets 0..=5\" }"},
        RenderCase{SornError::convergence(300, 1e-10, std::ldexp(1.0, -52)),
                   "Solver did not converge after 300 iterations (residual 1e-10, tolerance 2.220446049250313e-16)",
                   "ConvergenceError { max_iters: 300, residual: 1e-10, tol: 2.220446049250313e-16 }"},
        RenderCase{SornError::convergence(7, 0.5, 1234.5),
                   "Solver did not converge after 7 iterations (residual 5e-1, tolerance 1.2345e3)",
                   "ConvergenceError { max_iters: 7, residual: 0.5, tol: 1234.5 }"},
        RenderCase{SornError::invalid_input("entry (0, 1) is NaN"), "Invalid input: entry (0, 1) is NaN",
                   "InvalidInput(\"entry (0, 1) is NaN\")"},
        RenderCase{SornError::numerical_breakdown("pivot \"p\" vanished"), "Numerical breakdown: pivot \"p\" vanished",
                   "NumericalBreakdown(\"pivot \\\"p\\\" vanished\")"},
        RenderCase{SornError::not_positive_definite("leading minor 2"),
                   "Matrix is not positive definite: leading minor 2",
                   "NotPositiveDefinite { detail: \"leading minor 2\" }"}));

// Float fields keep their own forms inside the variant texts: {:e} in the
// display text, the debug form in the debug rendering.
INSTANTIATE_TEST_SUITE_P(
    FloatFields, RenderTest,
    ::testing::Values(
        RenderCase{SornError::convergence(0, std::numeric_limits<double>::quiet_NaN(),
                                          std::numeric_limits<double>::infinity()),
                   "Solver did not converge after 0 iterations (residual NaN, tolerance inf)",
                   "ConvergenceError { max_iters: 0, residual: NaN, tol: inf }"},
        RenderCase{SornError::convergence(18446744073709551615ull, -0.0, -std::numeric_limits<double>::infinity()),
                   "Solver did not converge after 18446744073709551615 iterations (residual -0e0, tolerance -inf)",
                   "ConvergenceError { max_iters: 18446744073709551615, residual: -0.0, tol: -inf }"},
        RenderCase{SornError::convergence(50, 1e-7, 1e16),
                   "Solver did not converge after 50 iterations (residual 1e-7, tolerance 1e16)",
                   "ConvergenceError { max_iters: 50, residual: 1e-7, tol: 1e16 }"},
        RenderCase{SornError::convergence(3, 1.0, 0.1),
                   "Solver did not converge after 3 iterations (residual 1e0, tolerance 1e-1)",
                   "ConvergenceError { max_iters: 3, residual: 1.0, tol: 0.1 }"},
        RenderCase{SornError::convergence(1, 5e-324, 0.0),
                   "Solver did not converge after 1 iterations (residual 5e-324, tolerance 0e0)",
                   "ConvergenceError { max_iters: 1, residual: 5e-324, tol: 0.0 }"}));

// Texts are inserted unchanged by the display text and escaped and quoted by
// the debug rendering, in every text-carrying variant.
INSTANTIATE_TEST_SUITE_P(
    TextFields, RenderTest,
    ::testing::Values(
        RenderCase{SornError::storage("two\nlines"), "Storage error: two\nlines",
                   "StorageError { reason: \"two\\nlines\" }"},
        RenderCase{SornError::storage("a\tb \\ \"c\""), "Storage error: a\tb \\ \"c\"",
                   "StorageError { reason: \"a\\tb \\\\ \\\"c\\\"\" }"},
        RenderCase{SornError::invalid_input(""), "Invalid input: ", "InvalidInput(\"\")"},
        RenderCase{SornError::numerical_breakdown("x\ny"), "Numerical breakdown: x\ny",
                   "NumericalBreakdown(\"x\\ny\")"},
        RenderCase{SornError::not_positive_definite("pivot 'd' <= 0"),
                   "Matrix is not positive definite: pivot 'd' <= 0",
                   "NotPositiveDefinite { detail: \"pivot 'd' <= 0\" }"},
        RenderCase{SornError::overflow("C-contiguous stride multiplication"),
                   "Arithmetic overflow in layout calculations: C-contiguous stride multiplication",
                   "Overflow { reason: \"C-contiguous stride multiplication\" }"},
        RenderCase{SornError::incompatible_slice(0, 18446744073709551615ull, {}),
                   "Incompatible slice: range (0, 18446744073709551615), shape []",
                   "IncompatibleSlice { range: (0, 18446744073709551615), shape: [] }"}));

// Pins the numeric value of each variant. The array lists the errors in the expected order, so an
// element's position is its expected tag: overflow sits at 4 and convergence at 6. A variant
// inserted in the middle shifts the tags after it and fails here, and a new one at the end needs
// its own entry to be covered.
TEST(ErrorTest, TagsFollowVariantOrder) {
  const SornError errors[] = {SornError::out_of_bounds({}, {}),     SornError::incompatible_slice(0, 0, {}),
                              SornError::shape_mismatch({}, {}),    SornError::incompatible_broadcast({}, {}),
                              SornError::overflow("x"),             SornError::storage("x"),
                              SornError::convergence(1, 0, 0),      SornError::invalid_input("x"),
                              SornError::numerical_breakdown("x"), SornError::not_positive_definite("x")};
  for (std::uint64_t i = 0; i < std::size(errors); ++i) {
    EXPECT_EQ(errors[i].tag(), i);
    // The enum value and tag() must agree, so code may switch on either one and reach the same
    // variant.
    EXPECT_EQ(static_cast<std::uint64_t>(errors[i].kind()), i);
  }
}

// A double with its two expected texts: the scientific form, which always carries an exponent for
// finite values, and the debug form, which switches notation by magnitude. 1234.5 gives "1.2345e3"
// and "1234.5".
struct FloatCase {
  double value;
  const char* scientific;
  const char* debug;
};

class FloatFormTest : public ::testing::TestWithParam<FloatCase> {};

// Checks the two float formatters directly, without an error around them, so a failure here
// separates a wrong number form from a wrong variant text.
TEST_P(FloatFormTest, ScientificAndDebug) {
  const auto& c = GetParam();
  EXPECT_EQ(fmt::f64_scientific(c.value), c.scientific);
  EXPECT_EQ(fmt::f64_debug(c.value), c.debug);
}

// The debug form is plain from 1e-4 up to but excluding 1e16, and scientific outside that range.
// 1e-4 prints 0.0001, while the next double below it prints 9.999999999999999e-5;
// 9999999999999998.0 is still plain and 1e16 is not. Zero is plain although it lies below the
// lower bound. Whole numbers in plain form keep a trailing .0, so 3.0 never reads as an integer.
// Negative zero keeps its sign, but a negated NaN prints without one.
INSTANTIATE_TEST_SUITE_P(
    Forms, FloatFormTest,
    ::testing::Values(FloatCase{1e-6, "1e-6", "1e-6"}, FloatCase{1234.5, "1.2345e3", "1234.5"},
                      FloatCase{std::ldexp(1.0, -52), "2.220446049250313e-16", "2.220446049250313e-16"},
                      FloatCase{0.0, "0e0", "0.0"}, FloatCase{-0.0, "-0e0", "-0.0"}, FloatCase{3.0, "3e0", "3.0"},
                      FloatCase{0.5, "5e-1", "0.5"}, FloatCase{-2.5, "-2.5e0", "-2.5"},
                      FloatCase{0.1, "1e-1", "0.1"}, FloatCase{1e16, "1e16", "1e16"},
                      FloatCase{9999999999999998.0, "9.999999999999998e15", "9999999999999998.0"},
                      FloatCase{1e-4, "1e-4", "0.0001"}, FloatCase{9e-5, "9e-5", "9e-5"},
                      FloatCase{-1e-300, "-1e-300", "-1e-300"}, FloatCase{1e300, "1e300", "1e300"},
                      FloatCase{5e-324, "5e-324", "5e-324"}, FloatCase{123456789.0, "1.23456789e8", "123456789.0"},
                      FloatCase{std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
                      FloatCase{-std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN"},
                      FloatCase{std::numeric_limits<double>::infinity(), "inf", "inf"},
                      FloatCase{-std::numeric_limits<double>::infinity(), "-inf", "-inf"},
                      // Powers of ten either side of the plain/scientific switch of the debug form.
                      FloatCase{1e-7, "1e-7", "1e-7"}, FloatCase{-1e-7, "-1e-7", "-1e-7"},
                      FloatCase{1e-5, "1e-5", "1e-5"}, FloatCase{1.0, "1e0", "1.0"},
                      FloatCase{100.0, "1e2", "100.0"}, FloatCase{65536.0, "6.5536e4", "65536.0"},
                      FloatCase{1e15, "1e15", "1000000000000000.0"}, FloatCase{-1e16, "-1e16", "-1e16"},
                      FloatCase{1e21, "1e21", "1e21"}, FloatCase{1e22, "1e22", "1e22"},
                      FloatCase{std::nextafter(1e-4, 0.0), "9.999999999999999e-5", "9.999999999999999e-5"},
                      // Shortest digits, not the 17 of a plain %.17g.
                      FloatCase{0.3, "3e-1", "0.3"}, FloatCase{0.1 + 0.2, "3.0000000000000004e-1", "0.30000000000000004"},
                      FloatCase{1.0 / 3.0, "3.333333333333333e-1", "0.3333333333333333"},
                      FloatCase{123.456, "1.23456e2", "123.456"},
                      // Extremes: largest finite, smallest normal, subnormals.
                      FloatCase{std::numeric_limits<double>::max(), "1.7976931348623157e308", "1.7976931348623157e308"},
                      FloatCase{std::numeric_limits<double>::min(), "2.2250738585072014e-308", "2.2250738585072014e-308"},
                      FloatCase{std::nextafter(std::numeric_limits<double>::min(), 0.0), "2.225073858507201e-308",
                                "2.225073858507201e-308"},
                      FloatCase{1e-320, "1e-320", "1e-320"},
                      FloatCase{-std::numeric_limits<double>::denorm_min(), "-5e-324", "-5e-324"}));

// Guards against a formatter that drops a digit too many. The values include neighbours that
// differ only in the last bit, such as the double just above 1.0, and 1e23, which has no exact
// double. The list goes no lower than the smallest normal double, because std::stod throws
// std::out_of_range when the C library reports a range error, which a subnormal can cause.
TEST(ErrorTest, ScientificFormReadsBack) {
  // Shortest round trip: the rendering parses back to the very same double.
  const double values[] = {1.0 / 3.0, 2.0 / 3.0, 1e23, 0.30000000000000004, std::nextafter(1.0, 2.0),
                           std::numeric_limits<double>::max(), std::numeric_limits<double>::min()};
  // Compares with exact equality on purpose: a tolerance would accept a rendering that reads back
  // as a neighbouring double.
  for (double v : values) EXPECT_EQ(std::stod(fmt::f64_scientific(v)), v) << fmt::f64_scientific(v);
}

// Elements are printed as unsigned 64-bit numbers. 18446744073709551615 is the largest of them and
// would come out as -1 if it passed through a signed type. An empty list still prints its
// brackets, which the texts for rank 0 shapes rely on.
TEST(ErrorTest, SizesDebugForm) {
  const std::uint64_t big[] = {0, 18446744073709551615ull};
  EXPECT_EQ(fmt::sizes_debug(big), "[0, 18446744073709551615]");
  EXPECT_EQ(fmt::sizes_debug({}), "[]");
}

// The stream operator writes the prose form, not the debug one, which would read StorageError {
// reason: "boom" }.
TEST(ErrorTest, StreamWritesDisplay) {
  std::ostringstream os;
  os << SornError::storage("boom");
  EXPECT_EQ(os.str(), "Storage error: boom");
}

// Two errors are equal only if the variant and the fields both match. The same text under overflow
// and under storage differs, and a shape mismatch with its sides exchanged differs too, because
// fields are compared by position. The layout tests rely on this when they compare whole errors.
TEST(ErrorTest, EqualityComparesVariantAndFields) {
  EXPECT_EQ(SornError::overflow("layout shape product"), SornError::overflow("layout shape product"));
  EXPECT_NE(SornError::overflow("layout shape product"), SornError::storage("layout shape product"));
  EXPECT_NE(SornError::shape_mismatch(k2, k3), SornError::shape_mismatch(k3, k2));
}

// expect_ok hands back the value of a successful result and throws FatalError for a failed one.
// The message is the caller's context, then a colon and a space, then the debug rendering of the
// error.
TEST(ErrorTest, ExpectOkPassesValuesAndStopsOnErrors) {
  EXPECT_EQ(sorn::domain::error::expect_ok(Result<int>(7), "unused"), 7);
  try {
    sorn::domain::error::expect_ok(Result<int>(sorn::domain::error::fail(SornError::overflow("layout shape product"))),
                                   "layout shape product must fit in usize");
    // Reached only if nothing was thrown. FAIL records the failure and leaves the test by
    // returning, so the catch clause below cannot swallow it.
    FAIL() << "expect_ok returned on an error";
  } catch (const sorn_base::FatalError& e) {
    // what() yields a C string, so the contents are compared with STREQ; EXPECT_EQ would compare
    // the two pointers.
    EXPECT_STREQ(e.what(), "layout shape product must fit in usize: Overflow { reason: \"layout shape product\" }");
  }
  // A void result has no value to hand back, yet its error must stop the caller in the same way.
  EXPECT_THROW(sorn::domain::error::expect_ok(Result<void>(sorn::domain::error::fail(SornError::storage("x"))), "v"),
               sorn_base::FatalError);
}

// fatal_error builds its message from the context and the debug rendering, not the display text.
// Quotes and line breaks inside an error therefore arrive escaped, and the message stays on one
// line.
TEST(ErrorTest, FatalMessageCarriesTheDebugRendering) {
  struct Case {
    SornError error;
    const char* message;
  };
  // The storage case holds quotes and a newline, which must come out as backslash sequences. The
  // convergence case has a float on each side of the notation switch: 1e-20 stays scientific and
  // 0.25 stays plain.
  const Case cases[] = {
      {SornError::storage("a \"b\"\n"), "ctx: StorageError { reason: \"a \\\"b\\\"\\n\" }"},
      {SornError::convergence(2, 1e-20, 0.25), "ctx: ConvergenceError { max_iters: 2, residual: 1e-20, tol: 0.25 }"},
      {SornError::invalid_input("bad"), "ctx: InvalidInput(\"bad\")"},
  };
  // Each case has its own try block, so a throw ends only that case and the loop moves on to the
  // next one.
  for (const auto& c : cases) {
    try {
      sorn::domain::error::fatal_error("ctx", c.error);
      FAIL() << "fatal_error returned";
    } catch (const sorn_base::FatalError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
