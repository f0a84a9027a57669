// The threaded blocked product: its splits cover C exactly once, every
// family, thread count and split gives the serial fused chain bit for bit,
// and each shared B panel is packed once per (round, k block).
#include "jostra/simd/tiling/blocked_gemm.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "jostra/simd/kernel_table.hpp"
#include "sorn_test_kit/float_types.hpp"

namespace {

using jostra::simd::GemmPiecesF32;
using jostra::simd::GemmPiecesF64;
using jostra::simd::Isa;
using jostra::simd::tiling::blocked_gemm;
using jostra::simd::tiling::GemmTaskRunner;

// Every task on its own thread, all started before any is joined, so that
// tasks really race for the shared panels.
void threads_runner(void*, std::size_t tasks, void (*task)(const void*, std::size_t), const void* context) {
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < tasks; ++t) pool.emplace_back(task, context, t);
  task(context, 0);
  for (std::thread& th : pool) th.join();
}

// The tasks in reverse order on the caller: no task may rely on another
// having run first.
void reverse_runner(void*, std::size_t tasks, void (*task)(const void*, std::size_t), const void* context) {
  for (std::size_t t = tasks; t-- > 0;) task(context, t);
}

template <class T>
struct Family {
  const char* name;
  const void* pieces;
};

template <class T>
std::vector<Family<T>> families() {
  std::vector<Family<T>> out;
  if constexpr (sizeof(T) == 4) out.push_back({"portable", &jostra::simd::portable_gemm_pieces_f32()});
  else out.push_back({"portable", &jostra::simd::portable_gemm_pieces_f64()});
  const Isa best = jostra::simd::select_isa(jostra::simd::cpu_features());
  for (const Isa isa : {Isa::Avx2Fma, Isa::Avx512f}) {
    if (static_cast<int>(isa) > static_cast<int>(best)) break;
    const jostra::simd::KernelTable* table = jostra::simd::kernel_table(isa);
    if constexpr (sizeof(T) == 4) out.push_back({isa == Isa::Avx512f ? "avx512f" : "avx2_fma", table->gemm_pieces_f32});
    else out.push_back({isa == Isa::Avx512f ? "avx512f" : "avx2_fma", table->gemm_pieces_f64});
  }
  return out;
}

template <class T>
void run(const Family<T>& f, const std::vector<T>& a, const std::vector<T>& b, std::vector<T>& c, std::size_t m,
         std::size_t n, std::size_t k, bool zero_c, std::size_t threads, const GemmTaskRunner& runner) {
  if constexpr (sizeof(T) == 4) {
    blocked_gemm(*static_cast<const GemmPiecesF32*>(f.pieces), a.data(), k, b.data(), n, c.data(), n, m, n, k, zero_c,
                 threads, runner);
  } else {
    blocked_gemm(*static_cast<const GemmPiecesF64*>(f.pieces), a.data(), k, b.data(), n, c.data(), n, m, n, k, zero_c,
                 threads, runner);
  }
}

template <class T>
std::vector<T> random_vec(std::size_t len, std::mt19937& rng) {
  std::uniform_real_distribution<T> dist(-1, 1);
  std::vector<T> v(len);
  for (T& x : v) x = dist(rng);
  return v;
}

// C += A B as the plain chain from C's value, p ascending.
template <class T>
std::vector<T> chain(const std::vector<T>& a, const std::vector<T>& b, std::vector<T> c, std::size_t m, std::size_t n,
                     std::size_t k) {
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t p = 0; p < k; ++p) c[i * n + j] = std::fma(a[i * k + p], b[p * n + j], c[i * n + j]);
  return c;
}

struct Shape {
  std::size_t m, n, k;
};

