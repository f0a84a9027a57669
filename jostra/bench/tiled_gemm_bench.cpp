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
// (bench/matmul.py reads this line to give its shares of the peak);
// `--all-threads <n>` times the blocked product at order n instead.
//
// `--tiles [threads] [mc kc panels width]...`: the AVX-512F f32 register
// tiles alone on packed blocks, on that many threads at once, against the
// FMA peak and against the tile's own instruction mix on level-1 data.
#include <sched.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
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
double tile_mix_avx512_f32(std::uint64_t);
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

// The processors of the affinity mask, in order.
std::vector<int> affinity_cpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

std::size_t affinity_threads() {
  const std::size_t n = affinity_cpus().size();
  return n > 0 ? n : std::max(1u, std::thread::hardware_concurrency());
}

// Runs work(t) (which returns its flops) on `threads` threads started
// together by a barrier, `rounds` times; the mean rate per thread of the
// best round, each thread's rate taken over its own time in that round.
// With `cpus`, thread t is first pinned to the t-th processor of the list
// (two unpinned loops can share a processor for a while after they start).
template <class Work>
double per_thread_gflops(std::size_t threads, int rounds, Work&& work, const std::vector<int>* cpus = nullptr) {
  std::vector<double> rate(threads * static_cast<std::size_t>(rounds), 0.0);
  std::barrier sync(static_cast<std::ptrdiff_t>(threads));
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back([&, t] {
    if (cpus != nullptr && t < cpus->size()) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET((*cpus)[t], &one);
      sched_setaffinity(0, sizeof(one), &one);
    }
    for (int r = 0; r < rounds; ++r) {
      sync.arrive_and_wait();
      const auto t0 = Clock::now();
      const double flops = work(t);
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      rate[static_cast<std::size_t>(r) * threads + t] = flops / s * 1e-9;
    }
  });
  for (std::thread& th : pool) th.join();
  double best = 0;
  for (int r = 0; r < rounds; ++r) {
    double sum = 0;
    for (std::size_t t = 0; t < threads; ++t) sum += rate[static_cast<std::size_t>(r) * threads + t];
    best = std::max(best, sum / static_cast<double>(threads));
  }
  return best;
}

