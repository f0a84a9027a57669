// Feature detection against simulated processors, the fill-once cache
// (including a failed detection and racing first queries) and the kernel
// selection rule.
#include "jostra/simd/cpu_features.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "jostra/simd/dispatch.hpp"

namespace {

using jostra::simd::CpuFeatures;
using jostra::simd::CpuidRegisters;

// FMA, XSAVE, OSXSAVE and F16C are bits of ECX from CPUID leaf 1; AVX2 and AVX512F are bits of EBX
// from leaf 7.
constexpr std::uint32_t FMA = 1u << 12, XSAVE = 1u << 26, OSXSAVE = 1u << 27, F16C = 1u << 29;
constexpr std::uint32_t AVX2 = 1u << 5, AVX512F = 1u << 16;
// These are XCR0 state bits. The operating system must enable all bits of a mask before the
// registers are usable: bits 1 and 2 for YMM, and bits 5 to 7 in addition for ZMM.
constexpr std::uint64_t YMM = 0b110, ZMM = 0b1110'0000;

// Answers from plain fields and records which sensitive reads took place, so a case can check both
// the detected flags and the path taken to them.
struct FakeProbe final : jostra::simd::CpuidProbe {
  std::optional<std::uint32_t> max_leaf;
  std::uint32_t leaf1_ecx = 0, leaf7_ebx = 0;
  std::uint64_t xcr0 = 0;
  bool read_leaf7 = false, read_xcr0 = false;

