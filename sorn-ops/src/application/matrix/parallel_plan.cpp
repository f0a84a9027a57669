// The matrix products' thread cost model (see matrix/parallel_plan.hpp).
#include "sorn_ops/application/matrix/parallel_plan.hpp"


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

#include "jostra/simd/kernel_table.hpp"
#include "jostra/simd/tiling/blocked_gemm.hpp"
#include "sorn_ops/infrastructure/parallel/published.hpp"
#include "tavrel/executor/global.hpp"
#include "tavrel/executor/schedule/runtime/scheduler.hpp"
#include "tavrel/executor/schedule/runtime/scope.hpp"

namespace sorn_ops::application::matrix {
namespace {

// Columns of one part of a streaming route's split: a few cache lines, so
// that a part's row updates stay whole vectors.
constexpr std::size_t STREAMING_COLUMN_UNIT = 64;

// Steady-clock nanoseconds when the last candidate product was decided; 0:
// none yet. Relaxed: a hint for the cost model, ordering nothing.
std::atomic<std::uint64_t> LAST_CANDIDATE_NS{0};
// Candidates in the current stream, the last one included. Relaxed: a hint.
std::atomic<std::uint64_t> STREAM_PRODUCTS{0};
// Steady-clock ns when the last observed parallel run ended; 0: none yet.
// Relaxed: a hint, as above.
std::atomic<std::uint64_t> LAST_PARALLEL_END_NS{0};
// Whether the last observed parallel run found the workers awake at its
// start. Relaxed: a hint, as above.
std::atomic<bool> LAST_RUN_STARTED_AWAKE{false};
// The observed join cost (ns) and when it was last updated (steady-clock
// ns). Relaxed: an estimate; a lost update between racing runs is harmless.
std::atomic<std::uint64_t> OBSERVED_JOIN_NS{0};
std::atomic<std::uint64_t> OBSERVED_AT_NS{0};
// 0: the cost model decides; otherwise the forced thread count.
std::atomic<std::size_t> FORCED_THREADS{0};
// The processors the process may use, read once: the mask and the quota
// cost system calls and file reads (see infrastructure/parallel/published.hpp
// for why not a function-local static).
constinit std::atomic<const std::size_t*> USABLE_PROCESSORS{nullptr};

std::size_t usable_processors() {
  return infrastructure::parallel::published(
      USABLE_PROCESSORS, [] { return static_cast<std::size_t>(tavrel::executor::process_usable_processors()); });
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// f(pieces) on the active family's blocked-product pieces for the element size.
template <class F>
auto with_active_pieces(std::size_t element_bytes, const F& f) {
  if (element_bytes == 4) return f(jostra::simd::active_gemm_pieces_f32());
  return f(jostra::simd::active_gemm_pieces_f64());
}

// The split a T-thread product of the route uses.
jostra::simd::tiling::GemmSplit split_of(ProductRoute route, std::size_t m, std::size_t k, std::size_t n,
                                         std::size_t element_bytes, std::size_t threads) {
  if (route == ProductRoute::Gemm) {
    return with_active_pieces(element_bytes, [&](const auto& pieces) {
      return jostra::simd::tiling::blocked_gemm_split(pieces, m, n, k, threads);
    });
  }
  return jostra::simd::tiling::choose_gemm_split(m, n, threads, 1, STREAMING_COLUMN_UNIT);
}

// The share of an m x n C that the largest part of `split` holds.
double largest_share(const jostra::simd::tiling::GemmSplit& split, std::size_t m, std::size_t n) {
  const auto share = [](std::size_t extent, std::size_t unit, std::size_t parts) {
    const std::size_t units = (extent + unit - 1) / unit;
    const std::size_t largest = std::min(extent, (units + parts - 1) / parts * unit);
    return static_cast<double>(largest) / static_cast<double>(extent);
  };
  return share(m, split.row_unit, split.row_parts) * share(n, split.col_unit, split.col_parts);
}

double flops_of(std::size_t m, std::size_t k, std::size_t n) {
  return 2.0 * static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(n);
}

// One thread's arithmetic and, on the tiled route, its writing of C.
double serial_compute_ns(ProductRoute route, std::size_t m, std::size_t k, std::size_t n, std::size_t element_bytes) {
  const double output = route == ProductRoute::Gemm
                            ? GEMM_OUTPUT_ELEMENT_NS * static_cast<double>(m) * static_cast<double>(n)
                            : 0.0;
  return flops_of(m, k, n) / route_flops_per_ns(route, element_bytes) + output;
}

// The work of a T-thread product whose C is cut as `split`: its largest
// part at the single-core rate, plus the tasks' submission.
double split_compute_ns(ProductRoute route, std::size_t m, std::size_t k, std::size_t n, std::size_t element_bytes,
                        std::size_t threads, const jostra::simd::tiling::GemmSplit& split) {
  return serial_compute_ns(route, m, k, n, element_bytes) * largest_share(split, m, n) +
         PER_TASK_NS * static_cast<double>(threads);
}

// The copy of B that the serial blocked product makes before its kernels.
double serial_packing_ns(ProductRoute route, std::size_t m, std::size_t k, std::size_t n, std::size_t element_bytes) {
  if (route != ProductRoute::Gemm) return 0.0;
  const bool packed = with_active_pieces(element_bytes, [&](const auto& pieces) {
    return jostra::simd::tiling::blocked_gemm_packs(pieces, m, n, k, 1);
  });
  if (!packed) return 0.0;
  return static_cast<double>(k) * static_cast<double>(n) * static_cast<double>(element_bytes) /
         SERIAL_PACK_BYTES_PER_NS;
}

// A product's time on T threads without the join, and the threads its
// split uses, kept for the last shape the calling thread priced. Each count
// prices the split behind it, a search over row and column parts, and a
// decision prices every count up to the processors, twice (for the process
// and for the executor's bound): 1.7 % of the samples of a 128^3 stream on
// eight processors, 14 % of the calling thread's time (about 3 us of its
// 21 us), went to that search; a stream of one shape now pays it once. Per
// thread, so that it needs no lock; a fixed size, so that it needs no
// destructor at thread exit. Counts beyond it are priced each time.
constexpr std::size_t PRICED_THREADS = 64;

struct PricedShape {
  ProductRoute route;
  std::size_t m, k, n, element_bytes;
  jostra::simd::Isa isa;
  bool operator==(const PricedShape&) const = default;
};

struct Price {
  double compute_ns;  // 0: not priced yet (every price is positive)
  std::size_t parts;
};

// Zero-initialised: a shape that happens to match it finds every count
// unpriced.
struct PriceTable {
  PricedShape shape{};
  Price prices[PRICED_THREADS];
};

thread_local PriceTable PRICES;

Price price_of(ProductRoute route, std::size_t m, std::size_t k, std::size_t n, std::size_t element_bytes,
               std::size_t threads) {
  const auto priced = [&] {
    if (threads <= 1) {
      return Price{serial_compute_ns(route, m, k, n, element_bytes) + serial_packing_ns(route, m, k, n, element_bytes),
                   1};
    }
    const jostra::simd::tiling::GemmSplit split = split_of(route, m, k, n, element_bytes, threads);
    return Price{split_compute_ns(route, m, k, n, element_bytes, threads, split), split.parts()};
  };
  if (threads == 0 || threads > PRICED_THREADS) return priced();
  const PricedShape shape{route, m, k, n, element_bytes, jostra::simd::active_isa()};
  if (!(PRICES.shape == shape)) {
    PRICES.shape = shape;
    std::fill(std::begin(PRICES.prices), std::end(PRICES.prices), Price{0.0, 0});
  }
  Price& slot = PRICES.prices[threads - 1];
  if (slot.compute_ns == 0.0) slot = priced();
  return slot;
}

// Time of one product on T threads (T = 1: serial, no join, B copied first
// where the serial product packs it).
double product_ns(ProductRoute route, std::size_t m, std::size_t k, std::size_t n, std::size_t element_bytes,
                  std::size_t threads, double join_ns) {
  const double compute = price_of(route, m, k, n, element_bytes, threads).compute_ns;
  return threads <= 1 ? compute : compute + join_ns;
}

double join_cost(const ParallelContext& context, double flops) {
  return (context.stream || flops >= ALWAYS_PARALLEL_FLOPS) ? context.join_ns : context.join_ns + context.wake_ns;
}

// Awake: a parallel run of this layer, or any loop that handed chunks to
// workers (the factorizations' updates among them), ended within
// AWAKE_WINDOW_NS.
bool workers_awake(std::uint64_t now) {
  const std::uint64_t end = std::max(LAST_PARALLEL_END_NS.load(std::memory_order_relaxed),
                                     tavrel::executor::schedule::runtime::last_parallel_loop_end_ns());
  return end != 0 && (now < end || now - end < AWAKE_WINDOW_NS);  // now < end: stamped since `now` was read
}

// The observed join cost now: the last estimate, decayed towards the hot
// fork-join with JOIN_MEMORY_NS.
double observed_join_ns(std::uint64_t now) {
  const double observed = static_cast<double>(OBSERVED_JOIN_NS.load(std::memory_order_relaxed));
  if (observed <= FORK_JOIN_NS) return FORK_JOIN_NS;
  const double age = static_cast<double>(now - OBSERVED_AT_NS.load(std::memory_order_relaxed));
  return FORK_JOIN_NS + (observed - FORK_JOIN_NS) * std::exp(-age / JOIN_MEMORY_NS);
}

}  // namespace

double parallel_compute_ns(ProductRoute route, std::size_t m, std::size_t k, std::size_t n,
                           std::size_t element_bytes, std::size_t threads) {
  return split_compute_ns(route, m, k, n, element_bytes, threads, split_of(route, m, k, n, element_bytes, threads));
}

double route_flops_per_ns(ProductRoute route, std::size_t element_bytes) noexcept {
  if (route == ProductRoute::Streaming) return STREAMING_FLOPS_PER_NS / (element_bytes == 4 ? 1.0 : 2.0);
  double rate = GEMM_FLOPS_PER_NS_PORTABLE;
  switch (jostra::simd::active_isa()) {
    case jostra::simd::Isa::Avx512f: rate = GEMM_FLOPS_PER_NS_AVX512; break;
    case jostra::simd::Isa::Avx2Fma: rate = GEMM_FLOPS_PER_NS_AVX2; break;
    case jostra::simd::Isa::Portable: break;
  }
  return element_bytes == 4 ? rate : rate / 2.0;
}

bool could_run_parallel(ProductRoute route, double flops, std::size_t element_bytes) noexcept {
  if (FORCED_THREADS.load(std::memory_order_relaxed) != 0) return true;
  // Even a perfect split cannot win back the fork-join of awake workers.
  return flops / route_flops_per_ns(route, element_bytes) > FORK_JOIN_NS;
}

std::size_t matmul_thread_count(ProductRoute route, std::size_t m, std::size_t k, std::size_t n,
                                std::size_t element_bytes, const ParallelContext& context) {
  if (m == 0 || n == 0 || k == 0 || context.max_threads <= 1) return 1;
  const double flops = flops_of(m, k, n);
  if (!could_run_parallel(route, flops, element_bytes)) return 1;
  const double join = join_cost(context, flops);
  std::size_t best = 1;
  double best_ns = product_ns(route, m, k, n, element_bytes, 1, join);
  // No split of T threads holds less than 1/T of the work in its largest
  // part, so T costs at least serial / T + T task starts + the join: a count
  // whose bound is no better than the best so far is not priced, and once
  // the starts and the join alone reach it no larger count can win. Pricing
  // a count searches its splits; f64 products of order 100 to 400, each
  // shape decided once, on awake workers: 512 processors 1215 -> 71 us a
  // decision, 64 processors 99 -> 64 us, 8 processors about 3 us either way,
  // the same counts. The slack keeps a bound rounded up by a unit in the
  // last place from hiding an exact tie's winner.
  const double serial = serial_compute_ns(route, m, k, n, element_bytes);
  constexpr double BOUND_SLACK = 1.0 - 1e-12;
  for (std::size_t t = 2; t <= context.max_threads; ++t) {
    const double fixed = PER_TASK_NS * static_cast<double>(t) + join;
    if (fixed * BOUND_SLACK >= best_ns) break;
    if ((serial / static_cast<double>(t) + fixed) * BOUND_SLACK >= best_ns) continue;
    const double ns = product_ns(route, m, k, n, element_bytes, t, join);
    if (ns < best_ns) best = t, best_ns = ns;
  }
  if (flops >= ALWAYS_PARALLEL_FLOPS) best = std::max<std::size_t>(best, 2);
  return best == 1 ? 1 : price_of(route, m, k, n, element_bytes, best).parts;
}

std::size_t product_thread_count(ProductRoute route, std::size_t m, std::size_t k, std::size_t n, std::size_t bytes) {
  const double flops = 2.0 * static_cast<double>(m) * static_cast<double>(k) * static_cast<double>(n);
  if (m == 0 || n == 0 || k == 0 || !could_run_parallel(route, flops, bytes)) return 1;
  if (const auto forced = forced_matmul_threads()) return *forced;
  const ParallelContext context = current_parallel_context();
  note_candidate_product();
  const std::size_t threads = matmul_thread_count(route, m, k, n, bytes, context);
  if (threads <= 1) return 1;
  return matmul_thread_count(route, m, k, n, bytes, with_executor_limit(context));
}

double batch_product_ns(std::size_t m, std::size_t k, std::size_t n, std::size_t element_bytes) noexcept {
  return flops_of(m, k, n) / route_flops_per_ns(ProductRoute::Gemm, element_bytes) + PER_BATCH_NS +
         PER_BATCH_ROW_TERM_NS * static_cast<double>(m) * static_cast<double>(k);
}

double dot_batch_product_ns(std::size_t m, std::size_t k, std::size_t n) noexcept {
  if (k == 1) return PER_BATCH_NS + OUTER_BATCH_ELEMENT_NS * static_cast<double>(m) * static_cast<double>(n);
  return PER_BATCH_NS + DOT_BATCH_ELEMENT_NS * static_cast<double>(m) * static_cast<double>(n) +
         DOT_BATCH_FLOP_NS * flops_of(m, k, n);
}

BatchPlan plan_batches(std::uint64_t batches, std::size_t m, std::size_t k, std::size_t n, std::size_t element_bytes,
                       const ParallelContext& context) {
  return plan_batches(batches, m, k, n, element_bytes, context, batch_product_ns(m, k, n, element_bytes));
}

BatchPlan plan_batches(std::uint64_t batches, std::size_t m, std::size_t k, std::size_t n, std::size_t element_bytes,
                       const ParallelContext& context, double one) {
  const double count = static_cast<double>(batches);
  const double serial = count * one;
  if (batches < 2 || context.max_threads <= 1 || serial <= FORK_JOIN_NS) return {BatchPlan::Mode::Serial, 1};
  const double join = join_cost(context, count * flops_of(m, k, n));
  BatchPlan best{BatchPlan::Mode::Serial, 1};
  double best_ns = serial;
  const std::size_t per_product = matmul_thread_count(ProductRoute::Gemm, m, k, n, element_bytes, context);
  if (per_product > 1) {
    const double ns =
        count * (product_ns(ProductRoute::Gemm, m, k, n, element_bytes, per_product, context.join_ns) + PER_BATCH_NS);
    if (ns < best_ns) best = {BatchPlan::Mode::ParallelProducts, per_product}, best_ns = ns;
  }
  const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(batches, context.max_threads));
  for (std::size_t t = 2; t <= most; ++t) {
    const double ns = std::ceil(count / static_cast<double>(t)) * one + join + PER_TASK_NS * static_cast<double>(t);
    if (ns < best_ns) best = {BatchPlan::Mode::ParallelBatches, t}, best_ns = ns;
  }
  return best;
}

double stream_wake_share(std::uint64_t products) noexcept {
  return WAKE_NS / static_cast<double>(std::max<std::uint64_t>(products, 1));
}

ParallelContext current_parallel_context() {
  namespace runtime = tavrel::executor::schedule::runtime;
  const std::uint64_t now = now_ns();
  const std::uint64_t last = LAST_CANDIDATE_NS.load(std::memory_order_relaxed);
  const bool in_stream = last != 0 && now - last < STREAM_WINDOW_NS;
  const std::uint64_t products = in_stream ? STREAM_PRODUCTS.load(std::memory_order_relaxed) + 1 : 1;
  const bool awake = workers_awake(now);
  if (runtime::current_worker_id() || runtime::in_indexed_region()) return {1, awake};
  return {usable_processors(), awake, observed_join_ns(now), stream_wake_share(products)};
}

ParallelContext with_executor_limit(ParallelContext context) {
  const std::uint64_t workers = tavrel::executor::global_executor().scheduler().inner().worker_count;
  context.max_threads = std::min<std::size_t>(context.max_threads, static_cast<std::size_t>(workers) + 1);
  return context;
}

void note_candidate_product() noexcept {
  const std::uint64_t now = now_ns();
  const std::uint64_t last = LAST_CANDIDATE_NS.exchange(now, std::memory_order_relaxed);
  if (last != 0 && now - last < STREAM_WINDOW_NS) {
    STREAM_PRODUCTS.fetch_add(1, std::memory_order_relaxed);
  } else {
    STREAM_PRODUCTS.store(1, std::memory_order_relaxed);
  }
}

ParallelRunTimer::ParallelRunTimer(std::size_t threads) noexcept {
  if (threads <= 1) return;
  start_ns_ = now_ns();
  awake_at_start_ = workers_awake(start_ns_);
  // The run right after a wake-up still pays for it: the woken workers get
  // spread over the processors only in the next tens of microseconds. A
  // 128^3 stream measured its latest task start 30-180 us late in that run
  // and 2-4 us once settled; sampled, that one run kept the stream serial
  // for the estimate's whole memory. It is not sampled.
  settled_ = awake_at_start_ && LAST_RUN_STARTED_AWAKE.load(std::memory_order_relaxed);
}

void ParallelRunTimer::task_started() noexcept {
  if (start_ns_ == 0) return;
  // Only a thread's first task of the run says when that thread arrived. A
  // later one was taken over by a participant that had finished its own
  // (the blocked product's tasks share their row blocks through a counter,
  // so that costs no waiting): counted, every run of a 128^3 stream looked
  // 15-40 us late, about its whole length, where the last thread to arrive
  // came after 1-3 us.
  thread_local const ParallelRunTimer* seen_run = nullptr;
  thread_local std::uint64_t seen_start = 0;
  if (seen_run == this && seen_start == start_ns_) return;
  seen_run = this;
  seen_start = start_ns_;
  const std::uint64_t now = now_ns();
  std::uint64_t seen = latest_ns_.load(std::memory_order_relaxed);
  // Relaxed: the loop's join orders these stores before the destructor.
  while (seen < now && !latest_ns_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

ParallelRunTimer::~ParallelRunTimer() {
  if (start_ns_ == 0) return;
  const std::uint64_t now = now_ns();
  // The workers that ran this loop spin from here for their spin window.
  LAST_PARALLEL_END_NS.store(now, std::memory_order_relaxed);
  const std::uint64_t latest = latest_ns_.load(std::memory_order_relaxed);
  LAST_RUN_STARTED_AWAKE.store(awake_at_start_, std::memory_order_relaxed);
  if (!settled_ || latest < start_ns_) return;
  // Averaged with weight 1/4 into the decayed previous estimate. A sample
  // counts at most JOIN_SAMPLE_GROWTH times the estimate, so that one late
  // start (a worker preempted once) does not send a stream serial for the
  // estimate's whole memory, while joins that stay slow still raise it
  // geometrically.
  const double previous = observed_join_ns(now);
  const double sample = std::min(FORK_JOIN_NS + static_cast<double>(latest - start_ns_), JOIN_SAMPLE_GROWTH * previous);
  OBSERVED_JOIN_NS.store(static_cast<std::uint64_t>(previous + (sample - previous) / 4), std::memory_order_relaxed);
  OBSERVED_AT_NS.store(now, std::memory_order_relaxed);
}

void force_matmul_threads_for_testing(std::optional<std::size_t> threads) noexcept {
  FORCED_THREADS.store(threads.value_or(0), std::memory_order_relaxed);
}

std::optional<std::size_t> forced_matmul_threads() noexcept {
  const std::size_t forced = FORCED_THREADS.load(std::memory_order_relaxed);
  if (forced == 0) return std::nullopt;
  return forced;
}

}  // namespace sorn_ops::application::matrix
