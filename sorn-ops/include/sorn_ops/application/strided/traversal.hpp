// Strided traversal of the binary elementwise map: out = a op b over rank-2
// layouts of any strides (broadcast inputs with zero strides, transposed,
// sliced or reversed views), serial on the calling thread or parallel on the
// executor; plus the chunk callable of the contiguous parallel route.
//
// The one idea: the walk is chosen by the column strides. When every operand
// steps through memory by less than a cache line per column, lines are walked
// one after another (row-wise). When some operand steps by a cache line or
// more (a transposed output, say), the walk goes in T x T tiles, T being the
// elements per cache line, so that each cache line such an operand touches is
// used T times per pass instead of once. Multi-index arithmetic (the checked
// `physical_offset`) runs at the two ends of a run of lines (line starts are
// affine in the row, so the starts between follow by adding row strides) or
// once per tile row block, never per element; per element there is only a
// stride addition.
//
// Storage positions are carried as unsigned 64-bit numbers advanced with
// wrapping arithmetic: every position actually read or written has been
// validated to lie inside its storage, but the position one step past the end
// of a line may be out of any range and must not overflow a signed type.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>

#include "sorn/domain/error/error.hpp"
#include "sorn/domain/layout/layout.hpp"
#include "sorn_base/fatal.hpp"
#include "sorn_ops/application/map/ops.hpp"
#include "sorn_ops/infrastructure/parallel/unit_ranges.hpp"

namespace sorn_ops::application::strided {

using map::BinaryOp;
using map::ElementOp;

// Bytes of memory traffic per output element: two f32 inputs and one f32
// output, each read or written once.
inline constexpr std::uint64_t kBytesPerElement = 12;

constexpr std::uint64_t saturating_mul(std::uint64_t x, std::uint64_t y) noexcept {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(x, y, &product) ? UINT64_MAX : product;
}
constexpr std::uint64_t saturating_add(std::uint64_t x, std::uint64_t y) noexcept {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(x, y, &sum) ? UINT64_MAX : sum;
}

// What one traversal covers. The input layouts are already broadcast to
// `shape` (stride 0 on stretched axes); `n` is rows * cols. A tile is the
// number of elements of one cache line (at least 1).
struct StridedDescription {
  std::array<std::uint64_t, 2> shape{};  // (rows, cols): out's shape
  sorn::Layout<2> a{};
  sorn::Layout<2> b{};
  std::uint64_t n = 0;
  sorn::Layout<2> out{};
  std::uint64_t input_tile = 1;
  std::uint64_t output_tile = 1;
};

enum class StridedWalk : std::uint8_t { RowWise, Tiled };

// T: the smaller of the input tile and the output tile.
std::uint64_t tile_extent(const StridedDescription& d) noexcept;

// Tiled when an input's column stride is at least the input tile or the
// output's is at least the output tile (in magnitude; a stride of 0 never
// tiles), and rows > 0 and T > 0.
StridedWalk select_walk(const StridedDescription& d) noexcept;

// The parallel form's units: one per line (12 * cols bytes each) row-wise,
// one per block of T rows (12 * T * cols bytes each) tiled; saturating.
struct ParallelPlan {
  StridedWalk walk;
  std::uint64_t units;
  std::uint64_t bytes_per_unit;
};
ParallelPlan plan_parallel(const StridedDescription& d) noexcept;

namespace detail {

[[noreturn]] void storage_index_out_of_bounds(std::uint64_t index, std::uint64_t len);

inline constexpr const char* kMapsEveryIndex = "validated layout must map every logical index";

// Storage positions of one multi-index in a, b and out.
struct Positions {
  std::uint64_t a;
  std::uint64_t b;
  std::uint64_t out;
};

sorn::Result<Positions> positions_of(const StridedDescription& d, const std::array<std::uint64_t, 2>& index);
// The same where the layouts were validated: an error is a fatal internal
// error.
Positions expect_positions_of(const StridedDescription& d, const std::array<std::uint64_t, 2>& index);

// Storage windows of the three operands for a row-by-row slice call.
struct Windows {
  std::span<const float> a;
  std::span<const float> b;
  std::span<float> out;
};

// The serial form's element access: bounds-checked against the storage slices.
struct CheckedAccess {
  std::span<float> out_storage;
  std::span<const float> a_storage;
  std::span<const float> b_storage;

