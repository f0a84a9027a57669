// Small sysfs helpers private to the detectors: whole-file reads and the
// listing of "<prefix><number>" entries of a directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "barvik/topology/cpulist.hpp"

namespace barvik::sysfs {

inline std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// Entries of `dir` named `prefix` followed by a decimal number not above
// `max_number`, as (number, path), unsorted. Nothing when the directory
// cannot be listed.
inline std::optional<std::vector<std::pair<std::uint64_t, std::string>>> numbered_entries(
    const std::string& dir, std::string_view prefix, std::uint64_t max_number) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    auto number = parse_decimal_u64(std::string_view(name).substr(prefix.size()));
    if (!number || *number > max_number) continue;
    entries.emplace_back(*number, it->path().string());
  }
  return entries;
}

}  // namespace barvik::sysfs
