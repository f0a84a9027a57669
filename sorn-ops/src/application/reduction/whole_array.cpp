// The contiguous f32 sum behind the whole-array reduction.
//
// The portable loop keeps sixteen independent partial sums so that its
// additions pipeline; the order in which they are combined is fixed, so the
// portable result is reproducible bit for bit. Accumulation stays in f32.
#include "sorn_ops/application/reduction/whole_array.hpp"

#include "jostra/simd/dispatch.hpp"

namespace sorn_ops::application::reduction::whole_array {

float reduce_nonempty_slice(std::span<const float> x) {
  const jostra::simd::KernelTable* table = jostra::simd::active_kernels();
  if (table != nullptr && table->sum_f32 != nullptr) return table->sum_f32(x.data(), x.size());
  return reduce_nonempty_slice_portable(x);
}

float reduce_nonempty_slice_portable(std::span<const float> x) {
  const std::size_t n = x.size();
  if (n == 0) return 0.0f;
  float v[4][4] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16)
    for (std::size_t k = 0; k < 4; ++k)
      for (std::size_t l = 0; l < 4; ++l) v[k][l] = v[k][l] + x[i + 4 * k + l];
  float s[4];
  for (std::size_t l = 0; l < 4; ++l) s[l] = (v[0][l] + v[1][l]) + (v[2][l] + v[3][l]);
  for (; i + 4 <= n; i += 4)
    for (std::size_t l = 0; l < 4; ++l) s[l] = s[l] + x[i + l];
  const float sum = ((s[0] + s[1]) + s[2]) + s[3];
  const std::size_t tail = n % 4;
  if (tail == 0) return sum;
  float t[4] = {};
  for (std::size_t l = 0; l < tail; ++l) t[l] = x[n - tail + l];
  return sum + (((t[0] + t[1]) + t[2]) + t[3]);
}

}  // namespace sorn_ops::application::reduction::whole_array
