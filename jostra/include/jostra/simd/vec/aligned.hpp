// AlignedVec: an element buffer whose storage starts on a 64-byte boundary.
//
// It backs the packed B panels of the tiled matrix products, which are read
// sequentially by every row group and must not straddle cache lines. The
// vector owns its storage exclusively and frees it when destroyed; its users
// write the elements themselves after setting the length (at most the
// capacity). Every request is at least 64 bytes and a multiple of 64, so a
// buffer always sits on cache lines of its own.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

namespace jostra::simd {

inline constexpr std::size_t ALIGNED_VEC_ALIGNMENT = 64;

namespace aligned_detail {
// Storage for `cap` elements of `elem_size` bytes; fatal on capacity overflow,
// process abort with the allocation-failure report when memory runs out.
void* allocate(std::size_t cap, std::size_t elem_size);
void release(void* block, std::size_t cap, std::size_t elem_size) noexcept;
[[noreturn]] void length_exceeds_capacity(std::size_t len, std::size_t cap);
}  // namespace aligned_detail

template <class T>
class AlignedVec {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, double>, "AlignedVec holds f32 or f64");

 public:
  AlignedVec() noexcept = default;

  // An empty vector with room for `cap` elements; capacity 0 allocates nothing.
  static AlignedVec with_capacity(std::size_t cap) {
    AlignedVec v;
    if (cap == 0) return v;
    v.data_ = static_cast<T*>(aligned_detail::allocate(cap, sizeof(T)));
    v.cap_ = cap;
    return v;
  }

  AlignedVec(AlignedVec&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        len_(std::exchange(other.len_, 0)),
        cap_(std::exchange(other.cap_, 0)) {}
  AlignedVec& operator=(AlignedVec&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      len_ = std::exchange(other.len_, 0);
      cap_ = std::exchange(other.cap_, 0);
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
  void reset() noexcept {
    if (data_ != nullptr && cap_ != 0) aligned_detail::release(data_, cap_, sizeof(T));
    data_ = nullptr;
    len_ = 0;
    cap_ = 0;
  }

  T* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace jostra::simd
