// Small sysfs helpers private to the detectors: whole-file reads and the
// listing of "<prefix><number>" entries of a directory.
//
// A file counts as read only when every read call succeeded: sysfs attributes
// can open fine and then fail on read (EIO, EISDIR for a directory in the
// file's place), and such a file must be treated as missing, not as empty.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "barvik/topology/cpulist.hpp"

namespace barvik::sysfs {

inline std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    ::close(fd);
    if (got < 0) return std::nullopt;
    return text;
  }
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
    auto number = topology::cpu::cpulist::parse_decimal_u64(std::string_view(name).substr(prefix.size()));
    if (!number || *number > max_number) continue;
    entries.emplace_back(*number, it->path().string());
  }
  return entries;
}

}  // namespace barvik::sysfs
