// Results of stealing: the outcome of one attempt, and `StolenBatch`, the up
// to 16 items one registration takes, owned until they are handed out.
#pragma once

#include <cstdint>
#include <optional>

namespace tavrel::scheduler::deque {

enum class StealStatus : std::uint8_t { Success, Empty, Retry };

template <class T>
struct StealOutcome {
  StealStatus status = StealStatus::Empty;
  T value{};  // meaningful for Success only

  static StealOutcome success(const T& value) { return StealOutcome{StealStatus::Success, value}; }
  static StealOutcome empty() { return StealOutcome{StealStatus::Empty, T{}}; }
  static StealOutcome retry() { return StealOutcome{StealStatus::Retry, T{}}; }
};

// Owns the items at indices [start, end); destroying it discards those still
// owned.
template <class T>
class StolenBatch {
 public:
  static constexpr std::uint64_t kCapacity = 16;

  StolenBatch() = default;
  StolenBatch(const StolenBatch&) = delete;
  StolenBatch& operator=(const StolenBatch&) = delete;
  ~StolenBatch() {
    for (std::uint64_t i = start_; i < end_; ++i) items_[i].discard();
  }

  std::uint64_t room() const { return kCapacity - end_; }
  std::uint64_t size() const { return end_ - start_; }
  void put(const T& item) { items_[end_++] = item; }
  std::optional<T> take() {
    if (start_ == end_) return std::nullopt;
    return items_[start_++];
  }

 private:
  T items_[kCapacity]{};
  std::uint64_t start_ = 0;
  std::uint64_t end_ = 0;
};

}  // namespace tavrel::scheduler::deque
