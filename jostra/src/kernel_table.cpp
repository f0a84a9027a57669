// The two kernel tables and the selection behind active_isa().
//
// This file is compiled for baseline x86-64: it only stores addresses of the
// kernels, which are defined in their own ISA translation units and are never
// called from here. A row stays null until its family's kernels are built;
// callers treat a null row as "no kernel" and run their portable loop.
#include "jostra/simd/kernel_table.hpp"

#include <atomic>

namespace jostra::simd {

namespace {

constinit const KernelTable AVX512F_KERNELS{
    .isa = Isa::Avx512f,
    .elementwise_binary_f32 = nullptr,
    .dot_f32 = nullptr,
    .dot_f64 = nullptr,
    .sum_f32 = nullptr,
    .abs_sum_f64 = nullptr,
    .abs_max_f64 = nullptr,
    .axpy_f32 = nullptr,
    .axpy_f64 = nullptr,
    .axpy_rows_f32 = nullptr,
    .axpy_rows_f64 = nullptr,
    .axpy_rows_batch_f32 = nullptr,
    .axpy_rows_batch_f64 = nullptr,
    .gemv_strided_f64 = nullptr,
    .gemv_transpose_strided_f64 = nullptr,
    .tiled_gemm_f32 = nullptr,
    .tiled_gemm_f64 = nullptr,
};

constinit const KernelTable AVX2_FMA_KERNELS{
    .isa = Isa::Avx2Fma,
    .elementwise_binary_f32 = nullptr,
    .dot_f32 = nullptr,
    .dot_f64 = nullptr,
    .sum_f32 = nullptr,
    .abs_sum_f64 = nullptr,
    .abs_max_f64 = nullptr,
    .axpy_f32 = nullptr,
    .axpy_f64 = nullptr,
    .axpy_rows_f32 = nullptr,
    .axpy_rows_f64 = nullptr,
    .axpy_rows_batch_f32 = nullptr,
    .axpy_rows_batch_f64 = nullptr,
    .gemv_strided_f64 = nullptr,
    .gemv_transpose_strided_f64 = nullptr,
    .tiled_gemm_f32 = nullptr,
    .tiled_gemm_f64 = nullptr,
};

// 0: no cap; otherwise 1 + the capped Isa. Relaxed: the cap is set by a test
// before the calls it governs, on the same thread or before starting others.
constinit std::atomic<std::uint8_t> ISA_CAP{0};

}  // namespace

Isa active_isa() noexcept {
  const Isa detected = select_isa(cpu_features());
  const std::uint8_t cap = ISA_CAP.load(std::memory_order_relaxed);
  if (cap == 0) return detected;
  const Isa capped = static_cast<Isa>(cap - 1);
  return static_cast<std::uint8_t>(capped) < static_cast<std::uint8_t>(detected) ? capped : detected;
}

const KernelTable* kernel_table(Isa isa) noexcept {
  switch (isa) {
    case Isa::Avx512f: return &AVX512F_KERNELS;
    case Isa::Avx2Fma: return &AVX2_FMA_KERNELS;
    case Isa::Portable: break;
  }
  return nullptr;
}

void set_isa_cap_for_testing(std::optional<Isa> cap) noexcept {
  ISA_CAP.store(cap ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*cap) + 1) : 0,
                std::memory_order_relaxed);
}

}  // namespace jostra::simd
