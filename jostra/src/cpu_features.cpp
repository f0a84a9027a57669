// CPUID/XGETBV feature detection and the process-wide feature cache.
//
// The register-state test matters as much as the CPUID bits: a kernel using
// YMM or ZMM registers faults on an OS that does not save them, so every flag
// also requires the XCR0 bits of the state it touches. Leaf 7 is only read
// when the processor reports it; reading an unsupported leaf returns the data
// of the highest supported leaf on Intel processors, which could fake flags.
#include "jostra/simd/cpu_features.hpp"

#include <cpuid.h>

namespace jostra::simd {
namespace {

constexpr std::uint32_t LEAF1_ECX_FMA = 1u << 12;
constexpr std::uint32_t LEAF1_ECX_XSAVE = 1u << 26;
constexpr std::uint32_t LEAF1_ECX_OSXSAVE = 1u << 27;
constexpr std::uint32_t LEAF1_ECX_F16C = 1u << 29;
constexpr std::uint32_t LEAF7_EBX_AVX2 = 1u << 5;
constexpr std::uint32_t LEAF7_EBX_AVX512F = 1u << 16;
constexpr std::uint64_t XCR0_SSE_AVX = (1u << 1) | (1u << 2);
constexpr std::uint64_t XCR0_OPMASK_ZMM = (1u << 5) | (1u << 6) | (1u << 7);

class HardwareProbe final : public CpuidProbe {
 public:
  std::optional<std::uint32_t> max_basic_leaf() override {
    // __get_cpuid_max answers 0 when CPUID itself is unavailable.
    const unsigned int max = __get_cpuid_max(0, nullptr);
    if (max == 0) return std::nullopt;
    return max;
  }
  CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) override {
    unsigned int a = 0, b = 0, c = 0, d = 0;
    __cpuid_count(leaf, subleaf, a, b, c, d);
    return {a, b, c, d};
  }
  std::uint64_t xgetbv0() override {
    // Encoded as an instruction rather than the _xgetbv intrinsic so that
    // this baseline translation unit needs no -mxsave.
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (std::uint64_t{hi} << 32) | lo;
  }
};

std::optional<CpuFeatures> detect_hardware() { return detect_cpu_features(); }

constinit CpuFeatureCache CPU_FEATURES{&detect_hardware};

}  // namespace

std::optional<CpuFeatures> detect_cpu_features(CpuidProbe& probe) {
  const std::optional<std::uint32_t> max_leaf = probe.max_basic_leaf();
  if (!max_leaf || *max_leaf < 1) return std::nullopt;

  const CpuidRegisters leaf1 = probe.cpuid(1, 0);
  const bool os_saves_state = (leaf1.ecx & LEAF1_ECX_XSAVE) && (leaf1.ecx & LEAF1_ECX_OSXSAVE);
  if (!os_saves_state) return CpuFeatures{};
  const std::uint64_t xcr0 = probe.xgetbv0();
  const bool ymm_state = (xcr0 & XCR0_SSE_AVX) == XCR0_SSE_AVX;
  const bool zmm_state = ymm_state && (xcr0 & XCR0_OPMASK_ZMM) == XCR0_OPMASK_ZMM;

  const std::uint32_t leaf7_ebx = *max_leaf >= 7 ? probe.cpuid(7, 0).ebx : 0;
  const bool fma_bit = (leaf1.ecx & LEAF1_ECX_FMA) != 0;

  CpuFeatures features;
  features.avx2 = ymm_state && (leaf7_ebx & LEAF7_EBX_AVX2);
  features.fma = ymm_state && fma_bit;
  features.avx512f = zmm_state && (leaf7_ebx & LEAF7_EBX_AVX512F) && fma_bit && (leaf1.ecx & LEAF1_ECX_F16C);
  return features;
}

std::optional<CpuFeatures> detect_cpu_features() {
  HardwareProbe probe;
  return detect_cpu_features(probe);
}

CpuFeatures CpuFeatureCache::get() noexcept {
  // Relaxed is enough: the byte is the whole state, no other memory is
  // published with it, and every thread that detects stores the same value.
  std::uint8_t word = word_.load(std::memory_order_relaxed);
  if (!(word & FILLED)) {
    std::optional<CpuFeatures> detected;
    try {
      detected = detect_();
    } catch (...) {
      // A detector that fails by unwinding is treated like one that could
      // not identify the processor: portable code for now, retry later.
      detected = std::nullopt;
    }
    if (!detected) return CpuFeatures{};
    word = FILLED | (detected->avx512f ? AVX512F : 0) | (detected->avx2 ? AVX2 : 0) | (detected->fma ? FMA : 0);
    word_.store(word, std::memory_order_relaxed);
  }
  return CpuFeatures{.avx512f = (word & AVX512F) != 0, .avx2 = (word & AVX2) != 0, .fma = (word & FMA) != 0};
}

CpuFeatures cpu_features() noexcept { return CPU_FEATURES.get(); }

bool cpu_features_detected() noexcept { return CPU_FEATURES.filled(); }

}  // namespace jostra::simd
