// Shared helpers of the elementwise tests: strided operands over their own
// storage, a plain per-element reference, and bit-exact comparison.
//
// The reference reads each operand element through the layout with the
// array core's checked offset arithmetic and combines it with the plain C++
// float operator, which is IEEE-754 single precision exactly like NumPy's
// float32 operators (the build forbids contraction and fast math). Every
// storage element outside the output's own elements starts as a sentinel, so
// a write outside the output shows up.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sorn/sorn.hpp"
#include "sorn_ops/application/map/ops.hpp"

namespace sorn_ops::testing {

using Shape2 = std::array<std::uint64_t, 2>;
using Strides2 = std::array<std::int64_t, 2>;

// A storage word no computation here produces: finite (so that it is not
// confused with a NaN result) and far beyond any product of test values.
inline constexpr std::uint32_t kSentinelBits = 0x72a5a5a5u;
inline float sentinel() { return std::bit_cast<float>(kSentinelBits); }

inline bool same_bits(float x, float y) {
  // x86 produces one default NaN for every invalid operation on every route;
  // comparing NaN-ness keeps the check independent of payload propagation.
  if (std::isnan(x) || std::isnan(y)) return std::isnan(x) && std::isnan(y);
  return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
}

enum class OpKind { Add, Sub, Mul, Div };
inline const char* op_name(OpKind k) {
  switch (k) {
    case OpKind::Add: return "add";
    case OpKind::Sub: return "sub";
    case OpKind::Mul: return "mul";
    case OpKind::Div: return "div";
  }
  return "?";
}
inline float reference_op(OpKind k, float x, float y) {
  switch (k) {
    case OpKind::Add: return x + y;
    case OpKind::Sub: return x - y;
    case OpKind::Mul: return x * y;
    case OpKind::Div: return x / y;
  }
  return 0.0f;
}

// Calls f.template operator()<Op>(kind) for each of the four operations.
template <class F>
void for_each_op(F&& f) {
  f.template operator()<application::map::AddOp>(OpKind::Add);
  f.template operator()<application::map::SubOp>(OpKind::Sub);
  f.template operator()<application::map::MulOp>(OpKind::Mul);
  f.template operator()<application::map::DivOp>(OpKind::Div);
}

// A rank-2 layout as a test table writes it.
struct LayoutDesc {
  Shape2 shape;
  Strides2 strides;
  std::uint64_t offset;
};

// Storage that holds every position of the layout, plus a few spare elements
// where a write past the layout would show.
inline std::uint64_t storage_for(const LayoutDesc& s) {
  sorn::Layout<2> l{s.shape, s.strides, s.offset};
  if (s.shape[0] == 0 || s.shape[1] == 0) return s.offset + 3;
  return l.min_max_offsets()->second + 4;
}

// A strided operand with its own storage.
struct Operand {
  sorn::Layout<2> layout;
  std::vector<float> storage;

  // Storage of exactly `len` elements: random values (zeros now and then, so
  // that division meets them), or sentinels.
  static Operand random(const Shape2& shape, const Strides2& strides, std::uint64_t offset, std::uint64_t len,
                        std::uint32_t seed) {
    Operand o{{shape, strides, offset}, std::vector<float>(len)};
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-4.0f, 4.0f);
    for (float& x : o.storage) x = (gen() % 13 == 0) ? 0.0f : dist(gen) * std::ldexp(1.0f, int(gen() % 9) - 4);
    return o;
  }
  static Operand blank(const Shape2& shape, const Strides2& strides, std::uint64_t offset, std::uint64_t len) {
    return Operand{{shape, strides, offset}, std::vector<float>(len, sentinel())};
  }
  // Row-major storage of exactly the shape.
  static Operand dense(const Shape2& shape, std::uint32_t seed) {
    return random(shape, {static_cast<std::int64_t>(shape[1]), 1}, 0, shape[0] * shape[1], seed);
  }

  sorn::ArrayView<float, 2> view() const { return {storage.data(), layout, storage.size()}; }
  sorn::ArrayViewMut<float, 2> view_mut(bool shared_window = false) {
    return {storage.data(), layout, storage.size(), shared_window};
  }

  // The element a broadcast read of logical index (i, j) of `target` sees.
  float broadcast_at(const Shape2& target, std::uint64_t i, std::uint64_t j) const {
    const std::uint64_t r = layout.shape[0] == target[0] ? i : 0;
    const std::uint64_t c = layout.shape[1] == target[1] ? j : 0;
    return storage[*layout.physical_offset({r, c})];
  }
};

// Expected contents of out's whole storage after out = a op b: reference
// values at out's elements, everything else as it was.
inline std::vector<float> expected_storage(OpKind k, const Operand& a, const Operand& b, const Operand& out) {
  std::vector<float> want = out.storage;
  const Shape2& s = out.layout.shape;
  for (std::uint64_t i = 0; i < s[0]; ++i)
    for (std::uint64_t j = 0; j < s[1]; ++j)
      want[*out.layout.physical_offset({i, j})] = reference_op(k, a.broadcast_at(s, i, j), b.broadcast_at(s, i, j));
  return want;
}

// Index of the first differing element, or -1.
inline std::int64_t first_difference(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return 0;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (!same_bits(got[i], want[i])) return static_cast<std::int64_t>(i);
  return -1;
}

}  // namespace sorn_ops::testing