  std::optional<std::uint32_t> max_basic_leaf() override { return max_leaf; }
  CpuidRegisters cpuid(std::uint32_t leaf, std::uint32_t) override {
    // Asking for a leaf above the maximum fails the test at once, because a real processor may
    // answer with data of another leaf, which would be mistaken for feature bits.
    EXPECT_TRUE(max_leaf && leaf <= *max_leaf) << "leaf " << leaf << " read beyond the maximum";
    if (leaf == 7) {
      read_leaf7 = true;
      return {0, leaf7_ebx, 0, 0};
    }
    return leaf == 1 ? CpuidRegisters{0, 0, leaf1_ecx, 0} : CpuidRegisters{};
  }
  // XGETBV raises an invalid-opcode fault on a real processor unless OSXSAVE is set. The fake
  // cannot fault, so it notes the read and the table says whether it was allowed.
  std::uint64_t xgetbv0() override {
    read_xcr0 = true;
    return xcr0;
  }
};

TEST(CpuFeaturesTest, DetectionRules) {
  struct Case {
    const char* what;
    std::optional<std::uint32_t> max_leaf;
    std::uint32_t leaf1_ecx, leaf7_ebx;
    std::uint64_t xcr0;
    std::optional<CpuFeatures> want;
    bool reads_leaf7, reads_xcr0;
  };
  const std::uint32_t os = XSAVE | OSXSAVE;
  // An empty optional means the processor could not be identified; CpuFeatures{} means it was
  // identified but nothing is usable. The YMM test needs both bits: 0b010 | ZMM lacks bit 2, so
  // every flag stays off although CPUID reports them all. With max leaf 6, FMA is still found from
  // leaf 1, while the leaf 7 features stay off.
  const Case cases[] = {
      {"everything", 7, os | FMA | F16C, AVX2 | AVX512F, YMM | ZMM, CpuFeatures{true, true, true}, true, true},
      {"AVX2 and FMA only", 7, os | FMA | F16C, AVX2, YMM, CpuFeatures{false, true, true}, true, true},
      {"AVX-512F bit but OS does not save ZMM", 7, os | FMA | F16C, AVX2 | AVX512F, YMM,
       CpuFeatures{false, true, true}, true, true},
      {"AVX-512F needs F16C", 7, os | FMA, AVX2 | AVX512F, YMM | ZMM, CpuFeatures{false, true, true}, true, true},
      {"AVX-512F needs FMA", 7, os | F16C, AVX2 | AVX512F, YMM | ZMM, CpuFeatures{false, true, false}, true, true},
      {"AVX2 without FMA", 7, os, AVX2, YMM, CpuFeatures{false, true, false}, true, true},
      {"OS does not save YMM", 7, os | FMA | F16C, AVX2 | AVX512F, 0b010 | ZMM, CpuFeatures{}, true, true},
      {"no OSXSAVE: XCR0 never read", 7, XSAVE | FMA | F16C, AVX2 | AVX512F, YMM | ZMM, CpuFeatures{}, false, false},
      {"no XSAVE: XCR0 never read", 7, OSXSAVE | FMA | F16C, AVX2 | AVX512F, YMM | ZMM, CpuFeatures{}, false, false},
      {"max leaf 6: leaf 7 never read", 6, os | FMA | F16C, AVX2 | AVX512F, YMM | ZMM, CpuFeatures{false, false, true},
       false, true},
      {"max leaf 0: cannot identify", 0, os, AVX2, YMM, std::nullopt, false, false},
      {"CPUID unavailable", std::nullopt, os, AVX2, YMM, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    // A new probe for each case starts with both read flags false, so a read in one case cannot
    // satisfy the next.
    FakeProbe probe;
    probe.max_leaf = c.max_leaf;
    probe.leaf1_ecx = c.leaf1_ecx;
    probe.leaf7_ebx = c.leaf7_ebx;
    probe.xcr0 = c.xcr0;
    EXPECT_EQ(jostra::simd::detect_cpu_features(probe), c.want) << c.what;
    EXPECT_EQ(probe.read_leaf7, c.reads_leaf7) << c.what;
    EXPECT_EQ(probe.read_xcr0, c.reads_xcr0) << c.what;
  }
}

TEST(CpuFeaturesTest, ProcessCacheAgreesWithDetection) {
  const std::optional<CpuFeatures> detected = jostra::simd::detect_cpu_features();
  // This must be an ASSERT, since the optional is dereferenced below. The cache is then queried
  // twice to cover the filling call and a later one.
  ASSERT_TRUE(detected.has_value());  // every x86-64 processor can be identified
  EXPECT_EQ(jostra::simd::cpu_features(), *detected);
  EXPECT_EQ(jostra::simd::cpu_features(), *detected);
}

// Detectors with observable call counts; each test resets its own counter.
std::atomic<int> detect_calls{0};
std::atomic<int> failures_left{0};
// Differs from the all-false CpuFeatures{}, so a fallback answer cannot pass for a successful
// detection.
const CpuFeatures SIMULATED{.avx512f = false, .avx2 = true, .fma = true};

std::optional<CpuFeatures> flaky_detector() {
  detect_calls.fetch_add(1);
  // fetch_sub returns the value before the decrement, so exactly the configured number of calls
  // fail: starting from 2, the calls see 2, 1 and 0, and the third succeeds. Later calls go
  // negative and keep succeeding.
  if (failures_left.fetch_sub(1) > 0) return std::nullopt;
  return SIMULATED;
}
std::optional<CpuFeatures> throwing_then_ok_detector() {
  // The call is counted before it throws, so a detection that unwinds still shows up in the total.
  // Only the first call after a reset sees 0.
  if (detect_calls.fetch_add(1) == 0) throw std::runtime_error("probe failed");
  return SIMULATED;
}

TEST(CpuFeatureCacheTest, FailedDetectionFallsBackAndIsRetried) {
  struct Case { const char* what; jostra::simd::CpuFeatureCache::Detector detector; int failures; };
  const Case cases[] = {{"answers nothing once", &flaky_detector, 1},
                        {"answers nothing twice", &flaky_detector, 2},
                        {"unwinds once", &throwing_then_ok_detector, 1}};
  for (const Case& c : cases) {
    detect_calls = 0;
    failures_left = c.failures;
    jostra::simd::CpuFeatureCache cache{c.detector};
    // While the detector fails, get() must return normally with all features off, even when the
    // detector throws, and must leave the cache unfilled so that the next call tries again.
    for (int i = 0; i < c.failures; ++i) {
      EXPECT_EQ(cache.get(), CpuFeatures{}) << c.what;
      EXPECT_FALSE(cache.filled()) << c.what << ": a failed detection must not be remembered";
    }
    EXPECT_EQ(cache.get(), SIMULATED) << c.what;
    EXPECT_TRUE(cache.filled()) << c.what;
    // Two failures followed by one success make three calls. The count must stay there after the
    // next get().
    EXPECT_EQ(detect_calls.load(), c.failures + 1) << c.what;
    EXPECT_EQ(cache.get(), SIMULATED) << c.what;
    EXPECT_EQ(detect_calls.load(), c.failures + 1) << c.what << ": a filled cache never detects again";
  }
}

TEST(CpuFeatureCacheTest, RacingFirstQueriesAllSeeTheSameFlags) {
  for (int round = 0; round < 20; ++round) {
    detect_calls = 0;
    failures_left = 0;
    jostra::simd::CpuFeatureCache cache{&flaky_detector};
    std::atomic<bool> go{false};
    // Each thread writes only its own element, and the joins below make those writes visible, so
    // the results need no lock. The spin on go makes the first queries likely to overlap.
    std::vector<CpuFeatures> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      // t is captured by value because the loop changes it while threads are running. The other
      // captures are references to locals that outlive the joins.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        seen[t] = cache.get();
      });
    }
    go = true;
    for (std::thread& th : threads) th.join();
    for (const CpuFeatures& f : seen) EXPECT_EQ(f, SIMULATED);
    // Several threads may detect before one of them fills the cache, so any count from 1 to 8 is
    // allowed. What must hold is that all of them get the same flags.
    EXPECT_GE(detect_calls.load(), 1);
    EXPECT_LE(detect_calls.load(), static_cast<int>(seen.size()));
  }
}

