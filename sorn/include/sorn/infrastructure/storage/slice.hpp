// SliceStorage<T>: a borrowed run of elements owned by someone else.
//
// Pointer and length only; dropping it frees nothing. It is valid only while
// the owner keeps the buffer alive and unresized (for example a NumPy buffer
// during one call).
#pragma once

#include <cstddef>
#include <span>

namespace sorn::infrastructure::storage {

template <class T>
class SliceStorage {
 public:
  using value_type = T;

  SliceStorage() noexcept = default;
  SliceStorage(T* data, std::size_t len) noexcept : ptr_(data), len_(len) {}
  explicit SliceStorage(std::span<T> s) noexcept : ptr_(s.data()), len_(s.size()) {}

  T* data() const noexcept { return ptr_; }
  std::size_t size() const noexcept { return len_; }
  std::span<T> span() const noexcept { return {ptr_, len_}; }

 private:
  T* ptr_ = nullptr;
  std::size_t len_ = 0;
};

}  // namespace sorn::infrastructure::storage

namespace sorn {
using infrastructure::storage::SliceStorage;
}  // namespace sorn
