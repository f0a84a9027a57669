// Single-thread tiled GEMM throughput against the processor's own FMA peak,
// both measured in this run.
//
// For each family the processor has (AVX-512F, AVX2+FMA) and each element
// type, C += A * B at n = 1024 (and a few smaller orders) is timed through
// the kernel table, best of several repetitions; the FMA peak of the same
// vector width is measured with a dependency-free FMA loop. Printed:
// GFLOP/s of the product, the peak, and their ratio.
//
// `--all-threads`: the machine's peak instead, with one thread per
// processor of the affinity mask running the FMA loop at the same time, and
// the threaded blocked product on as many threads; printed as
//   all_threads <threads> f32_fma_peak_gflops <x> blocked_gemm_2048_gflops <y>
// (bench/matmul.py reads this line to give its shares of the peak).
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "jostra/simd/tiling/blocked_gemm.hpp"

#include "jostra/simd/kernel_table.hpp"

namespace jostra_bench {
double peak_avx512_f32(std::uint64_t);
double peak_avx512_f64(std::uint64_t);
double peak_avx2_f32(std::uint64_t);
double peak_avx2_f64(std::uint64_t);
}  // namespace jostra_bench

namespace {

using Clock = std::chrono::steady_clock;
using jostra::simd::Isa;

template <class F>
double best_seconds(int reps, F&& f) {
  double best = 1e30;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = Clock::now();
    f();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (s < best) best = s;
  }
  return best;
}

double peak_gflops(double (*loop)(std::uint64_t), int lanes, int accs) {
  const std::uint64_t iterations = 2'000'000;
  volatile double sink = 0;
  const double s = best_seconds(40, [&] { sink = sink + loop(iterations); });
  return 2.0 * lanes * accs * static_cast<double>(iterations) / s * 1e-9;
}

template <class T>
double gemm_gflops(Isa isa, std::size_t n) {
  const jostra::simd::KernelTable* table = jostra::simd::kernel_table(isa);
  auto gemm = [&] {
    if constexpr (sizeof(T) == 4) return table->tiled_gemm_f32;
    else return table->tiled_gemm_f64;
  }();
  std::mt19937 gen(1);
  std::uniform_real_distribution<T> dist(-1, 1);
  std::vector<T> a(n * n), b(n * n), c(n * n, T(0));
  for (T& x : a) x = dist(gen);
  for (T& x : b) x = dist(gen);
  const int reps = n >= 1024 ? 12 : 40;
  const double s = best_seconds(reps, [&] { gemm(a.data(), a.size(), b.data(), b.size(), c.data(), c.size(), n, n, n); });
  return 2.0 * static_cast<double>(n) * n * n / s * 1e-9;
}

void family(const char* name, Isa isa, double peak32, double peak64) {
  std::printf("%-9s peak f32 %7.1f GFLOP/s, f64 %7.1f GFLOP/s (one core)\n", name, peak32, peak64);
  for (std::size_t n : {64, 256, 1024}) {
    const double g32 = gemm_gflops<float>(isa, n), g64 = gemm_gflops<double>(isa, n);
    std::printf("  n = %4zu  f32 %7.1f GFLOP/s (%5.1f %% of peak)   f64 %7.1f GFLOP/s (%5.1f %% of peak)\n", n, g32,
                100.0 * g32 / peak32, g64, 100.0 * g64 / peak64);
  }
}

std::size_t affinity_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

// The FMA loop on `threads` threads at once: the sum of their rates, each
// thread's rate taken over the same wall interval (best of several).
double all_threads_peak(double (*loop)(std::uint64_t), int lanes, int accs, std::size_t threads) {
  const std::uint64_t iterations = 20'000'000;
  double best = 0;
  for (int r = 0; r < 5; ++r) {
    std::vector<std::thread> pool;
    const auto t0 = Clock::now();
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back([&] {
      volatile double sink = loop(iterations);
      (void)sink;
    });
    for (std::thread& th : pool) th.join();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::max(best, 2.0 * lanes * accs * static_cast<double>(iterations) * threads / s * 1e-9);
  }
  return best;
}

void threads_runner(void*, std::size_t tasks, void (*task)(const void*, std::size_t), const void* context) {
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < tasks; ++t) pool.emplace_back(task, context, t);
  task(context, 0);
  for (std::thread& th : pool) th.join();
}

double blocked_gflops(Isa isa, std::size_t n, std::size_t threads) {
  const jostra::simd::KernelTable* table = jostra::simd::kernel_table(isa);
  std::mt19937 gen(1);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> a(n * n), b(n * n), c(n * n, 0.0f);
  for (float& x : a) x = dist(gen);
  for (float& x : b) x = dist(gen);
  const jostra::simd::tiling::GemmTaskRunner runner{&threads_runner, nullptr};
  const double s = best_seconds(8, [&] {
    jostra::simd::tiling::blocked_gemm(*table->gemm_pieces_f32, a.data(), n, b.data(), n, c.data(), n, n, n, n, true,
                                       threads, runner);
  });
  return 2.0 * static_cast<double>(n) * n * n / s * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--all-threads") == 0) {
    const Isa best = jostra::simd::select_isa(jostra::simd::cpu_features());
    const std::size_t threads = affinity_threads();
    if (best == Isa::Portable) {
      std::printf("all_threads %zu f32_fma_peak_gflops 0 blocked_gemm_2048_gflops 0\n", threads);
      return 0;
    }
    const double peak = best == Isa::Avx512f ? all_threads_peak(jostra_bench::peak_avx512_f32, 16, 24, threads)
                                             : all_threads_peak(jostra_bench::peak_avx2_f32, 8, 12, threads);
    std::printf("all_threads %zu f32_fma_peak_gflops %.1f blocked_gemm_2048_gflops %.1f\n", threads, peak,
                blocked_gflops(best, 2048, threads));
    return 0;
  }
  const Isa best = jostra::simd::select_isa(jostra::simd::cpu_features());
  if (best == Isa::Portable) {
    std::printf("no AVX2+FMA on this processor: nothing to measure\n");
    return 0;
  }
  if (best == Isa::Avx512f) {
    family("AVX-512F", Isa::Avx512f, peak_gflops(jostra_bench::peak_avx512_f32, 16, 24),
           peak_gflops(jostra_bench::peak_avx512_f64, 8, 24));
  }
  family("AVX2+FMA", Isa::Avx2Fma, peak_gflops(jostra_bench::peak_avx2_f32, 8, 12),
         peak_gflops(jostra_bench::peak_avx2_f64, 4, 12));
  return 0;
}
