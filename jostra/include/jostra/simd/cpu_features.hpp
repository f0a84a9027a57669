// The processor's SIMD features and their process-wide cache.
//
// Three flags matter to the kernel selection: AVX-512F, AVX2 and FMA. A flag
// is set only when the processor reports the instructions AND the operating
// system saves the register state they use (XGETBV), since executing them
// otherwise faults. The cache is one atomic byte: it starts "not detected",
// the first query runs the detection and stores the answer, and it never
// changes afterwards. Queries take no lock; threads that race on the first
// query may each detect and each store the same value.
//
// Detection reads the processor through a `CpuidProbe`, so the decision
// rules can be exercised with any simulated processor.
#pragma once

#ifdef JOSTRA_KERNEL_UNIT
#error "baseline-only header in a kernel unit: include jostra/simd/kernel_types.hpp"
#endif

#include <atomic>
#include <cstdint>
#include <optional>

namespace jostra::simd {

struct CpuFeatures {
  bool avx512f = false;
  bool avx2 = false;
  bool fma = false;
  friend constexpr bool operator==(const CpuFeatures&, const CpuFeatures&) = default;
};

struct CpuidRegisters {
  std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Source of the raw identification registers.
class CpuidProbe {
 public:
  // The highest basic CPUID leaf, or nothing when CPUID cannot be executed.
  virtual std::optional<std::uint32_t> max_basic_leaf() = 0;
  // CPUID of a leaf not above max_basic_leaf().
  virtual CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t subleaf) = 0;
  // XCR0; only called after CPUID leaf 1 reported XSAVE and OSXSAVE.
  virtual std::uint64_t xgetbv0() = 0;

 protected:
  ~CpuidProbe() = default;
};

// Decides the three flags from the probe. Nothing when the processor cannot
// be identified; the caller then uses no SIMD kernel.
std::optional<CpuFeatures> detect_cpu_features(CpuidProbe& probe);

// Detection on the processor this code runs on.
std::optional<CpuFeatures> detect_cpu_features();

// A lock-free, fill-once cache of the feature flags. Trivially destructible,
// so a process-wide instance needs no static destructor.
class CpuFeatureCache {
 public:
  using Detector = std::optional<CpuFeatures> (*)();

  constexpr explicit CpuFeatureCache(Detector detect) noexcept : detect_(detect) {}

  // The cached flags; runs the detection when the cache is still empty. A
  // failed detection answers "no features" for this query and leaves the
  // cache empty, so a later query detects again instead of inheriting the
  // failure.
  CpuFeatures get() noexcept;

  // Whether a detection has filled the cache.
  bool filled() const noexcept { return (word_.load(std::memory_order_relaxed) & FILLED) != 0; }

 private:
  static constexpr std::uint8_t FILLED = 1u << 0;
  static constexpr std::uint8_t AVX512F = 1u << 1;
  static constexpr std::uint8_t AVX2 = 1u << 2;
  static constexpr std::uint8_t FMA = 1u << 3;

  Detector detect_;
  std::atomic<std::uint8_t> word_{0};
};

// The process-wide feature flags of this processor.
CpuFeatures cpu_features() noexcept;

// Whether the process-wide cache holds a detected answer (false before the
// first query and after a failed detection).
bool cpu_features_detected() noexcept;

}  // namespace jostra::simd