std::vector<Shape> awkward_shapes() {
  // Every combination of the small awkward extents, then larger ones that
  // cross tiles, row blocks, k blocks and column rounds.
  const std::size_t small[] = {1, 2, 31, 33, 64, 65};
  std::vector<Shape> shapes;
  for (std::size_t m : small)
    for (std::size_t n : small)
      for (std::size_t k : small) shapes.push_back({m, n, k});
  const Shape large[] = {{3, 32, 63},     {32, 3, 32},     {63, 63, 3},      {127, 255, 65},  {255, 127, 33},
                         {1031, 33, 65},  {33, 1031, 127}, {65, 64, 1031},   {1031, 64, 64},  {2, 1031, 255},
                         {127, 127, 1031}, {255, 255, 255}, {1, 1031, 63}, {128, 128, 128},
                         // Several row blocks per task: the last wave of units
                         // is cut into pieces of rows, one of them crossing k blocks.
                         {1031, 200, 300}, {600, 130, 900},
                         // B read in place by parts whole register tiles wide.
                         {97, 200, 40},
                         // No terms: overwriting leaves zeros.
                         {33, 65, 0}};
  shapes.insert(shapes.end(), std::begin(large), std::end(large));
  return shapes;
}

template <class T>
void every_split_is_the_chain() {
  std::mt19937 rng(17);
  const std::size_t all = std::max(4u, std::thread::hardware_concurrency());
  const GemmTaskRunner threaded{&threads_runner, nullptr}, reversed{&reverse_runner, nullptr};
  for (const Shape& s : awkward_shapes()) {
    const auto a = random_vec<T>(s.m * s.k, rng), b = random_vec<T>(s.k * s.n, rng);
    const auto c0 = random_vec<T>(s.m * s.n, rng);
    // Accumulating into random C: an element covered twice would get the
    // chain twice and one not covered would keep its value.
    const auto want = chain(a, b, c0, s.m, s.n, s.k);
    const auto want_zero = chain(a, b, std::vector<T>(s.m * s.n, T(0)), s.m, s.n, s.k);
    for (const auto& f : families<T>()) {
      for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}, all}) {
        // Accumulating also with the tasks in reverse on one thread: the
        // first to run takes every part (or unit), and a part run twice
        // would add its chain twice.
        for (const GemmTaskRunner* runner : {&threaded, &reversed}) {
          auto c = c0;
          run(f, a, b, c, s.m, s.n, s.k, false, threads, *runner);
          ASSERT_EQ(0, std::memcmp(c.data(), want.data(), c.size() * sizeof(T)))
              << f.name << " " << s.m << "x" << s.n << "x" << s.k << " threads " << threads
              << (runner == &reversed ? " reversed" : "");
        }
        // Overwriting, with the tasks run one after the other in reverse:
        // the first to run takes every unit, the others find none left.
        auto z = c0;
        run(f, a, b, z, s.m, s.n, s.k, true, threads, threads == all ? reversed : threaded);
        ASSERT_EQ(0, std::memcmp(z.data(), want_zero.data(), z.size() * sizeof(T)))
            << f.name << " zeroed " << s.m << "x" << s.n << "x" << s.k << " threads " << threads;
      }
    }
  }
}

SORN_FLOAT_TYPED_SUITE(BlockedGemmTypedTest);
TYPED_TEST(BlockedGemmTypedTest, EverySplitAndFamilyIsTheChain) { every_split_is_the_chain<TypeParam>(); }

// The two split searches: for tasks that read B in place and for tasks
// that pack it.
using SplitSearch = jostra::simd::tiling::GemmSplit (*)(std::size_t, std::size_t, std::size_t, std::size_t,
                                                         std::size_t) noexcept;
constexpr SplitSearch SPLIT_SEARCHES[] = {jostra::simd::tiling::choose_gemm_split,
                                          jostra::simd::tiling::choose_packed_split};
const char* search_name(SplitSearch search) {
  return search == jostra::simd::tiling::choose_gemm_split ? "in place" : "packed";
}

