// The two kernel tables and the selection behind active_isa().
//
// This file is compiled for baseline x86-64: it only stores addresses of the
// kernels, which are defined in their own ISA translation units and are never
// called from here. Every family fills every row.
#include "jostra/simd/kernel_table.hpp"

#include <atomic>
#include <cstdint>

#include "dispatch/vector_kernels.hpp"

namespace jostra::simd {

namespace {

// The f32 and f64 entries often name the same overloaded function, and the type of the field picks
// the overload. Designated initializers have to follow the order in which KernelTable declares its
// fields, so a new kernel goes in at its declared place in both tables. constinit guarantees that
// the addresses are in place before dynamic initialization runs, so start-up code in another
// translation unit can already use the table.
constinit const KernelTable AVX512F_KERNELS{
    .isa = Isa::Avx512f,
    .elementwise_binary_f32 = dispatch::binary::dispatch_elementwise_binary_avx512f,
    .elementwise_rows_f32 = dispatch::binary::dispatch_elementwise_rows_avx512f,
    .dot_f32 = dispatch::dot::dispatch_dot_avx512f,
    .dot_f64 = dispatch::dot::dispatch_dot_avx512f,
    .dot_rows_f32 = dispatch::dot::dispatch_dot_rows_avx512f,
    .dot_rows_f64 = dispatch::dot::dispatch_dot_rows_avx512f,
    .sum_f32 = dispatch::sum::dispatch_sum_avx512f,
    .abs_sum_f64 = dispatch::abs_reduce::dispatch_abs_sum_avx512f,
    .abs_max_f64 = dispatch::abs_reduce::dispatch_abs_max_avx512f,
    .abs_max_index_f64 = dispatch::abs_reduce::dispatch_abs_max_index_avx512f,
    .displaced_rows_f64 = dispatch::abs_reduce::dispatch_displaced_rows_avx512f,
    .axpy_f32 = dispatch::axpy::dispatch_axpy_avx512f,
    .axpy_f64 = dispatch::axpy::dispatch_axpy_avx512f,
    .axpy_rows_f32 = dispatch::axpy::dispatch_axpy_rows_avx512f,
    .axpy_rows_f64 = dispatch::axpy::dispatch_axpy_rows_avx512f,
    .axpy_rows_batch_f32 = dispatch::axpy::dispatch_axpy_rows_batch_avx512f,
    .axpy_rows_batch_f64 = dispatch::axpy::dispatch_axpy_rows_batch_avx512f,
    .axpy_rows_fold_f32 = dispatch::axpy::dispatch_axpy_rows_fold_avx512f,
    .axpy_rows_fold_f64 = dispatch::axpy::dispatch_axpy_rows_fold_avx512f,
    .gemv_strided_f64 = dispatch::gemv_strided::dispatch_gemv_strided_avx512f,
    .gemv_transpose_strided_f64 = dispatch::gemv_transpose_strided::dispatch_gemv_transpose_strided_avx512f,
    .rotate_rows_f64 = dispatch::factorization::dispatch_rotate_rows_avx512f,
    .rotate_rows_max_index_f64 = dispatch::factorization::dispatch_rotate_rows_max_index_avx512f,
    .rotate_chain_f64 = dispatch::factorization::dispatch_rotate_chain_avx512f,
    .rotate_pairs_f64 = dispatch::factorization::dispatch_rotate_pairs_avx512f,
    .reflect_rows_f64 = dispatch::factorization::dispatch_reflect_rows_avx512f,
    .add_column_squares_f64 = dispatch::factorization::dispatch_add_column_squares_avx512f,
    .transpose_f64 = dispatch::factorization::dispatch_transpose_avx512f,
    .axpy_amax_f64 = dispatch::factorization::dispatch_axpy_amax_avx512f,
    .eliminate_rows_amax_f64 = dispatch::factorization::dispatch_eliminate_rows_amax_avx512f,
    .tiled_gemm_f32 = &dispatch::gemm::dispatch_tiled_gemm_avx512f,
    .tiled_gemm_f64 = &dispatch::gemm::dispatch_tiled_gemm_avx512f,
    .gemm_pieces_f32 = &dispatch::gemm::GEMM_PIECES_AVX512F_F32,
    .gemm_pieces_f64 = &dispatch::gemm::GEMM_PIECES_AVX512F_F64,
};

// Both variants of a kernel share one signature, so an entry with the wrong suffix here would
// still compile and would then run AVX-512F instructions on a processor selected for AVX2 only.
// Check the suffix on each line when adding a row.
constinit const KernelTable AVX2_FMA_KERNELS{
    .isa = Isa::Avx2Fma,
    .elementwise_binary_f32 = dispatch::binary::dispatch_elementwise_binary_avx2_fma,
    .elementwise_rows_f32 = dispatch::binary::dispatch_elementwise_rows_avx2_fma,
    .dot_f32 = dispatch::dot::dispatch_dot_avx2_fma,
    .dot_f64 = dispatch::dot::dispatch_dot_avx2_fma,
    .dot_rows_f32 = dispatch::dot::dispatch_dot_rows_avx2_fma,
    .dot_rows_f64 = dispatch::dot::dispatch_dot_rows_avx2_fma,
    .sum_f32 = dispatch::sum::dispatch_sum_avx2_fma,
    .abs_sum_f64 = dispatch::abs_reduce::dispatch_abs_sum_avx2_fma,
    .abs_max_f64 = dispatch::abs_reduce::dispatch_abs_max_avx2_fma,
    .abs_max_index_f64 = dispatch::abs_reduce::dispatch_abs_max_index_avx2_fma,
    .displaced_rows_f64 = dispatch::abs_reduce::dispatch_displaced_rows_avx2_fma,
    .axpy_f32 = dispatch::axpy::dispatch_axpy_avx2_fma,
    .axpy_f64 = dispatch::axpy::dispatch_axpy_avx2_fma,
    .axpy_rows_f32 = dispatch::axpy::dispatch_axpy_rows_avx2_fma,
    .axpy_rows_f64 = dispatch::axpy::dispatch_axpy_rows_avx2_fma,
    .axpy_rows_batch_f32 = dispatch::axpy::dispatch_axpy_rows_batch_avx2_fma,
    .axpy_rows_batch_f64 = dispatch::axpy::dispatch_axpy_rows_batch_avx2_fma,
    .axpy_rows_fold_f32 = dispatch::axpy::dispatch_axpy_rows_fold_avx2_fma,
    .axpy_rows_fold_f64 = dispatch::axpy::dispatch_axpy_rows_fold_avx2_fma,
    .gemv_strided_f64 = dispatch::gemv_strided::dispatch_gemv_strided_avx2_fma,
    .gemv_transpose_strided_f64 = dispatch::gemv_transpose_strided::dispatch_gemv_transpose_strided_avx2_fma,
    .rotate_rows_f64 = dispatch::factorization::dispatch_rotate_rows_avx2_fma,
    .rotate_rows_max_index_f64 = dispatch::factorization::dispatch_rotate_rows_max_index_avx2_fma,
    .rotate_chain_f64 = dispatch::factorization::dispatch_rotate_chain_avx2_fma,
    .rotate_pairs_f64 = dispatch::factorization::dispatch_rotate_pairs_avx2_fma,
    .reflect_rows_f64 = dispatch::factorization::dispatch_reflect_rows_avx2_fma,
    .add_column_squares_f64 = dispatch::factorization::dispatch_add_column_squares_avx2_fma,
    .transpose_f64 = dispatch::factorization::dispatch_transpose_avx2_fma,
    .axpy_amax_f64 = dispatch::factorization::dispatch_axpy_amax_avx2_fma,
    .eliminate_rows_amax_f64 = dispatch::factorization::dispatch_eliminate_rows_amax_avx2_fma,
    .tiled_gemm_f32 = &dispatch::gemm::dispatch_tiled_gemm_avx2_fma,
    .tiled_gemm_f64 = &dispatch::gemm::dispatch_tiled_gemm_avx2_fma,
    .gemm_pieces_f32 = &dispatch::gemm::GEMM_PIECES_AVX2_FMA_F32,
    .gemm_pieces_f64 = &dispatch::gemm::GEMM_PIECES_AVX2_FMA_F64,
};

// The table active_kernels() answers once it is known: the table's address
// (null for portable code) with bit 0 set; 0 while unknown. Relaxed: the
// tables are constant data, so the address is all a reader needs.
constinit std::atomic<std::uintptr_t> ACTIVE_TABLE{0};

// 0: no cap; otherwise 1 + the capped Isa. Relaxed: the cap is set by a test
// before the calls it governs, on the same thread or before starting others.
constinit std::atomic<std::uint8_t> ISA_CAP{0};

}  // namespace

// Answers the lower of the detected family and the test cap. It works this out on each call; only
// active_kernels() remembers a result.
Isa active_isa() noexcept {
  const Isa detected = select_isa(cpu_features());
  const std::uint8_t cap = ISA_CAP.load(std::memory_order_relaxed);
  if (cap == 0) return detected;
  // Undoes the offset of one that set_isa_cap_for_testing() adds: a stored 1 stands for the Isa of
  // value 0, a stored 2 for value 1.
  const Isa capped = static_cast<Isa>(cap - 1);
  // The comparison is on the enumerators' numbers, so Isa has to be numbered from the least to the
  // most capable family. A cap can only lower the choice: with detected value 1 and cap value 2
  // the answer stays 1, so a test cannot force kernels the processor lacks.
  return static_cast<std::uint8_t>(capped) < static_cast<std::uint8_t>(detected) ? capped : detected;
}

// Gives the table to call through, or null when the portable code is to be used, so callers must
// test the result. Threads that arrive together before the word is set may each run the selection;
// under an unchanged cap and a successful detection they store the same word, so no lock is
// needed.
const KernelTable* active_kernels() noexcept {
  const std::uintptr_t word = ACTIVE_TABLE.load(std::memory_order_relaxed);
  // Bit 0 is free for the mark because a table holding pointers is aligned to more than one byte.
  // The mark tells a remembered null (word 1, which masks to 0) from a word not yet set (0);
  // without it portable machines would repeat the selection on every call.
  if ((word & 1u) != 0) [[likely]] return reinterpret_cast<const KernelTable*>(word & ~std::uintptr_t{1});
  const KernelTable* table = kernel_table(active_isa());
  // A failed feature detection answers portable code for this call only and
  // is retried later, so only a detected answer is remembered.
  if (cpu_features_detected()) {
    // For portable code the table is null and the word stored is 1, so the fast path serves that
    // answer too.
    ACTIVE_TABLE.store(reinterpret_cast<std::uintptr_t>(table) | 1u, std::memory_order_relaxed);
  }
  return table;
}

// Turns the null of active_kernels() into the portable record, so the caller gets a usable
// reference on every processor and needs no test of its own.
const GemmPiecesF32& active_gemm_pieces_f32() noexcept {
  const KernelTable* table = active_kernels();
  return table ? *table->gemm_pieces_f32 : portable_gemm_pieces_f32();
}

// Takes the same route as the f32 accessor. The two records belong to one family as long as no cap
// change and no retried detection falls between the calls.
const GemmPiecesF64& active_gemm_pieces_f64() noexcept {
  const KernelTable* table = active_kernels();
  return table ? *table->gemm_pieces_f64 : portable_gemm_pieces_f64();
}

// A plain lookup that consults neither the processor nor the cap: asking for a family returns its
// table even where its kernels cannot run. The caller has to know that the processor supports it
// before calling through the result.
const KernelTable* kernel_table(Isa isa) noexcept {
  // There is no default label, so compilers that warn about unhandled enumerators can point here
  // when a family is added.
  switch (isa) {
    case Isa::Avx512f: return &AVX512F_KERNELS;
    case Isa::Avx2Fma: return &AVX2_FMA_KERNELS;
    case Isa::Portable: break;
  }
  return nullptr;
}

// Sets the cap, or lifts it when given nullopt. Table pointers and pieces references obtained
// earlier are not affected, so fetch them again after the call.
void set_isa_cap_for_testing(std::optional<Isa> cap) noexcept {
  // The added one keeps 0 free for "no cap"; otherwise capping at the Isa of value 0 would look
  // like lifting the cap. The outer cast brings the sum, an int after promotion, back to the
  // stored width.
  ISA_CAP.store(cap ? static_cast<std::uint8_t>(static_cast<std::uint8_t>(*cap) + 1) : 0,
                std::memory_order_relaxed);
  // Drops the remembered table so that the next active_kernels() selects again under the new cap.
  // Without this a cap set after the first kernel call would change active_isa() but not the
  // kernels that run.
  ACTIVE_TABLE.store(0, std::memory_order_relaxed);
}

}  // namespace jostra::simd