  float a(std::uint64_t p) const {
    if (p >= a_storage.size()) storage_index_out_of_bounds(p, a_storage.size());
    return a_storage[p];
  }
  float b(std::uint64_t p) const {
    if (p >= b_storage.size()) storage_index_out_of_bounds(p, b_storage.size());
    return b_storage[p];
  }
  float& out(std::uint64_t p) const {
    if (p >= out_storage.size()) storage_index_out_of_bounds(p, out_storage.size());
    return out_storage[p];
  }

  // The storage windows of `need` elements from each start, or nullopt when
  // one leaves its slice (the element walk then reports the first offending
  // index).
  std::optional<Windows> windows(const Positions& p, const Positions& need) const {
    const auto fits = [](std::uint64_t start, std::uint64_t count, std::uint64_t len) {
      return start <= len && count <= len - start;
    };
    if (!fits(p.a, need.a, a_storage.size()) || !fits(p.b, need.b, b_storage.size()) ||
        !fits(p.out, need.out, out_storage.size())) {
      return std::nullopt;
    }
    return Windows{a_storage.subspan(p.a, need.a), b_storage.subspan(p.b, need.b),
                   out_storage.subspan(p.out, need.out)};
  }

  // Pointers to `count` consecutive elements from each start position (b's
  // element repeated when b_step is 0), or nullopt when one run leaves its
  // slice; the element walk then reports the first offending index.
  std::optional<std::tuple<const float*, const float*, float*>> runs(std::uint64_t pa, std::uint64_t pb,
                                                                     std::uint64_t po, std::uint64_t count,
                                                                     std::uint64_t b_step) const {
    const auto fits = [count](std::uint64_t start, std::uint64_t len, std::uint64_t step) {
      return start < len && (step == 0 || count <= len - start);
    };
    if (!fits(pa, a_storage.size(), 1) || !fits(pb, b_storage.size(), b_step) || !fits(po, out_storage.size(), 1)) {
      return std::nullopt;
    }
    return std::tuple{a_storage.data() + pa, b_storage.data() + pb, out_storage.data() + po};
  }
};

// The parallel form's element access: unchecked, the map validated every
// layout against its storage before choosing this route.
struct RawAccess {
  float* out_data;
  const float* a_data;
  const float* b_data;

  float a(std::uint64_t p) const { return a_data[p]; }
  float b(std::uint64_t p) const { return b_data[p]; }
  float& out(std::uint64_t p) const { return out_data[p]; }

  std::optional<Windows> windows(const Positions& p, const Positions& need) const {
    return Windows{{a_data + p.a, need.a}, {b_data + p.b, need.b}, {out_data + p.out, need.out}};
  }