// The grid's parts tile C: every element in exactly one part, for extents
// that are and are not multiples of the units, and more threads than units,
// with either search.
TEST(BlockedGemmTest, SplitCoversEveryElementOnce) {
  using jostra::simd::tiling::split_range;
  for (const SplitSearch search : SPLIT_SEARCHES) {
    for (const std::size_t m : {1, 5, 6, 7, 64, 1031})
      for (const std::size_t n : {1, 15, 16, 64, 1031})
        for (const std::size_t threads : {1, 2, 3, 7, 8, 64}) {
          const auto split = search(m, n, threads, 6, 16);
          ASSERT_GE(split.parts(), 1u);
          ASSERT_LE(split.parts(), threads);
          std::vector<int> hits(m * n, 0);
          for (std::size_t t = 0; t < split.parts(); ++t) {
            const auto rows = split_range(m, split.row_unit, split.row_parts, t / split.col_parts);
            const auto cols = split_range(n, split.col_unit, split.col_parts, t % split.col_parts);
            for (std::size_t i = rows.begin; i < rows.end; ++i)
              for (std::size_t j = cols.begin; j < cols.end; ++j) ++hits[i * n + j];
          }
          for (std::size_t e = 0; e < hits.size(); ++e)
            ASSERT_EQ(hits[e], 1) << search_name(search) << " " << m << "x" << n << " threads " << threads
                                 << " element " << e;
        }
  }
}

// Equal shares: with 8 threads every shape, one row and short-wide or
// tall-thin C included, uses all 8 parts and its largest part is within
// 15 % of an eighth of C (units of 6 rows and 16 columns, as AVX-512 f32).
TEST(BlockedGemmTest, SplitGivesEveryThreadAnEqualShare) {
  using jostra::simd::tiling::split_range;
  const std::pair<std::size_t, std::size_t> shapes[] = {{1, 4096}, {4096, 64}, {64, 4096}, {4096, 4096},
                                                        {64, 64},  {1024, 1024}, {2048, 512}};
  for (const SplitSearch search : SPLIT_SEARCHES) {
    for (const auto& [m, n] : shapes) {
      const auto split = search(m, n, 8, 6, 16);
      EXPECT_EQ(split.parts(), 8u) << search_name(search) << " " << m << "x" << n;
      const auto rows = split_range(m, 6, split.row_parts, 0), cols = split_range(n, 16, split.col_parts, 0);
      const double largest =
          static_cast<double>(rows.end - rows.begin) * static_cast<double>(cols.end - cols.begin);
      EXPECT_LE(largest, 1.15 * static_cast<double>(m) * static_cast<double>(n) / 8)
          << search_name(search) << " " << m << "x" << n;
    }
  }
}

// Where B is packed every task copies its rows of A, so a C that reading in
// place would cut into column parts alone is cut into row parts as well:
// 100 x 100 on 8 threads is 1 x 7 parts in place (every task holding all
// 100 rows) and 2 x 4 packed; with 6 x 1200 one row part stays the only
// choice, and a square C keeps the split both searches agree on.
TEST(BlockedGemmTest, PackedSplitSharesTheRowsOfA) {
  using jostra::simd::tiling::choose_gemm_split;
  using jostra::simd::tiling::choose_packed_split;
  const auto in_place = choose_gemm_split(100, 100, 8, 6, 16), packed = choose_packed_split(100, 100, 8, 6, 16);
  EXPECT_EQ(in_place.row_parts, 1u);
  EXPECT_EQ(in_place.col_parts, 7u);
  EXPECT_EQ(packed.row_parts, 2u);
  EXPECT_EQ(packed.col_parts, 4u);
  EXPECT_EQ(choose_packed_split(6, 1200, 8, 6, 16).row_parts, 1u);
  for (const std::size_t n : {std::size_t{1024}, std::size_t{2048}}) {
    const auto a = choose_gemm_split(n, n, 8, 6, 16), b = choose_packed_split(n, n, 8, 6, 16);
    EXPECT_EQ(a.row_parts, b.row_parts) << n;
    EXPECT_EQ(a.col_parts, b.col_parts) << n;
  }
}

template <class T>
const auto& pieces_of(const Family<T>& f) {
  if constexpr (sizeof(T) == 4) return *static_cast<const GemmPiecesF32*>(f.pieces);
  else return *static_cast<const GemmPiecesF64*>(f.pieces);
}

template <class T>
bool packs(const Family<T>& f, std::size_t m, std::size_t n, std::size_t k, std::size_t threads = 1) {
  return jostra::simd::tiling::blocked_gemm_packs(pieces_of(f), m, n, k, threads);
}

