// The debug form of a text inside error renderings, shared by every library.
//
// Error types render their text fields the way their debug form has always
// shown them: in double quotes, with the quote, the backslash and control
// characters escaped, so that a rendering stays one unambiguous line whatever
// the text holds. Bytes from 0x80 up pass through unchanged (UTF-8 stays
// readable).
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace sorn_base {

// "text" with \" \\ \n \r \t \0 and \u{hex} for the other control
// characters.
inline std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", u);
          out += buf;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

}  // namespace sorn_base
