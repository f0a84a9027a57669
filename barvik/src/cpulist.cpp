// Processor-list parsing and the strict decimal readers of sysfs values.
#include "barvik/topology/cpulist.hpp"

#include <charconv>

namespace barvik::topology::cpu::cpulist {

// The result is a view into the caller's characters, so it must not outlive them.
std::string_view trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  // Only one sign is removed; in "++5" the second one fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // from_chars alone would accept a leading '-' for nothing and stop at the
  // first non-digit; the sysfs format is digits only, all of them.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // With digits alone left, this catches overflow: 18446744073709551616, one above the largest
  // 64-bit value, is refused rather than wrapped.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
  auto wide = parse_decimal_u64(text);
  if (!wide || *wide > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*wide);
}

// Splits at commas and judges each item alone, so "0-2,x,8" gives 0, 1, 2, 8. Empty text is one
// empty item and gives no ids.
std::vector<std::uint32_t> parse_cpu_list(std::string_view text) {
  std::vector<std::uint32_t> ids;
  ids.reserve(64);
  text = trim(text);
  std::size_t pos = 0;
  // The limit is needed although ids are bounded, because repeated or overlapping ranges can name
  // the same id many times.
  while (ids.size() < kMaxProcessors) {
    std::size_t comma = text.find(',', pos);
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    std::size_t dash = item.find('-');
    if (dash != std::string_view::npos) {
      auto first = parse_decimal_u64(item.substr(0, dash));
      auto last = parse_decimal_u64(item.substr(dash + 1));
      // The bounds are compared in 64 bits, before narrowing, and cap the loop below. A range
      // reaching past the limit, such as "32766-32768", is skipped whole, not clipped; so is a
      // reversed one.
      if (first && last && *first <= *last && *last <= kMaxProcessorId) {
        for (std::uint64_t id = *first; id <= *last && ids.size() < kMaxProcessors; ++id) {
          ids.push_back(static_cast<std::uint32_t>(id));
        }
      }
    } else if (auto id = parse_decimal_u64(item); id && *id <= kMaxProcessorId) {
      ids.push_back(static_cast<std::uint32_t>(*id));
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma this equals the text's length, which substr still accepts, giving an
    // empty last item.
    pos = comma + 1;
  }
  return ids;
}

}  // namespace barvik::topology::cpu::cpulist
