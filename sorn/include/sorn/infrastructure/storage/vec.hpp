// VecStorage<T>: the owned, growable element buffer behind every owning array.
//
// The buffer comes from the C library heap (malloc/calloc/realloc) and is freed
// with free() or release_buffer(), never with delete. That is what lets an
// array's buffer be handed to a foreign owner without a copy: `release()` gives
// up the pointer, and the new owner (for example the NumPy owner object) frees
// it with release_buffer() (or free(), which only forgoes its reuse). Blocks
// of a few hundred kilobytes and more are recycled between arrays of the same
// size class (buffer_cache.cpp), so repeated calls do not fault in fresh
// pages for every working copy and result.
//
// Allocation failure is reported by throwing std::bad_alloc — both when the
// heap refuses and when the byte size of a request exceeds the largest signed
// machine word. Nothing here aborts the process; the Python entry frame turns
// std::bad_alloc into MemoryError. Zero-filled buffers come from calloc, so a
// huge zero-filled output costs no page writes until it is used, and one of
// 32 MiB or more is marked for transparent huge pages so that its first touch
// faults once per 2 MiB instead of once per 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace sorn::infrastructure::storage {

// Marks the whole 2 MiB pages inside a buffer of at least 32 MiB for
// transparent huge pages; smaller buffers are left alone. Only a hint.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// `bytes` from the C heap (all zero when `zero`), or a recycled block of at
// least that size that release_buffer kept; null when the heap refuses.
void* acquire_buffer(std::size_t bytes, bool zero);
// Frees a C heap block, or keeps it for a later acquire_buffer.
void release_buffer(void* block) noexcept;

template <class T>
class VecStorage {
  static_assert(std::is_trivially_copyable_v<T>, "VecStorage holds plain numeric elements");

 public:
  using value_type = T;

  VecStorage() noexcept = default;
  VecStorage(std::initializer_list<T> values) : VecStorage(copy_of(std::span<const T>(values.begin(), values.size()))) {}
  VecStorage(VecStorage&& o) noexcept : ptr_(o.ptr_), len_(o.len_), cap_(o.cap_) { o.ptr_ = nullptr, o.len_ = o.cap_ = 0; }
  VecStorage& operator=(VecStorage&& o) noexcept {
    if (this != &o) {
      release_buffer(ptr_);
      ptr_ = o.ptr_, len_ = o.len_, cap_ = o.cap_;
      o.ptr_ = nullptr, o.len_ = o.cap_ = 0;
    }
    return *this;
  }
  VecStorage(const VecStorage&) = delete;  // copies are explicit: clone()
  VecStorage& operator=(const VecStorage&) = delete;
  ~VecStorage() { release_buffer(ptr_); }

  // ---- construction -------------------------------------------------------
  // n elements of all-zero bytes (0.0 for floats): from calloc, or a
  // recycled block cleared.
  static VecStorage zeroed(std::size_t n) {
    VecStorage v;
    if (n == 0) return v;
    check_bytes(n);
    v.ptr_ = static_cast<T*>(acquire_buffer(n * sizeof(T), true));
    if (v.ptr_ == nullptr) throw std::bad_alloc();
    advise_huge_pages(v.ptr_, n * sizeof(T));
    v.len_ = v.cap_ = n;
    return v;
  }
  static VecStorage filled(std::size_t n, const T& value) {
    if (is_zero_bytes(value)) return zeroed(n);
    VecStorage v = with_capacity(n);
    for (std::size_t i = 0; i < n; ++i) v.ptr_[i] = value;
    v.len_ = n;
    return v;
  }
  // n elements whose values are unspecified until written; for copies that
  // overwrite every element anyway.
  static VecStorage for_overwrite(std::size_t n) {
    VecStorage v = with_capacity(n);
    if (n != 0) advise_huge_pages(v.ptr_, n * sizeof(T));
    v.len_ = n;
    return v;
  }
  static VecStorage with_capacity(std::size_t cap) {
    VecStorage v;
    v.reserve(cap);
    return v;
  }
  static VecStorage copy_of(std::span<const T> values) {
    VecStorage v = with_capacity(values.size());
    if (!values.empty()) std::memcpy(v.ptr_, values.data(), values.size() * sizeof(T));
    v.len_ = values.size();
    return v;
  }
  static VecStorage from_vector(const std::vector<T>& values) { return copy_of(values); }
  // Takes over a buffer obtained from malloc/calloc/realloc (`len` <= `cap`).
  static VecStorage adopt(T* ptr, std::size_t len, std::size_t cap) noexcept {
    VecStorage v;
    v.ptr_ = ptr, v.len_ = len, v.cap_ = cap;
    return v;
  }
  VecStorage clone() const { return copy_of(span()); }

  // ---- access -------------------------------------------------------------
  T* data() noexcept { return ptr_; }
  const T* data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return len_; }
  std::size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return len_ == 0; }
  T& operator[](std::size_t i) noexcept { return ptr_[i]; }
  const T& operator[](std::size_t i) const noexcept { return ptr_[i]; }
  T* begin() noexcept { return ptr_; }
  T* end() noexcept { return ptr_ + len_; }
  const T* begin() const noexcept { return ptr_; }
  const T* end() const noexcept { return ptr_ + len_; }
  std::span<T> span() noexcept { return {ptr_, len_}; }
  std::span<const T> span() const noexcept { return {ptr_, len_}; }
  std::vector<T> to_vector() const { return std::vector<T>(begin(), end()); }

  // ---- growth -------------------------------------------------------------
  void reserve(std::size_t cap) {
    if (cap <= cap_) return;
    check_bytes(cap);
    void* p = ptr_ == nullptr ? acquire_buffer(cap * sizeof(T), false) : std::realloc(ptr_, cap * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    ptr_ = static_cast<T*>(p);
    cap_ = cap;
  }
  void push_back(const T& value) {
    if (len_ == cap_) {
      if (cap_ > SIZE_MAX / 2) throw std::bad_alloc();
      T copy = value;  // `value` may live in this buffer
      reserve(cap_ == 0 ? 4 : cap_ * 2);
      ptr_[len_++] = copy;
      return;
    }
    ptr_[len_++] = value;
  }
  // New elements are value-initialised (zero for numbers).
  void resize(std::size_t n) {
    reserve(n);
    if (n > len_) std::memset(static_cast<void*>(ptr_ + len_), 0, (n - len_) * sizeof(T));
    len_ = n;
  }
  void clear() noexcept { len_ = 0; }

  // Gives up the buffer: the caller now owns it and frees it with
  // release_buffer() or free().
  // The storage is left empty.
  T* release() noexcept {
    T* p = ptr_;
    ptr_ = nullptr, len_ = cap_ = 0;
    return p;
  }

 private:
  static void check_bytes(std::size_t n) {
    if (n > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(T)) throw std::bad_alloc();
  }
  static bool is_zero_bytes(const T& value) noexcept {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    for (unsigned char b : bytes)
      if (b != 0) return false;
    return true;
  }

  T* ptr_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace sorn::infrastructure::storage

namespace sorn {
using infrastructure::storage::VecStorage;
}  // namespace sorn