TEST(DispatchTest, SelectionRule) {
  using jostra::simd::Isa;
  struct Case { CpuFeatures f; Isa want; };
  // The flags are in the order avx512f, avx2, fma. AVX-512F decides on its own, while the AVX2
  // family needs FMA as well.
  const Case cases[] = {
      {{true, true, true}, Isa::Avx512f},
      {{true, false, false}, Isa::Avx512f},
      {{false, true, true}, Isa::Avx2Fma},
      {{false, true, false}, Isa::Portable},
      {{false, false, true}, Isa::Portable},
      {{false, false, false}, Isa::Portable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jostra::simd::select_isa(c.f), c.want) << c.f.avx512f << c.f.avx2 << c.f.fma;
  }
  // This equality holds only while no cap is set, so a test that sets one must clear it again.
  EXPECT_EQ(jostra::simd::active_isa(), jostra::simd::select_isa(jostra::simd::cpu_features()));
}

// The test cap lowers the family but never raises it above the processor's.
TEST(DispatchTest, TestCapLowersOnly) {
  using jostra::simd::Isa;
  const Isa own = jostra::simd::select_isa(jostra::simd::cpu_features());
  for (Isa cap : {Isa::Portable, Isa::Avx2Fma, Isa::Avx512f}) {
    jostra::simd::set_isa_cap_for_testing(cap);
    // The expected family is the lower of cap and own, which relies on the enum values rising from
    // Portable to Avx512f. On an AVX2 processor the three caps give Portable, Avx2Fma and Avx2Fma.
    const Isa want = static_cast<int>(cap) < static_cast<int>(own) ? cap : own;
    EXPECT_EQ(jostra::simd::active_isa(), want);
    // The portable family has no kernel table, so active_kernels() returns null for it and must be
    // checked before use.
    EXPECT_EQ(jostra::simd::active_kernels() == nullptr, want == Isa::Portable);
    if (want != Isa::Portable) {
      EXPECT_EQ(jostra::simd::active_kernels()->isa, want);
    }
  }
  // The cap outlives this test body, so leaving it set would change the family seen by later tests
  // in the process.
  jostra::simd::set_isa_cap_for_testing(std::nullopt);
  EXPECT_EQ(jostra::simd::active_isa(), own);
}

}  // namespace
