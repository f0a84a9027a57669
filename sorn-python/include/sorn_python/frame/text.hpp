// Building message texts from pieces (the toolchain has no <format>).
//
// `concat` appends texts and decimal integers in order; every message of the
// module is a fixed template with a few such pieces in it.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace sorn_python::frame {

namespace text_detail {
inline void append(std::string& out, std::string_view piece) { out.append(piece); }
inline void append(std::string& out, const char* piece) { out.append(piece); }
inline void append(std::string& out, const std::string& piece) { out.append(piece); }
inline void append(std::string& out, char piece) { out.push_back(piece); }
template <std::integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>)
void append(std::string& out, I value) {
  out.append(std::to_string(value));
}
}  // namespace text_detail

template <class... Pieces>
std::string concat(const Pieces&... pieces) {
  std::string out;
  (text_detail::append(out, pieces), ...);
  return out;
}

}  // namespace sorn_python::frame