// C -= A B is the chain of fma(0.0 - a, b, acc) on every family, task count
// and shape (packed even where the plain product reads B in place), signed
// zeros included: a zero of A of either sign enters as +0.0, so a -0.0 of C
// with a product of +0.0 becomes +0.0, as the elimination's own steps give.
TEST(BlockedGemmTest, SubtractingProductIsTheNegatedChain) {
  std::mt19937 rng(29);
  const std::size_t all = std::max(4u, std::thread::hardware_concurrency());
  const GemmTaskRunner threaded{&threads_runner, nullptr};
  for (const Shape& s : awkward_shapes()) {
    auto a = random_vec<double>(s.m * s.k, rng);
    const auto b = random_vec<double>(s.k * s.n, rng);
    auto c0 = random_vec<double>(s.m * s.n, rng);
    for (std::size_t i = 0; i < a.size(); i += 5) a[i] = i % 2 ? -0.0 : 0.0;
    for (std::size_t i = 0; i < c0.size(); i += 7) c0[i] = -0.0;
    std::vector<double> minus_a(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) minus_a[i] = 0.0 - a[i];
    const auto want = chain(minus_a, b, c0, s.m, s.n, s.k);
    for (const auto& f : families<double>()) {
      for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, all}) {
        auto c = c0;
        jostra::simd::tiling::blocked_gemm_minus(pieces_of(f), a.data(), s.k, b.data(), s.n, c.data(), s.n, s.m, s.n,
                                                 s.k, threads, threaded);
        ASSERT_EQ(0, std::memcmp(c.data(), want.data(), c.size() * sizeof(double)))
            << f.name << " " << s.m << "x" << s.n << "x" << s.k << " threads " << threads;
      }
    }
  }
}

// One pack per (round, k block, panel), whatever the number of tasks that
// share the panels: k blocks times panels (rounds are whole panels wide;
// one task and several use k blocks of their own lengths), none where B is
// read in place. The narrow B long in k has its panels
// copied ahead by every unit in turn. The widest B takes more than one
// column round on every task count (the round is wider with several tasks
// than with one), and no product's bits may depend on the task count.
template <class T>
void panels_packed_once() {
  std::mt19937 rng(3);
  const std::size_t all = std::max(4u, std::thread::hardware_concurrency());
  const GemmTaskRunner threaded{&threads_runner, nullptr};
  const Shape shapes[] = {{200, 300, 1000}, {12, 4000, 1031}, {64, 64, 4096},  {64, 65, 4096},
                          {128, 128, 128},  {12, 8200, 1031}, {64, 16, 20000}};
  for (const Shape& s : shapes) {
    const auto a = random_vec<T>(s.m * s.k, rng), b = random_vec<T>(s.k * s.n, rng);
    for (const auto& f : families<T>()) {
      const std::size_t nr = pieces_of(f).nr;
      std::vector<T> first;
      for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{3}, all}) {
        std::vector<T> c(s.m * s.n, T(0));
        const std::uint64_t before = jostra::simd::tiling::blocked_gemm_panel_packs();
        run(f, a, b, c, s.m, s.n, s.k, true, threads, threaded);
        const std::uint64_t count = jostra::simd::tiling::blocked_gemm_panel_packs() - before;
        if (first.empty()) first = c;
        EXPECT_EQ(0, std::memcmp(c.data(), first.data(), c.size() * sizeof(T)))
            << f.name << " " << s.m << "x" << s.n << " threads " << threads;
        const std::size_t kc = jostra::simd::tiling::blocked_gemm_k_block(pieces_of(f), threads);
        const std::uint64_t want = packs(f, s.m, s.n, s.k, threads) ? ((s.k + kc - 1) / kc) * ((s.n + nr - 1) / nr) : 0;
        EXPECT_EQ(count, want) << f.name << " " << s.m << "x" << s.n << " threads " << threads;
      }
    }
  }
}

TYPED_TEST(BlockedGemmTypedTest, EachSharedPanelIsPackedOnce) { panels_packed_once<TypeParam>(); }

