// How many threads a matrix product (or a stack of them) runs on.
//
// The one idea: a cost model, not a size threshold. A product's time on T
// threads is the time of its largest part (the split of C the driver will
// use, priced at the single-core rate of the active kernel family) plus,
// for T > 1, the cost of starting and joining the workers; the cheapest T
// wins. Starting parked workers costs far more than joining awake ones, so
// an isolated product is priced with the wake-up and a product that follows
// another within a short window (a stream of calls, which keeps the workers
// spinning) with the hot fork-join. A stream of products that all ran
// serially has parked workers all the same: it pays the wake-up once when
// the products it is expected to go on with win it back (the wake-up is
// shared over as many products as the stream has had so far). Nothing here
// starts a worker: a product too small to ever gain is decided before the
// executor is looked at.
#pragma once

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <optional>

#include "tavrel/executor/costs.hpp"

namespace sorn_ops::application::matrix {

// ---------------------------------------------------------------- constants
// Measured on the 8-processor AVX-512 VM this engine is tuned on.

// Single-core f32 multiply-add rate of the register-tiled kernels, in flops
// per nanosecond (one multiply-add = 2 flops): a 64^3 product takes about
// 2.5 us on one AVX-512 core (210 flop/ns); AVX2 has half the lanes, the
// portable loops a library fma per element. f64 runs at half the rate.
inline constexpr double GEMM_FLOPS_PER_NS_AVX512 = 200.0;
inline constexpr double GEMM_FLOPS_PER_NS_AVX2 = 100.0;
inline constexpr double GEMM_FLOPS_PER_NS_PORTABLE = 2.0;
// A product on one thread whose B is packed first copies all of B at about
// this many bytes per nanosecond before its kernels run: one AVX-512 core,
// 64^3 (B read in place) about 2.5 us, 128^3 (B packed, 64 KiB) 26.8 us
// where eight times the 64^3 rate gives 20 us, the rest the copy. Left out,
// the serial 128^3 was priced at 21 us and a stream of them went serial
// whenever a few late task starts raised the observed join above 10 us,
// although the parallel product took 19-21 us and the serial one 27-30 us.
inline constexpr double SERIAL_PACK_BYTES_PER_NS = 10.0;
// Writing C costs the tiled product about this much per element beyond its
// multiply-adds: a short k leaves the tiles bound by C's stores (each line
// read for ownership, then written). One AVX-512 core, the product repeated
// back to back: 1000 x k @ k x 1000 at k = 2, 8, 16 took 189, 447, 375 us,
// 2000 x k @ k x 2000 at k = 2, 8, 16 1.45, 1.50, 1.55 ms, where the
// multiply-adds account for 20 to 640 us; at k = 128 the rate leaves
// 0.3-0.5 ns an element. Priced by its flops alone, 2000 x 2 @ 2 x 2000
// (80 us) stayed serial rather than wake the workers, at 1.5 to 5 ms a call.
inline constexpr double GEMM_OUTPUT_ELEMENT_NS = 0.3;
// The row-update and dot routes stream B (or A) without reuse: about one
// multiply-add per element loaded, bounded by one core's memory bandwidth.
inline constexpr double STREAMING_FLOPS_PER_NS = 8.0;
// An empty fork-join on awake (spinning) workers, as the executor measures
// it (tavrel/executor/costs.hpp).
inline constexpr double FORK_JOIN_NS = static_cast<double>(tavrel::executor::kForkJoinHotNs);
// Each task handed to a worker adds its submission and completion.
inline constexpr double PER_TASK_NS = 250.0;
// Waking parked workers for one loop, as the executor measures it.
inline constexpr double WAKE_NS = static_cast<double>(tavrel::executor::kForkJoinParkedNs);
// The join cost actually observed replaces the hot fork-join while it is
// larger: a run's sample is the fork-join plus the time until its last task
// started, averaged. Parked workers, or processors busy with other work,
// make tasks start late, and small products then stay serial. An
// observation is forgotten with this time constant.
inline constexpr double JOIN_MEMORY_NS = 100'000'000.0;
// A sample above the estimate counts at most this many times the estimate
// (see ParallelRunTimer), so a run raises it by at most 6.25 %. A 128^3
// stream on 8 threads, with other processes at a load of 4-5, saw about one
// run in 30 start its last thread 10-200 us late and the others 1-3 us:
// with a bound of 2 three such runs close together took the estimate past
// the serial product's time, and the stream then ran serially (30-45 us a
// product) instead of on the workers (21-27 us). Joins that stay slow still
// raise it geometrically: from the hot fork-join to three times it in about
// 18 runs.
inline constexpr double JOIN_SAMPLE_GROWTH = 1.25;
// Candidate products that follow each other within this long form a
// stream: the workers' spin window, so that a stream that goes parallel
// keeps them awake from one product to the next.
inline constexpr std::uint64_t STREAM_WINDOW_NS = tavrel::executor::kWorkerSpinNs;
// The workers are taken to be awake while the last parallel run ended less
// than this long ago: three quarters of their spin window, so that a worker
// about to park is not priced as a spinning one.
inline constexpr std::uint64_t AWAKE_WINDOW_NS = tavrel::executor::kWorkerSpinNs / 4 * 3;
// From this many flops (a 256^3 product) the serial time alone is of the
// order of the wake-up, so the product always goes to the workers: the
// wake-up is paid at most once and the following products find them awake.
inline constexpr double ALWAYS_PARALLEL_FLOPS = 2.0 * 256 * 256 * 256;
// Cost of one product of a dense stack beyond the register-tiled rate
// (batch_product_ns): a fixed part per product (the batch's pointers and
// the kernel's dispatch) and a part per (row, term) pair, the broadcast of
// A[i, p] and the short chains that a narrow product cannot hide behind
// other rows. Measured one product after the other on one AVX-512 core
// (best of 9 stacks of 4096 or 512): 4^3 18 ns, 8^3 33 ns, 16^3 123 ns,
// 32^3 578 ns, 16x4x16 59 ns, 16x16x4 100 ns, 4x16x4 41 ns; the rate of
// GEMM_FLOPS_PER_NS_* leaves 15 ns per product and 0.25 to 0.35 ns per
// (row, term) pair. Counting the arithmetic alone (41 ns for 16^3, not 123)
// kept stacks of 16^3 products serial behind a join they would win back.
inline constexpr double PER_BATCH_NS = 15.0;
inline constexpr double PER_BATCH_ROW_TERM_NS = 0.3;
// The same for a product that takes the dot kernel (dot_batch_product_ns):
// every element of C is a dot product of its own, whose closing sum over
// the lanes costs about as much as a short dot, and long dots stream their
// operands. Measured on one AVX-512 core, stacks with fresh outputs (best
// of 5 to 15): dots of 2 terms 2.4 ns an element (4096 x (64x2 @ 2x1) and
// 4096 x (1x2 @ 2x64) alike), below the 3.5 ns kept from the outer
// products' former dot call per element; dots of 1024 and 4096 terms 0.19
// and 0.17 ns a flop. Outer products (k = 1) write their single terms
// a row at a time, at the speed of writing C: 1000 x (64x1 @ 1x64) 0.96 ns
// an element, 200 x (256x1 @ 1x256) 1.39, 3000 x (8x1 @ 1x8) 0.56,
// 100 x (32x1 @ 1x1024) 0.83. Priced at the GEMM rate, a stack of 1000
// outer products of 64 stayed serial behind a join it would win back.
inline constexpr double DOT_BATCH_ELEMENT_NS = 3.5;
inline constexpr double DOT_BATCH_FLOP_NS = 0.17;
inline constexpr double OUTER_BATCH_ELEMENT_NS = 1.0;

// ---------------------------------------------------------------- choices

enum class ProductRoute : std::uint8_t {
  Gemm,       // dense row-major: the blocked register-tiled product
  Streaming,  // dot, row-update and strided routes
};

// The inputs that depend on the process rather than the product.
struct ParallelContext {
  std::size_t max_threads;        // threads a loop may use (1: everything inline)
  bool stream;                    // the workers are expected to be awake
  double join_ns = FORK_JOIN_NS;  // start and join of awake workers, as observed
  // The share of waking parked workers that this product pays when they
  // are not awake: the whole wake-up for an isolated product, the wake-up
  // over the stream's length so far for one in a stream of products.
  double wake_ns = WAKE_NS;
};

// The wake-up share of the n-th product of a stream (n >= 1): a stream that
// has had n products is expected to have about as many still to come, so
// paying the wake-up now is worth it once n products each save WAKE_NS / n.
double stream_wake_share(std::uint64_t products) noexcept;

// Single-core rate of a route for the active kernel family, flop/ns.
double route_flops_per_ns(ProductRoute route, std::size_t element_bytes) noexcept;

// Predicted time of one product's arithmetic on T threads (its largest
// part plus the tasks' submission), without the join.
double parallel_compute_ns(ProductRoute route, std::size_t m, std::size_t k, std::size_t n,
                           std::size_t element_bytes, std::size_t threads);

// Threads for one m x k x n product (1 = serial on the caller).
std::size_t matmul_thread_count(ProductRoute route, std::size_t m, std::size_t k, std::size_t n,
                                std::size_t element_bytes, const ParallelContext& context);

// Threads for one product now, as the matrix-product routes decide it: 1
// without touching the executor when the product is too small to ever gain,
// otherwise the cost model's choice bounded by the executor's workers (or the
// count forced by a test).
std::size_t product_thread_count(ProductRoute route, std::size_t m, std::size_t k, std::size_t n,
                                 std::size_t element_bytes);

// A stack of products: serial, one product after the other each with its
// own threads, or the batches split over threads (each product serial).
struct BatchPlan {
  enum class Mode : std::uint8_t { Serial, ParallelProducts, ParallelBatches } mode;
  std::size_t threads;
};
// Serial time of one product of a dense stack, in nanoseconds: through the
// register tiles, or (dot_batch_product_ns) through the dot kernel.
double batch_product_ns(std::size_t m, std::size_t k, std::size_t n, std::size_t element_bytes) noexcept;
double dot_batch_product_ns(std::size_t m, std::size_t k, std::size_t n) noexcept;
// `one` is the serial time of one product (batch_product_ns by default).
BatchPlan plan_batches(std::uint64_t batches, std::size_t m, std::size_t k, std::size_t n, std::size_t element_bytes,
                       const ParallelContext& context);
BatchPlan plan_batches(std::uint64_t batches, std::size_t m, std::size_t k, std::size_t n, std::size_t element_bytes,
                       const ParallelContext& context, double one);

// ---------------------------------------------------------------- runtime

// True when a product of this many flops on this route could ever gain
// from threads; false decides serial without looking at the executor.
bool could_run_parallel(ProductRoute route, double flops, std::size_t element_bytes) noexcept;

// The context now, without starting the executor: the process's usable
// processors, as the executor counts them (1 on an executor worker or inside
// a running loop, where loops run inline), whether the workers are awake (a
// parallel run ended within AWAKE_WINDOW_NS), and the wake-up share of this
// product (the stream so far: candidates each within STREAM_WINDOW_NS of the
// previous one).
ParallelContext current_parallel_context();
// The context bounded by the executor's worker count plus the caller;
// starts the global executor. Asked only once the model wants threads.
ParallelContext with_executor_limit(ParallelContext context);
// Records that a candidate product (one that passed could_run_parallel) is
// being decided, whatever it chose: a stream of them is what amortises a
// wake-up.
void note_candidate_product() noexcept;

// Observes one parallel run (threads > 1): every task calls task_started()
// first; at the end the run marks the workers awake and, when they already
// were at its start and the run before it found them awake too, the latest
// arrival (a thread's first task start) feeds the observed join cost (a run that woke parked workers,
// and the one that follows while they settle, paid a wake-up, not a slow
// join, and must not keep the next products of its stream serial).
class ParallelRunTimer {
 public:
  explicit ParallelRunTimer(std::size_t threads) noexcept;
  ParallelRunTimer(const ParallelRunTimer&) = delete;
  ~ParallelRunTimer();
  void task_started() noexcept;

 private:
  std::uint64_t start_ns_ = 0;
  bool awake_at_start_ = false;
  bool settled_ = false;  // awake, and not the first run after a wake-up
  std::atomic<std::uint64_t> latest_ns_{0};
};

// Test switch: every candidate product uses exactly this many threads
// (nullopt restores the cost model). Set it while no product runs.
void force_matmul_threads_for_testing(std::optional<std::size_t> threads) noexcept;
std::optional<std::size_t> forced_matmul_threads() noexcept;

}  // namespace sorn_ops::application::matrix