// The FMA loop on `threads` pinned threads at once: the sum of the threads'
// rates, each timed over its own loop (best of several rounds). On a shared
// host one processor is often slower than the rest for a while; timing
// every loop over the common wall interval counted each processor at the
// slowest one's pace, and the blocked product, which shares its work out,
// then measured above that "peak" (920 against 909 GFLOP/s).
double all_threads_peak(double (*loop)(std::uint64_t), int lanes, int accs, std::size_t threads) {
  const std::uint64_t iterations = 20'000'000;
  const std::vector<int> cpus = affinity_cpus();
  const double per_thread = per_thread_gflops(
      threads, 5,
      [&](std::size_t) {
        volatile double sink = loop(iterations);
        (void)sink;
        return 2.0 * lanes * accs * static_cast<double>(iterations);
      },
      &cpus);
  return per_thread * static_cast<double>(threads);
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

// The register tiles alone on packed data: one packed A block (mc x kc)
// against `panels` packed B panels, in the blocked product's order (panel
// after panel, every row tile of the block against it), C (mc x panels*nr)
// kept between calls, so every operand is as hot as the blocked product
// finds it (mc 144, kc 384: B panels in the level-2 cache; kc <= 128 with
// one panel: everything in the level-1 cache).
struct TileShape {
  std::size_t mc, kc, panels, width;
};

struct TileData {
  const jostra::simd::GemmPiecesF32& pieces;
  TileShape shape;
  std::vector<float> c;
  float* apack;
  float* bpack;

  TileData(const jostra::simd::GemmPiecesF32& p, TileShape sh)
      : pieces(p), shape(sh), c(sh.mc * sh.panels * p.nr, 0.0f) {
    const std::size_t ldc = sh.panels * p.nr;
    std::mt19937 gen(2);
    std::uniform_real_distribution<float> dist(-1e-3f, 1e-3f);
    std::vector<float> a(sh.mc * sh.kc), b(sh.kc * ldc);
    for (float& x : a) x = dist(gen);
    for (float& x : b) x = dist(gen);
    apack = static_cast<float*>(std::aligned_alloc(64, sh.mc * sh.kc * sizeof(float)));
    bpack = static_cast<float*>(std::aligned_alloc(64, sh.kc * ldc * sizeof(float)));
    p.pack_a(a.data(), sh.kc, sh.mc, sh.kc, apack);
    for (std::size_t q = 0; q < sh.panels; ++q)
      p.pack_b(b.data() + q * p.nr, ldc, sh.kc, p.nr, bpack + q * sh.kc * p.nr);
  }
  ~TileData() {
    std::free(apack);
    std::free(bpack);
  }
  // About 2^28 flops.
  std::size_t calls() const {
    return std::max<std::size_t>(1, (std::size_t{1} << 27) / (shape.mc * shape.kc * shape.panels * shape.width));
  }
  double run(std::size_t calls) {
    for (std::size_t it = 0; it < calls; ++it)
      for (std::size_t q = 0; q < shape.panels; ++q)
        pieces.tiles(apack, shape.mc, shape.kc, bpack + q * shape.kc * pieces.nr, shape.width,
                     c.data() + q * pieces.nr, shape.panels * pieces.nr, false, nullptr, 0);
    return 2.0 * static_cast<double>(shape.mc) * shape.kc * shape.panels * shape.width * calls;
  }
};

// `--tiles [threads] [mc kc panels width]...`: the f32 register tiles of the
// AVX-512F family on packed data on `threads` threads at once (each with
// its own data), against two references measured the same way: the FMA
// loop's peak, and the tile's own instruction mix (the same loads,
// broadcasts and multiply-adds per step) on operands in the level-1 cache,
// which is the most the tile's loop can give on this processor.
void tiles_mode(std::size_t threads, int argc, char** argv) {
  const Isa best = jostra::simd::select_isa(jostra::simd::cpu_features());
  if (best != Isa::Avx512f) {
    std::printf("tiles mode measures the AVX-512F family only\n");
    return;
  }
  const jostra::simd::GemmPiecesF32& pieces = *jostra::simd::kernel_table(best)->gemm_pieces_f32;
  const std::uint64_t iterations = 20'000'000;
  const double peak = per_thread_gflops(threads, 11, [&](std::size_t) {
    volatile double sink = jostra_bench::peak_avx512_f32(iterations);
    (void)sink;
    return 2.0 * 16 * 24 * static_cast<double>(iterations);
  });
  const double mix = per_thread_gflops(threads, 11, [&](std::size_t) {
    volatile double sink = jostra_bench::tile_mix_avx512_f32(iterations);
    (void)sink;
    return 2.0 * 16 * 24 * static_cast<double>(iterations);
  });
  std::printf("threads %zu, per thread: FMA peak %.1f GFLOP/s, tile instruction mix in L1 %.1f (%.1f %% of peak)\n",
              threads, peak, mix, 100.0 * mix / peak);
  std::vector<TileShape> shapes{{144, 384, 8, 64}, {144, 768, 8, 64}, {144, 128, 8, 64}, {24, 128, 1, 64}};
  if (argc >= 4) shapes.clear();
  for (int i = 0; i + 3 < argc; i += 4)
    shapes.push_back({std::strtoul(argv[i], nullptr, 10), std::strtoul(argv[i + 1], nullptr, 10),
                      std::strtoul(argv[i + 2], nullptr, 10), std::strtoul(argv[i + 3], nullptr, 10)});
  for (const TileShape sh : shapes) {
    if (sh.width == 0 || sh.width > pieces.nr || sh.mc == 0 || sh.kc == 0 || sh.panels == 0) continue;
    std::vector<std::unique_ptr<TileData>> data;
    for (std::size_t t = 0; t < threads; ++t) data.push_back(std::make_unique<TileData>(pieces, sh));
    const std::size_t calls = data[0]->calls();
    const double g = per_thread_gflops(threads, 7, [&](std::size_t t) { return data[t]->run(calls); });
    std::printf("  mc %4zu kc %4zu panels %2zu width %2zu: %6.1f GFLOP/s per thread, %5.1f %% of peak, %5.1f %% of mix\n",
                sh.mc, sh.kc, sh.panels, sh.width, g, 100.0 * g / peak, 100.0 * g / mix);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--tiles") == 0) {
    tiles_mode(argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 1, argc - 3, argv + 3);
    return 0;
  }
  if (argc > 1 && std::strcmp(argv[1], "--all-threads") == 0) {
    const Isa best = jostra::simd::select_isa(jostra::simd::cpu_features());
    const std::size_t threads = affinity_threads();
    if (best == Isa::Portable) {
      std::printf("all_threads %zu f32_fma_peak_gflops 0 blocked_gemm_2048_gflops 0\n", threads);
      return 0;
    }
    // The peak is taken before and after the product and the higher one
    // kept: on a virtual machine the rate all processors reach together
    // moves by a third within seconds (as the host places its virtual
    // processors), and a peak caught at a slow moment would give the
    // product a share above 100 %.
    const auto peak_now = [&] {
      return best == Isa::Avx512f ? all_threads_peak(jostra_bench::peak_avx512_f32, 16, 24, threads)
                                  : all_threads_peak(jostra_bench::peak_avx2_f32, 8, 12, threads);
    };
    const double peak_before = peak_now();
    const std::size_t n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2048;
    const double gemm = blocked_gflops(best, n, threads);
    const double peak = std::max(peak_before, peak_now());
    std::printf("all_threads %zu f32_fma_peak_gflops %.1f blocked_gemm_%zu_gflops %.1f\n", threads, peak, n, gemm);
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