  std::optional<std::tuple<const float*, const float*, float*>> runs(std::uint64_t pa, std::uint64_t pb,
                                                                     std::uint64_t po, std::uint64_t,
                                                                     std::uint64_t) const {
    return std::tuple{a_data + pa, b_data + pb, out_data + po};
  }
};

// out[c] = a[c] op b[c * B_STEP] for c < count, over unit-stride runs of a
// and out (b a run too, or one repeated element). Each block reads all its
// operands before it stores, so the compiler can pack the block into vector
// instructions; the output never overlaps an input, and every element is one
// IEEE operation, so the bits are those of the element-by-element walk.
template <ElementOp Op, std::uint64_t B_STEP>
void unit_stride_run(const float* a, const float* b, float* out, std::uint64_t count) {
  constexpr std::uint64_t BLOCK = 8;
  std::uint64_t c = 0;
  for (; c + BLOCK <= count; c += BLOCK) {
    float r[BLOCK];
    for (std::uint64_t l = 0; l < BLOCK; ++l) r[l] = Op::apply(a[c + l], b[(c + l) * B_STEP]);
    for (std::uint64_t l = 0; l < BLOCK; ++l) out[c + l] = r[l];
  }
  for (; c < count; ++c) out[c] = Op::apply(a[c], b[c * B_STEP]);
}

inline std::uint64_t advance(std::uint64_t position, std::uint64_t steps, std::int64_t stride) noexcept {
  return position + steps * static_cast<std::uint64_t>(stride);
}

// The start of the next line: one row stride further in each operand.
inline Positions next_row(const Positions& p, const StridedDescription& d) noexcept {
  return {advance(p.a, 1, d.a.strides[0]), advance(p.b, 1, d.b.strides[0]), advance(p.out, 1, d.out.strides[0])};
}

// Line starts (r, 0) map to offset + r * row stride, an affine function of
// r. When `physical_offset` succeeds for the first and the last line of a
// run of lines, its value for every line between lies between those two
// (no overflow, nothing negative), so those starts follow by adding row
// strides, exactly as `physical_offset` would compute them, and the checked
// multi-index arithmetic runs twice per run instead of once per line.
inline bool line_starts_are_affine(const StridedDescription& d, std::uint64_t first_row, std::uint64_t last_row,
                                   Positions& first) {
  auto start = positions_of(d, {first_row, 0});
  if (!start) return false;
  if (last_row != first_row && !positions_of(d, {last_row, 0})) return false;
  first = *start;
  return true;
}

// `lines` whole lines from the start positions p as one row-by-row slice
// call (the operation's vector kernel), when the operation has a kernel row,
// a's and out's lines are unit-stride runs, b's a run or one element per line
// (a broadcast row or column), and every row stride is non-negative. Answers
// false, having written nothing, when that does not hold or the lines leave
// their storage; the caller then walks element by element.
template <ElementOp Op, class Access>
bool walk_lines_as_rows(const Access& m, const StridedDescription& d, const Positions& p, std::uint64_t lines) {
  if constexpr (!requires { Op::kind; }) {
    return false;
  } else {
    const std::uint64_t cols = d.shape[1];
    const std::int64_t sb = d.b.strides[1];
    if (d.a.strides[1] != 1 || d.out.strides[1] != 1 || (sb != 0 && sb != 1)) return false;
    const bool many = lines > 1;
    if (many && (d.a.strides[0] < 0 || d.b.strides[0] < 0 || d.out.strides[0] < 0)) return false;
    const domain::scalar::ElementwiseRows rows{
        .rows = lines,
        .cols = cols,
        .a_stride = many ? static_cast<std::uint64_t>(d.a.strides[0]) : 0,
        .b_stride = many ? static_cast<std::uint64_t>(d.b.strides[0]) : 0,
        .b_step = static_cast<std::uint64_t>(sb),
        .out_stride = many ? static_cast<std::uint64_t>(d.out.strides[0]) : 0,
    };
    // Elements from each start to the end of its last line, saturating: a
    // need that overflows can never fit a window.
    const auto need = [&](std::uint64_t stride, std::uint64_t line) {
      return line == 0 ? 0 : std::min(saturating_add(saturating_mul(lines - 1, stride), line), UINT64_MAX / 8);
    };
    const Positions needs{need(rows.a_stride, cols), need(rows.b_stride, sb == 0 ? 1 : cols),
                          need(rows.out_stride, cols)};
    const auto w = m.windows(p, needs);
    if (!w) return false;
    return map::F32Scalar::binary_rows(Op::kind, w->a, w->b, w->out, rows);
  }
}

// One whole line of cols elements from the given start positions.
template <ElementOp Op, class Access>
void walk_line(const Access& m, const StridedDescription& d, Positions p) {
  if (walk_lines_as_rows<Op>(m, d, p, 1)) return;
  const std::uint64_t cols = d.shape[1];
  const auto sa = static_cast<std::uint64_t>(d.a.strides[1]);
  const auto sb = static_cast<std::uint64_t>(d.b.strides[1]);
  const auto so = static_cast<std::uint64_t>(d.out.strides[1]);
  // The common lines (row-major operands, b a broadcast row or column) are
  // unit-stride runs: no per-element index arithmetic or bounds checks.
  if (sa == 1 && so == 1 && (sb == 1 || sb == 0)) {
    if (const auto runs = m.runs(p.a, p.b, p.out, cols, sb)) {
      const auto [a, b, out] = *runs;
      if (sb == 1) {
        unit_stride_run<Op, 1>(a, b, out, cols);
      } else {
        unit_stride_run<Op, 0>(a, b, out, cols);
      }
      return;
    }
  }
  for (std::uint64_t c = 0; c < cols; ++c) {
    m.out(p.out) = Op::apply(m.a(p.a), m.b(p.b));
    p.a += sa;
    p.b += sb;
    p.out += so;
  }
}

// Rows [r0, r1) of a plane whose element (0, 0) lies at `base`, all columns,
// in column tiles of width t: column tiles, then rows, then columns.
template <ElementOp Op, class Access>
void walk_row_block(const Access& m, const StridedDescription& d, const Positions& base, std::uint64_t r0,
                    std::uint64_t r1, std::uint64_t t) {
  const std::uint64_t cols = d.shape[1];
  const auto sa = static_cast<std::uint64_t>(d.a.strides[1]);
  const auto sb = static_cast<std::uint64_t>(d.b.strides[1]);
  const auto so = static_cast<std::uint64_t>(d.out.strides[1]);
  for (std::uint64_t c0 = 0; c0 < cols;) {
    const std::uint64_t c1 = c0 + std::min(t, cols - c0);
    for (std::uint64_t r = r0; r < r1; ++r) {
      std::uint64_t pa = advance(advance(base.a, r, d.a.strides[0]), c0, d.a.strides[1]);
      std::uint64_t pb = advance(advance(base.b, r, d.b.strides[0]), c0, d.b.strides[1]);
      std::uint64_t po = advance(advance(base.out, r, d.out.strides[0]), c0, d.out.strides[1]);
      for (std::uint64_t c = c0; c < c1; ++c) {
        m.out(po) = Op::apply(m.a(pa), m.b(pb));
        pa += sa;
        pb += sb;
        po += so;
      }
    }
    c0 = c1;
  }
}

// Plane start index: plane * rows * cols unravelled over (rows, cols). At
// rank 2 there is one plane and it starts at (0, 0).
inline std::array<std::uint64_t, 2> plane_start(std::uint64_t plane) noexcept {
  (void)plane;
  return {0, 0};
}

inline std::uint64_t row_blocks(std::uint64_t rows, std::uint64_t t) noexcept {
  return rows / t + (rows % t != 0 ? 1 : 0);
}

}  // namespace detail

// Serial traversal over the three whole storage slices (out's, a's, b's),
// every access bounds-checked (a violation is a fatal internal error). The
// only error is one of `physical_offset`; elements written before it stay
// written. Nothing is touched when n or cols is 0.
template <ElementOp Op>
sorn::Result<void> strided_serial(const StridedDescription& d, std::span<float> out_storage,
                                  std::span<const float> a_storage, std::span<const float> b_storage) {
  const std::uint64_t rows = d.shape[0];
  const std::uint64_t cols = d.shape[1];
  if (d.n == 0 || cols == 0) return {};
  const detail::CheckedAccess m{out_storage, a_storage, b_storage};
  if (select_walk(d) == StridedWalk::RowWise) {
    const std::uint64_t lines = d.n / cols;
    detail::Positions start{};
    if (lines == rows && detail::line_starts_are_affine(d, 0, rows - 1, start)) {
      if (detail::walk_lines_as_rows<Op>(m, d, start, lines)) return {};
      for (std::uint64_t i = 0; i < lines; ++i, start = detail::next_row(start, d)) detail::walk_line<Op>(m, d, start);
      return {};
    }
    // Some line start does not map: walk line by line up to the first such
    // line, whose error is the result.
    for (std::uint64_t i = 0; i < lines; ++i) {
      auto line = detail::positions_of(d, {i % rows, 0});
      if (!line) return sorn::domain::error::fail(std::move(line).error());
      detail::walk_line<Op>(m, d, *line);
    }
    return {};
  }
  const std::uint64_t t = tile_extent(d);
  const std::uint64_t planes = d.n / (rows * cols);
  for (std::uint64_t plane = 0; plane < planes; ++plane) {
    auto base = detail::positions_of(d, detail::plane_start(plane));
    if (!base) return sorn::domain::error::fail(std::move(base).error());
    for (std::uint64_t r0 = 0; r0 < rows;) {
      const std::uint64_t r1 = r0 + std::min(t, rows - r0);
      detail::walk_row_block<Op>(m, d, *base, r0, r1, t);
      r0 = r1;
    }
  }
  return {};
}

// Parallel traversal through raw data pointers, in units (whole lines
// row-wise, blocks of T rows tiled) handed to `schedule_unit_ranges` in
// blocks of about 64 KiB, or, with `shares` above 0, to
// `schedule_unit_shares` in that many contiguous shares. The units write
// disjoint parts of out. The layouts must have been validated
// against their storage (the binary map does so); a failed index mapping is
// the fatal internal error "validated layout must map every logical index".
template <ElementOp Op>
void strided_parallel(const StridedDescription& d, const float* a, const float* b, float* out,
                      std::uint64_t shares = 0) {
  const std::uint64_t rows = d.shape[0];
  const std::uint64_t cols = d.shape[1];
  if (d.n == 0 || cols == 0) return;
  const detail::RawAccess m{out, a, b};
  const ParallelPlan plan = plan_parallel(d);
  const auto schedule = [&](const auto& unit) {
    if (shares == 0) {
      infrastructure::parallel::schedule_unit_ranges(plan.units, plan.bytes_per_unit, unit);
    } else {
      infrastructure::parallel::schedule_unit_shares(plan.units, shares, unit);
    }
  };
  if (plan.walk == StridedWalk::RowWise) {
    auto lines = [&](std::uint64_t first, std::uint64_t count) {
      // At rank 2 a range of units is a range of rows: map its first and
      // last line (each a fatal error if it fails) and step between them.
      if (count == 0) return;
      detail::Positions start = detail::expect_positions_of(d, {first % rows, 0});
      const std::uint64_t last = first + count - 1;
      if (count > 1 && last / rows == first / rows) {
        (void)detail::expect_positions_of(d, {last % rows, 0});
        if (detail::walk_lines_as_rows<Op>(m, d, start, count)) return;
        for (std::uint64_t u = first; u <= last; ++u, start = detail::next_row(start, d)) {
          detail::walk_line<Op>(m, d, start);
        }
        return;
      }
      detail::walk_line<Op>(m, d, start);
      for (std::uint64_t u = first + 1; u < first + count; ++u) {
        detail::walk_line<Op>(m, d, detail::expect_positions_of(d, {u % rows, 0}));
      }
    };
    schedule(lines);
    return;
  }
  const std::uint64_t t = tile_extent(d);
  const std::uint64_t blocks = detail::row_blocks(rows, t);
  auto row_blocks = [&](std::uint64_t first, std::uint64_t count) {
    for (std::uint64_t u = first; u < first + count; ++u) {
      const std::uint64_t plane = u / blocks;
      const std::uint64_t r0 = (u % blocks) * t;
      const std::uint64_t r1 = r0 + std::min(t, rows - r0);
      const detail::Positions base = detail::expect_positions_of(d, detail::plane_start(plane));
      detail::walk_row_block<Op>(m, d, base, r0, r1, t);
    }
  };
  schedule(row_blocks);
}

// The contiguous parallel route's chunk callable: for the output run that
// starts at element s, computes run = a[s, s + m) op b[s, s + m) with the
// operation's slice kernel. The three slices have one length, so a run
// reaching past an input is a broken invariant (a fatal internal error).
template <BinaryOp Op>
struct ParallelSliceInto {
  std::span<const float> a;
  std::span<const float> b;

  void operator()(std::uint64_t start, std::span<float> run) const {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(start, run.size(), &end) || end > a.size() || end > b.size()) {
      sorn_base::fatal("invariant: output run [" + std::to_string(start) + ", " + std::to_string(start) + " + " +
                       std::to_string(run.size()) + ") lies inside input slices of lengths " +
                       std::to_string(a.size()) + " and " + std::to_string(b.size()));
    }
    Op::slice(a.subspan(start, run.size()), b.subspan(start, run.size()), run);
  }
};

template <BinaryOp Op>
ParallelSliceInto<Op> parallel_slice_into(std::span<const float> a, std::span<const float> b) {
  return ParallelSliceInto<Op>{a, b};
}

}  // namespace sorn_ops::application::strided
