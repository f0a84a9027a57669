// AlignedVec: an element buffer whose storage starts on a 64-byte boundary.
//
// It backs the packed B panels of the tiled matrix products, which are read
// sequentially by every row group and must not straddle cache lines. The
// vector owns its storage exclusively and frees it when destroyed (on any
// thread); its users write the elements themselves after setting the length
// (at most the capacity). Storage comes from the memory allocator's thread
// front, every request at least 64 bytes aligned to 64, so a buffer always
// sits on cache lines of its own. A vector placed on a NUMA node (non-zero
// placement) is released through the NUMA allocator front instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace jostra::simd {

inline constexpr std::size_t ALIGNED_VEC_ALIGNMENT = 64;

namespace aligned_detail {
// Storage for `cap` (> 0) elements of `elem_size` bytes, aligned to `align`;
// fatal on capacity overflow and when memory cannot be had.
void* allocate(std::size_t cap, std::size_t elem_size, std::size_t align);
// Returns the storage of a vector built by `allocate` with these values.
void release(void* block, std::size_t cap, std::size_t elem_size, std::size_t align,
             std::uint32_t placement) noexcept;
[[noreturn]] void length_exceeds_capacity(std::size_t len, std::size_t cap);
}  // namespace aligned_detail

template <class T>
class AlignedVec {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "AlignedVec holds f32 or f64");

 public:
  AlignedVec() noexcept = default;

  // An empty vector with room for `cap` elements; capacity 0 allocates
  // nothing and holds a non-null, suitably aligned dangling pointer.
  static AlignedVec with_capacity(std::size_t cap) {
    AlignedVec v;
    if (cap == 0) return v;
    v.data_ = static_cast<T*>(aligned_detail::allocate(cap, sizeof(T), ALIGNED_VEC_ALIGNMENT));
    v.cap_ = cap;
    return v;
  }

  AlignedVec(AlignedVec&& other) noexcept { take(other); }
  AlignedVec& operator=(AlignedVec&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  AlignedVec(const AlignedVec&) = delete;
  AlignedVec& operator=(const AlignedVec&) = delete;
  ~AlignedVec() { reset(); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return cap_; }

  // The elements up to `len` are the caller's to write before reading them.
  void set_len(std::size_t len) {
    if (len > cap_) aligned_detail::length_exceeds_capacity(len, cap_);
    len_ = len;
  }

  std::span<T> span() noexcept { return {data_, len_}; }
  std::span<const T> span() const noexcept { return {data_, len_}; }

 private:
  static T* dangling() noexcept { return reinterpret_cast<T*>(alignof(T)); }

  void take(AlignedVec& other) noexcept {
    placement_ = std::exchange(other.placement_, 0);
    node_ = std::exchange(other.node_, 0);
    data_ = std::exchange(other.data_, dangling());
    len_ = std::exchange(other.len_, 0);
    cap_ = std::exchange(other.cap_, 0);
  }

  // Releases once: the fields are cleared before the storage goes back, so
  // a second reset finds nothing to free.
  void reset() noexcept {
    if (data_ == nullptr || cap_ == 0) return;
    T* block = std::exchange(data_, dangling());
    const std::size_t cap = std::exchange(cap_, 0);
    len_ = 0;
    aligned_detail::release(block, cap, sizeof(T), align_, placement_);
  }

  std::uint32_t placement_ = 0;  // 0: ordinary allocator paths
  std::uint32_t node_ = 0;       // NUMA node of a placed vector
  T* data_ = dangling();
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
  std::uint32_t align_ = ALIGNED_VEC_ALIGNMENT;
};

}  // namespace jostra::simd
