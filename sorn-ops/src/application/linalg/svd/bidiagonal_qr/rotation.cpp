// Givens rotations (see rotation.hpp).
#include "sorn_ops/application/linalg/svd/bidiagonal_qr/rotation.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/linalg/common/common.hpp"
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

namespace sorn_ops::application::linalg::svd::bidiagonal_qr {

RotationRange RotationRange::of_machine() {
  const auto& mc = common::machine();
  return RotationRange{std::sqrt(mc.safmin) * (1.0 + mc.eps), std::sqrt(mc.fmax / 2.0) * (1.0 - mc.eps)};
}

namespace {

// Columns per strip: 64 columns of a 1024-row factor are 512 KiB, at home
// in a core's level-2 cache while the log passes over them.
constexpr std::size_t STRIP_COLUMNS = 64;
// Factors with rows at least this long take a log; on a narrower factor
// the rotations applied at once cost less than the strip copies and the
// chains. Interleaved in one process, SVD with and without the log: order
// 256 13.2 against 16.1 ms, 192 7.43 against 7.60, 128 2.60 against 2.44,
// 64 0.55 against 0.48.
constexpr std::size_t LOG_MIN_COLUMNS = 192;
// Rotation-columns (rotations times columns) from which a flush runs its
// strips on the executor.
constexpr std::size_t PARALLEL_MIN_WORK = std::size_t{1} << 18;
// A thread keeps its packed strip between flushes up to this many entries
// (1 MiB), so a very tall factor does not pin a strip on every thread.
constexpr std::size_t KEEP_PACKED = std::size_t{1} << 17;

}  // namespace

bool logs_rotations(std::size_t cols) noexcept { return cols >= LOG_MIN_COLUMNS; }

void RotationLog::flush() {
  if (entries_.empty()) return;
  const std::size_t cols = target_.cols;
  double* data = target_.data;
  const std::size_t strips = (cols + STRIP_COLUMNS - 1) / STRIP_COLUMNS;
  // Runs of rotations where each starts on the row the previous one ended
  // on, one row step apart throughout (a sweep's rotations), become chains.
  auto cs = sorn::VecStorage<double>::for_overwrite(entries_.size());
  auto ss = sorn::VecStorage<double>::for_overwrite(entries_.size());
  struct Chain {
    std::size_t first_row;
    std::ptrdiff_t step;
    std::size_t begin;
    std::size_t count;
  };
  std::vector<Chain> chains;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Entry& e = entries_[i];
    cs[i] = e.c;
    ss[i] = e.s;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(e.b) - static_cast<std::ptrdiff_t>(e.a);
    if (!chains.empty() && i > 0 && entries_[i - 1].b == e.a && chains.back().step == step) {
      ++chains.back().count;
    } else {
      chains.push_back(Chain{e.a, step, i, 1});
    }
  }
  const std::size_t rows = target_.rows;
  auto run = [&](std::uint64_t first, std::uint64_t count) {
    // The strip is rotated in a packed copy: in place its row pieces would
    // lie a power-of-two row length apart and crowd into a few cache sets.
    thread_local std::vector<double> packed;
    packed.resize(rows * STRIP_COLUMNS);
    for (std::uint64_t strip = first; strip < first + count; ++strip) {
      const std::size_t c0 = static_cast<std::size_t>(strip) * STRIP_COLUMNS;
      const std::size_t width = std::min(STRIP_COLUMNS, cols - c0);
      for (std::size_t r = 0; r < rows; ++r) std::copy_n(data + r * cols + c0, width, packed.data() + r * width);
      for (const Chain& ch : chains) {
        common::rotate_chain(packed.data() + ch.first_row * width, ch.step * static_cast<std::ptrdiff_t>(width),
                             width, cs.data() + ch.begin, ss.data() + ch.begin, ch.count);
      }
      for (std::size_t r = 0; r < rows; ++r) std::copy_n(packed.data() + r * width, width, data + r * cols + c0);
    }
    if (packed.capacity() > KEEP_PACKED) std::vector<double>().swap(packed);
  };
  if (strips < 2 || entries_.size() * cols < PARALLEL_MIN_WORK) {
    run(0, strips);
  } else {
    infrastructure::parallel::schedule_unit_shares(
        strips, std::min<std::uint64_t>(strips, infrastructure::parallel::parallel_capacity()), run);
  }
  entries_.clear();
}

void rotation_rows_out_of_range(std::size_t a, std::size_t b, std::size_t rows) {
  sorn_base::fatal("index out of bounds: rotation of rows " + std::to_string(a) + " and " + std::to_string(b) +
                   " of a factor with " + std::to_string(rows) + " rows");
}

}  // namespace sorn_ops::application::linalg::svd::bidiagonal_qr
