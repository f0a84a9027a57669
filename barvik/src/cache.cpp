// Cache detection: every data or unified cache of every processor, each
// distinct cache (same level, size, line size and sharing processors) once.
#include <algorithm>
#include <cctype>

#include "barvik/topology/cache.hpp"
#include "barvik/topology/cpulist.hpp"
#include "sysfs_io.hpp"

namespace barvik::topology::cpu::cache::linux {
namespace {

using cpulist::parse_cpu_list;
using cpulist::parse_decimal_u32;
using cpulist::parse_decimal_u64;
using cpulist::trim;
using types::cpu::CacheLevel;

// Bounds the result and also the linear duplicate search, which compares each new cache with every
// one already kept.
constexpr std::size_t kMaxCacheLevels = 512;

// "32K", "30M", "1G" or a plain byte count; positive and without overflow.
std::optional<std::uint64_t> parse_cache_size(std::string_view text) {
  // The outer trim has to come first: sysfs texts usually end in a newline, which would otherwise
  // hide the unit letter from the switch.
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::uint64_t multiplier = 1;
  switch (text.back()) {
    case 'K': case 'k': multiplier = 1024; break;
    case 'M': case 'm': multiplier = 1048576; break;
    case 'G': case 'g': multiplier = 1073741824; break;
    default: break;
  }
  // The letter is dropped only when it was a unit, so "32K" becomes "32" and yields 32 * 1024 =
  // 32768 bytes. A lone "K" leaves an empty text, which the number reader refuses.
  if (multiplier != 1) text = trim(text.substr(0, text.size() - 1));
  auto number = parse_decimal_u64(text);
  std::uint64_t bytes = 0;
  if (!number || __builtin_mul_overflow(*number, multiplier, &bytes) || bytes == 0) return std::nullopt;
  return bytes;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // The lengths must be compared first, since this form of std::equal reads as many characters
  // from `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values other than EOF, hence the casts from a
           // possibly signed char.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Reads one index directory. Level, size and sharing list are required and a bad one drops the
// cache; a missing or zero line size merely leaves `line_size` unset.
std::optional<CacheLevel> read_cache_index(const std::string& dir) {
  auto level_text = sysfs::read_file(dir + "/level");
  auto level = level_text ? parse_decimal_u32(trim(*level_text)) : std::nullopt;
  if (!level || *level < 1 || *level > 3) return std::nullopt;
  auto size_text = sysfs::read_file(dir + "/size");
  auto size = size_text ? parse_cache_size(*size_text) : std::nullopt;
  if (!size) return std::nullopt;
  // Instruction caches are left out; an index without a type file stays.
  if (auto type = sysfs::read_file(dir + "/type")) {
    std::string_view word = trim(*type);
    if (!equals_ignoring_case(word, "data") && !equals_ignoring_case(word, "unified")) return std::nullopt;
  }
  auto shared_text = sysfs::read_file(dir + "/shared_cpu_list");
  if (!shared_text) return std::nullopt;
  CacheLevel cache;
  cache.shared_processors = parse_cpu_list(*shared_text);
  if (cache.shared_processors.empty()) return std::nullopt;
  if (auto line_text = sysfs::read_file(dir + "/coherency_line_size")) {
    auto line = parse_decimal_u64(trim(*line_text));
    if (line && *line > 0) cache.line_size = *line;
  }
  cache.size = *size;
  cache.level = *level;
  return cache;
}

}  // namespace

std::optional<std::vector<CacheLevel>> detect(const std::string& cpu_root) {
  auto processors = sysfs::numbered_entries(cpu_root, "cpu", cpulist::kMaxProcessorId);
  if (!processors) return std::nullopt;
  // Sorting makes the result independent of the order in which the directory was listed, including
  // which caches fit under the limit.
  std::sort(processors->begin(), processors->end());
  std::vector<CacheLevel> caches;
  for (const auto& [number, cpu_dir] : *processors) {
    auto indexes = sysfs::numbered_entries(cpu_dir + "/cache", "index", 63);
    if (!indexes) continue;
    std::sort(indexes->begin(), indexes->end());
    for (const auto& [index, dir] : *indexes) {
      auto cache = read_cache_index(dir);
      // Equality covers the parsed sharing list, element by element. Two processors that both
      // report a level 2 cache shared by "0-1" add it once, while their private level 1 caches,
      // listing "0" and "1", differ and both stay.
      if (!cache || std::find(caches.begin(), caches.end(), *cache) != caches.end()) continue;
      caches.push_back(std::move(*cache));
      if (caches.size() == kMaxCacheLevels) return caches;
    }
  }
  if (caches.empty()) return std::nullopt;
  return caches;
}

}  // namespace barvik::topology::cpu::cache::linux
