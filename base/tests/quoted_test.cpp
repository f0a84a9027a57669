// The debug form of texts: each escape once, and the characters that need
// none left alone.
#include "sorn_base/quoted.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string_view text;
    const char* debug;
  };
  const Case cases[] = {{"plain", "\"plain\""},
                        {"a\"b", "\"a\\\"b\""},
                        {"back\\slash", "\"back\\\\slash\""},
                        {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
                        {std::string_view("nul\0", 4), "\"nul\\0\""},
                        {"\x1b", "\"\\u{1b}\""},
                        {"\x7f", "\"\\u{7f}\""},
                        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
                        {"", "\"\""}};
  for (const auto& c : cases) EXPECT_EQ(sorn_base::debug_quoted(c.text), c.debug);
}

}  // namespace
