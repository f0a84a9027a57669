// Environment parsing for the allocator options.
//
// Values are at most 31 bytes of UTF-8, trimmed of Unicode white space. The
// parsers work on the raw bytes without allocating: they run inside the
// allocator's first cold path.
#include "kaldurine/local/options.hpp"

#include <cstdlib>

#include "kaldurine/core/options.hpp"
#include "kaldurine/decay/decay.hpp"
#include "kaldurine/prof/sampler.hpp"

namespace kaldurine::local {

// Turns environment variables into allocator settings, once per process. `init_options_from_env`
// claims the flag below, then reads each variable through `env_text`, which bounds its length, and
// `trimmed`, which checks the UTF-8 and strips outer white space, before a boolean or integer
// parser sees it. Unset, overlong, malformed and out-of-range values all come back as an empty
// optional, so a bad value leaves the existing setting alone. Accepted values go to relaxed
// atomics, or start the decay engine, the profiler or the leak detector.
std::atomic<bool> OPTIONS_INIT{false};

namespace {

constexpr std::uint64_t kDefaultSampleInterval = 524288;

// Decodes one UTF-8 code point at text[i]; its length, 0 when invalid.
std::size_t decode(std::string_view text, std::size_t i, std::uint32_t* code) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  std::uint32_t value;
  if (lead < 0x80) {
    *code = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    // The lead byte's marker bits are masked off and each later byte adds six bits. For C2 A0,
    // 0xC2 & 0x1F gives 2, and (2 << 6) | 0x20 gives 0xA0, the no-break space.
    length = 2;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to text[i + length - 1].
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
  // The minimum for each length rejects overlong forms: C0 80 decodes to 0, below 0x80. Surrogates
  // and values past U+10FFFF are not valid UTF-8 either.
  if (value < kMin[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return length;
}

bool is_white_space(std::uint32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The trimmed text, or none when the bytes are not UTF-8.
std::optional<std::string_view> trimmed(std::string_view text) noexcept {
  // Starting `first` at the size marks that no visible character has been seen; no real index can
  // equal it.
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t code = 0;
    const std::size_t length = decode(text, i, &code);
    if (length == 0) return std::nullopt;
    if (!is_white_space(code)) {
      if (first == text.size()) first = i;
      // Moves past each visible character, so inner white space survives and only the tail is cut.
      // " 12 " ends with first = 1 and end = 3, giving "12".
      end = i + length;
    }
    i += length;
  }
  if (first == text.size()) return std::string_view{};
  return text.substr(first, end - first);
}

// The view borrows the environment's own storage, so it must be used before the variable is
// changed.
std::optional<std::string_view> env_text(const char* name) noexcept {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::size_t length = 0;
  while (value[length] != '\0' && length < 32) ++length;
  // A value of 32 bytes or more counts as unset rather than being cut short, since a truncated
  // number would still parse, but as a different one.
  if (length >= 32) return std::nullopt;
  return std::string_view(value, length);
}

// Folds ASCII letters in `text` only, so `word` must be passed in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view word) noexcept {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<bool> parse_bool_text(std::string_view raw) noexcept {
  const std::optional<std::string_view> text = trimmed(raw);
  if (!text) return std::nullopt;
  if (*text == "1" || equals_ignoring_case(*text, "true")) return true;
  if (*text == "0" || equals_ignoring_case(*text, "false")) return false;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_usize_text(std::string_view raw) noexcept {
  const std::optional<std::string_view> trimmed_text = trimmed(raw);
  if (!trimmed_text) return std::nullopt;
  std::string_view text = *trimmed_text;
  // One plus sign is allowed. "+5" gives 5, while "+" alone leaves nothing and "++5" fails at the
  // digit check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // 18446744073709551615 is the largest value accepted; with a final 6 instead, the addition
    // overflows and the whole text is rejected, not clamped.
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, std::uint64_t(c - '0'), &value)) {
      return std::nullopt;
    }
  }
  return value;
}

std::optional<bool> parse_env_bool(const char* name) noexcept {
  const std::optional<std::string_view> text = env_text(name);
  return text ? parse_bool_text(*text) : std::nullopt;
}

std::optional<std::uint64_t> parse_env_usize(const char* name) noexcept {
  const std::optional<std::string_view> text = env_text(name);
  return text ? parse_usize_text(*text) : std::nullopt;
}

void init_options_from_env() noexcept {
  // The relaxed load spares later calls the read-modify-write; the exchange picks one winner among
  // racing first calls. The flag is set before any parsing, so a nested call returns at once, and
  // a losing thread does not wait for the winner's stores.
  if (OPTIONS_INIT.load(std::memory_order_relaxed) || OPTIONS_INIT.exchange(true, std::memory_order_acq_rel)) return;
  namespace opt = core::options;
  if (auto value = parse_env_usize("KALDURINE_MAX_RETAINED_SEGMENTS")) {
    opt::MAX_RETAINED_SEGMENTS.store(*value < opt::kMaxRetainedSegmentsLimit ? *value : opt::kMaxRetainedSegmentsLimit,
                                     std::memory_order_relaxed);
  }
  if (auto value = parse_env_bool("KALDURINE_ENABLE_HUGEPAGE_HINT")) {
    opt::ENABLE_HUGEPAGE_HINT.store(*value, std::memory_order_relaxed);
  }
  if (auto value = parse_env_usize("KALDURINE_PURGE_CADENCE_MS")) {
    opt::PURGE_CADENCE_MS.store(*value, std::memory_order_relaxed);
    // A cadence of 0 is stored but does not start the engine.
    if (*value != 0) decay::init_decay_engine();
  }
  // Comparing the optional with true requires a present, true value; unset and unparsable both
  // leave profiling off. An explicit interval of 0 is kept, as the default only replaces a missing
  // one.
  if (parse_env_bool("KALDURINE_PROF") == true) {
    prof::enable_profiling(parse_env_usize("KALDURINE_PROF_SAMPLE_INTERVAL").value_or(kDefaultSampleInterval));
  }
  if (parse_env_bool("KALDURINE_LEAK_DETECTOR") == true) prof::enable_leak_detector();
}

}  // namespace kaldurine::local
