// Option parsing: every accepted and rejected spelling of the two parsers,
// the environment limits, and the effects of one read of the environment.
#include "kaldurine/local/options.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "kaldurine/core/options.hpp"
#include "kaldurine/decay/decay.hpp"
#include "kaldurine/prof/sampler.hpp"

namespace {

using kaldurine::local::parse_bool_text;
using kaldurine::local::parse_env_bool;
using kaldurine::local::parse_env_usize;
using kaldurine::local::parse_usize_text;

// Both parsers return an empty optional for rejected text, so a typo stays distinct from an
// explicit false or 0.
TEST(OptionParsingTest, Booleans) {
  struct Case {
    const char* text;
    std::optional<bool> value;
  };
  // Case and surrounding whitespace are ignored, and the whitespace may be Unicode: the escapes
  // around one "true" are U+00A0 and U+3000 in UTF-8. What remains must match whole, so "01" and
  // "true1" are rejected although they contain an accepted spelling.
  const Case cases[] = {
      {"1", true},        {"0", false},         {"true", true},    {"TRUE", true},     {"tRuE", true},
      {"false", false},   {"FALSE", false},     {" 1 ", true},     {"\tfalse\n", false}, {"\xc2\xa0true\xe3\x80\x80", true},
      {"", std::nullopt}, {"  ", std::nullopt}, {"no", std::nullopt}, {"yes", std::nullopt}, {"2", std::nullopt},
      {"01", std::nullopt}, {"t", std::nullopt}, {"true1", std::nullopt}, {"\xff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bool_text(c.text), c.value) << '"' << c.text << '"';
}

TEST(OptionParsingTest, Unsigned) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // The range ends exactly at 2^64 - 1: 18446744073709551615 parses and the next integer does not,
  // rather than wrapping to 0. The literal before 42 is split because a hex escape takes every hex
  // digit that follows, so "\x8342" would be read as one escape.
  const Case cases[] = {
      {"250", 250},
      {" 250 ", 250},
      {"+250", 250},
      {"\t+250\n", 250},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"9999999999999999", 9999999999999999ull},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-250", std::nullopt},
      {"250ms", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"++5", std::nullopt},
      {"2 5", std::nullopt},
      {"0x10", std::nullopt},
      {"\xe2\x80\x83" "42", 42},
      {"4\xff", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_usize_text(c.text), c.value) << '"' << c.text << '"';
}

TEST(OptionParsingTest, EnvironmentValuesOf32BytesOrMoreAreIgnored) {
  // At 31 bytes this value is still within the length limit, so the empty result comes from the
  // number parser.
  setenv("KALDURINE_TEST_VALUE", std::string(31, '1').c_str(), 1);
  EXPECT_EQ(parse_env_usize("KALDURINE_TEST_VALUE"), std::nullopt);  // 31 digits overflow
  // 8 spaces, 16 digits and 7 spaces make 31 bytes; padding counts towards the limit, which
  // applies before trimming.
  setenv("KALDURINE_TEST_VALUE", ("        " + std::string(16, '9') + "       ").c_str(), 1);
  EXPECT_EQ(parse_env_usize("KALDURINE_TEST_VALUE"), 9999999999999999ull);
  // Trimmed, this would be a valid "1"; only the length rejects it.
  setenv("KALDURINE_TEST_VALUE", ("   " + std::string(28, ' ') + "1").c_str(), 1);  // 32 bytes
  EXPECT_EQ(parse_env_bool("KALDURINE_TEST_VALUE"), std::nullopt);
  setenv("KALDURINE_TEST_VALUE", (std::string(30, ' ') + "1").c_str(), 1);  // 31 bytes
  EXPECT_EQ(parse_env_bool("KALDURINE_TEST_VALUE"), true);
  unsetenv("KALDURINE_TEST_VALUE");
  EXPECT_EQ(parse_env_bool("KALDURINE_TEST_VALUE"), std::nullopt);
}

TEST(OptionParsingTest, OneReadAppliesEveryVariable) {
  namespace opt = kaldurine::core::options;
  // All variables must be set before the first init call, since the process reads them once. 5000
  // is stored as the cap of 1024.
  setenv("KALDURINE_MAX_RETAINED_SEGMENTS", "5000", 1);
  setenv("KALDURINE_ENABLE_HUGEPAGE_HINT", "FALSE", 1);
  setenv("KALDURINE_PURGE_CADENCE_MS", " +250 ", 1);
  setenv("KALDURINE_PROF", "1", 1);
  // Unset, so the default interval of 524288 (512 * 1024) is what gets checked.
  unsetenv("KALDURINE_PROF_SAMPLE_INTERVAL");
  // "no" is not an accepted boolean, so the detector stays off.
  setenv("KALDURINE_LEAK_DETECTOR", "no", 1);
  kaldurine::local::init_options_from_env();
  EXPECT_EQ(opt::MAX_RETAINED_SEGMENTS.load(), 1024u);
  EXPECT_FALSE(opt::ENABLE_HUGEPAGE_HINT.load());
  EXPECT_EQ(opt::PURGE_CADENCE_MS.load(), 250u);
  EXPECT_EQ(kaldurine::decay::started_generations(), 1u);
  EXPECT_TRUE(kaldurine::prof::profiling_active());
  EXPECT_EQ(kaldurine::prof::sample_interval(), 524288u);
  EXPECT_FALSE(kaldurine::prof::leak_detector_active());
  // Read once: later changes have no effect, and no second decay thread starts.
  setenv("KALDURINE_MAX_RETAINED_SEGMENTS", "0", 1);
  kaldurine::local::init_options_from_env();
  // Calling the engine's own init directly must not start another thread either, so the count
  // stays at 1.
  kaldurine::decay::init_decay_engine();
  EXPECT_EQ(opt::MAX_RETAINED_SEGMENTS.load(), 1024u);
  EXPECT_EQ(kaldurine::decay::started_generations(), 1u);
}

}  // namespace