// A task whose first panel copy stalls, as when the system stops its thread
// in the middle of it: the tasks that need that panel copy it for
// themselves after a bounded wait instead of waiting for the copier, and
// the product keeps its bits. The stalled copy goes on once the other tasks
// have made every other shared copy and one more (or after ten seconds, so
// that a product that waits for it still ends and fails the test).
template <class T>
struct StallingCopy {
  using Pack = void (*)(const T*, std::size_t, std::size_t, std::size_t, T*);
  static inline Pack pack = nullptr;
  static inline std::size_t shared_panels = 0;
  static inline std::atomic<bool> stalled{false};
  static inline std::atomic<std::size_t> copies{0};
  static void copy(const T* b, std::size_t ldb, std::size_t kc, std::size_t width, T* panel) {
    if (!stalled.exchange(true)) {
      for (int ms = 0; ms < 10'000 && copies.load() < shared_panels; ++ms)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    copies.fetch_add(1);
    pack(b, ldb, kc, width, panel);
  }
};

template <class T>
void stalled_copier_is_not_waited_for() {
  std::mt19937 rng(5);
  const GemmTaskRunner threaded{&threads_runner, nullptr};
  // Tall: every column part is shared by several tasks, all of which need
  // the stalled panel.
  const Shape s{1031, 200, 300};
  const auto a = random_vec<T>(s.m * s.k, rng), b = random_vec<T>(s.k * s.n, rng);
  const auto c0 = random_vec<T>(s.m * s.n, rng);
  const auto want = chain(a, b, c0, s.m, s.n, s.k);
  for (const auto& f : families<T>()) {
    auto pieces = pieces_of(f);
    ASSERT_TRUE(jostra::simd::tiling::blocked_gemm_packs(pieces, s.m, s.n, s.k, 4)) << f.name;
    const std::size_t kc = jostra::simd::tiling::blocked_gemm_k_block(pieces, 4);
    StallingCopy<T>::shared_panels = ((s.k + kc - 1) / kc) * ((s.n + pieces.nr - 1) / pieces.nr);
    StallingCopy<T>::pack = pieces.pack_b;
    StallingCopy<T>::stalled = false;
    StallingCopy<T>::copies = 0;
    pieces.pack_b = &StallingCopy<T>::copy;
    const std::uint64_t before = jostra::simd::tiling::blocked_gemm_panel_packs();
    auto c = c0;
    jostra::simd::tiling::blocked_gemm(pieces, a.data(), s.k, b.data(), s.n, c.data(), s.n, s.m, s.n, s.k, false, 4,
                                       threaded);
    const std::uint64_t shared = jostra::simd::tiling::blocked_gemm_panel_packs() - before;
    EXPECT_EQ(0, std::memcmp(c.data(), want.data(), c.size() * sizeof(T))) << f.name;
    EXPECT_GT(StallingCopy<T>::copies.load(), shared) << f.name << ": no task copied a panel for itself";
  }
}

TYPED_TEST(BlockedGemmTypedTest, StalledCopierIsNotWaitedFor) { stalled_copier_is_not_waited_for<TypeParam>(); }

// A B of at most one panel's width is read in place up to 1 MiB, at any
// number of rows; one column more, one row of B more, or a small B with
// fewer rows of C than two tiles decide as before.
template <class T>
void narrow_b_is_read_in_place() {
  constexpr std::size_t MIB = std::size_t{1} << 20;
  for (const auto& f : families<T>()) {
    const std::size_t nr = pieces_of(f).nr, mr = pieces_of(f).mr, lanes = pieces_of(f).lanes;
    const std::size_t k = MIB / sizeof(T) / nr;  // k x nr is exactly 1 MiB
    struct Case {
      std::size_t m, n, k;
      bool packs;
    };
    const Case cases[] = {{64, nr, k, false},      {4096, nr, k, false},   {64, nr / 2, 2 * k, false},
                          {64, nr, k + 1, true},   {64, nr + 1, k, true},  {64, nr, 4096 * 1024, true},
                          {2 * mr - 1, nr + 1, 4096, false}, {2 * mr, nr + 1, 4096, true}};
    for (const Case& c : cases) {
      EXPECT_EQ(packs(f, c.m, c.n, c.k), c.packs) << f.name << " " << c.m << "x" << c.n << "x" << c.k;
    }
    // Past 1 MiB, tasks of at most four row tiles (64 rows on 8 threads)
    // still read it in place, at any k; tasks of many (4096 rows) pack it.
    for (const std::size_t kk : {k + 1, std::size_t{64} * k}) {
      EXPECT_FALSE(packs(f, 64, nr, kk, 8)) << f.name << " 64 rows, 8 threads, k " << kk;
      EXPECT_TRUE(packs(f, 4096, nr, kk, 8)) << f.name << " 4096 rows, 8 threads, k " << kk;
    }
    // With threads, what counts is the widest part's columns of B: in
    // place up to 32 KiB of them, packed from one row of B more where the
    // tasks have several row blocks; where each has one (a single wave),
    // in place up to 128 KiB, packed from one row of B more.
    for (const std::size_t threads : {std::size_t{2}, std::size_t{8}}) {
      const std::size_t n = 4 * nr;
      struct Wave {
        std::size_t m, limit;
      };
      for (const Wave w : {Wave{128, 32768}, Wave{4096, 32768}, Wave{2 * mr * threads, 131072}}) {
        const auto split = jostra::simd::tiling::choose_gemm_split(w.m, n, threads, mr, lanes);
        const std::size_t widest = jostra::simd::tiling::split_range(n, split.col_unit, split.col_parts, 0).end;
        const std::size_t fits = w.limit / sizeof(T) / widest;
        if (w.m == 128) {
          EXPECT_EQ(packs(f, w.m, n, fits, 1), fits * n * sizeof(T) > 32768) << f.name << " one thread, k " << fits;
          continue;
        }
        EXPECT_FALSE(packs(f, w.m, n, fits, threads)) << f.name << " " << w.m << " threads " << threads << " k " << fits;
        EXPECT_TRUE(packs(f, w.m, n, fits + 1, threads))
            << f.name << " " << w.m << " threads " << threads << " k " << fits + 1;
      }
    }
  }
}

TYPED_TEST(BlockedGemmTypedTest, NarrowBIsReadInPlaceWhileItFitsTheCache) { narrow_b_is_read_in_place<TypeParam>(); }

// Tasks that read B in place get parts whole register tiles wide while each
// part's columns of B fit in 32 KiB, and parts of whole vectors from one row
// of B more.
template <class T>
void in_place_parts_are_whole_tiles() {
  using jostra::simd::tiling::blocked_gemm_split;
  using jostra::simd::tiling::choose_gemm_split;
  using jostra::simd::tiling::split_range;
  for (const auto& f : families<T>()) {
    const std::size_t nr = pieces_of(f).nr, mr = pieces_of(f).mr, lanes = pieces_of(f).lanes;
    for (const std::size_t threads : {std::size_t{2}, std::size_t{8}}) {
      const std::size_t m = 24 * mr, n = 2 * nr;
      const auto whole = choose_gemm_split(m, n, threads, mr, nr);
      const std::size_t fits = 32768 / sizeof(T) / split_range(n, nr, whole.col_parts, 0).end;
      ASSERT_FALSE(packs(f, m, n, fits, threads)) << f.name << " threads " << threads;
      const auto split = blocked_gemm_split(pieces_of(f), m, n, fits, threads);
      EXPECT_EQ(split.col_unit, nr) << f.name << " threads " << threads;
      EXPECT_EQ(split.parts(), threads) << f.name << " threads " << threads;
      if (packs(f, m, n, fits + 1, threads)) continue;
      EXPECT_EQ(blocked_gemm_split(pieces_of(f), m, n, fits + 1, threads).col_unit, lanes)
          << f.name << " threads " << threads << " k " << fits + 1;
    }
  }
}

TYPED_TEST(BlockedGemmTypedTest, InPlacePartsAreWholeTilesWhileTheirBFitsTheCache) {
  in_place_parts_are_whole_tiles<TypeParam>();
}

}  // namespace
