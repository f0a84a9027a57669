// `ChaseLevDeque`: a growable work-stealing deque with per-slot stamps.
//
// One owner pushes and pops at the bottom; any number of thieves take from
// the top. Every item has a position that only grows; position p lives in
// slot p & mask. A slot's stamp holds the position it serves; whoever reads or
// writes the slot for p first claims it by swapping the stamp from p to ~p and
// releases it by storing the next resting value, so owner, thieves and a grow
// never touch one slot at the same moment. While the owner replaces the ring
// (grow or shrink) it holds bit 0 of `access` and waits until no thief is
// registered (each registered thief adds 2); thieves register before they
// read the ring pointer and back off while bit 0 is set. Replaced rings stay
// allocated until a shrink or the deque's end (deferred reclaim).
//
// Elements are trivially copyable records moved by byte copy; the deque never
// runs one, and discards leftovers with their own `discard()` at its end.
//
// ---- the algorithm and where this deque departs from it ----
//
// The algorithm is the dynamic circular work-stealing deque of D. Chase and
// Y. Lev (SPAA 2005): `bottom` and `top` are positions that only grow, the
// owner works at `bottom` without a read-modify-write except when it may be
// after the last item, where it and the thieves race with a CAS on `top`. The
// memory orders follow the C11 version of N. M. Le, A. Pop, A. Cohen and
// F. Zappa Nardelli, "Correct and efficient work-stealing for weak memory
// models" (PPoPP 2013): the owner's `take` stores `bottom`, issues a seq_cst
// fence and reads `top`; a thief reads `top`, issues a seq_cst fence and
// reads `bottom`; both CAS `top` with seq_cst. Those three are the seq_cst
// operations of this file that the algorithm needs (see `pop` and
// `steal_within_access`). Where this deque differs:
//
// 1. Slot stamps. In the paper a thief reads the element before its CAS on
//    `top` and throws it away when the CAS fails, and the owner may overwrite
//    a slot a thief is still reading; that is sound only for elements read
//    and written atomically as a whole. The elements here are multi-word
//    records copied with memcpy, so every access to a slot is guarded by the
//    slot's stamp instead: a thief claims the stamp of `top` first, then
//    re-reads `bottom`, then CASes `top`, and copies the element out only
//    after winning it; the owner claims the stamp of `bottom` before it
//    writes (push waits there while a thief still copies out the item that
//    used the slot one lap earlier) and before it reads (pop). Nobody ever
//    reads a slot speculatively.
// 2. The owner's fence only near empty. `pop` issues the paper's fence only
//    when it saw at most 16 items; above that a stale `top` cannot make it
//    hand out an item twice, because it must still win the stamp of the
//    position it takes, and a thief that claims the same stamp afterwards
//    re-reads `bottom` and backs off. The fence is what makes the near-empty
//    verdict (empty, last item, more) as exact as the paper's.
// 3. A pop that loses the stamp of its position to a thief restores `bottom`
//    and reports nothing, as a lost race for the last item does in the paper.
// 4. Growing and shrinking. The paper copies into a new ring while thieves go
//    on reading the old one, and relies on a garbage collector to free it.
//    Here a replacement is exclusive: the owner sets bit 0 of `access`, waits
//    until no thief is registered, copies items and stamps, publishes the
//    ring and clears the bit. Replaced rings are retired, not freed, until
//    `shrink_to` runs (exclusive, so no thief can hold a pointer to one) or
//    the deque ends. The paper's shrink is offered only as `shrink_to`, which
//    the owner calls when it chooses.
// 5. One slot stays free: push grows at capacity - 1 items rather than at
//    capacity. In a full ring the slot of `bottom` is the slot of `top`,
//    whose stamp still serves the item at `top`; the owner's claim there
//    would wait for a thief that may never come.
// 6. `steal_into` takes several items from the top under one registration;
//    each is one full steal of the algorithm.
// 7. Positions are signed 64-bit and may start anywhere (`start`); the ring's
//    stamps are laid out so that each slot expects the first position at or
//    after `start` that maps to it.
//
// The remaining seq_cst operations (the stamp claims, the CAS in `pop` and
// `pop_last` on a stamp, and every read-modify-write of `access`) are stronger
// than their pairing needs: each is a read-modify-write on one location, so
// it is exclusive in that location's modification order whatever its order,
// and acquire/release would carry the data it publishes. They are kept
// seq_cst because on x86-64 a locked read-modify-write is a full barrier
// whatever order it is given, so the stronger order costs nothing there and
// keeps every racing step of the deque in the one total order the fences
// use, which is the order the arguments above are made in.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <concepts>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "kaldurine/local/local_alloc.hpp"
#include "sorn_base/allocation_failed.hpp"
#include "sorn_base/fatal.hpp"
#include "tavrel/core/spin.hpp"
#include "tavrel/scheduler/deque/steal_outcome.hpp"

namespace tavrel::scheduler::deque {

template <class T>
concept DequeElement = std::is_trivially_copyable_v<T> && std::is_default_constructible_v<T> &&
                       requires(T& t) { t.discard(); };

inline constexpr std::uint64_t kMaxDequeCapacity = (std::uint64_t{1} << 56) - 1;

namespace storage {

// One ring: slots from the memory allocator, stamps from the C heap.
template <class T>
struct Array {
  unsigned char* slots = nullptr;
  std::atomic<std::int64_t>* stamps = nullptr;
  std::uint64_t stamps_len = 0;
  std::uint64_t capacity = 0;
  std::uint64_t mask = 0;

  // Every slot expects the smallest position >= `start` that maps to it.
  //
  // Memory: the slots, the deque's item storage, come from the thread
  // allocator, which serves only that and the aligned vectors: a worker's
  // planes grow and shrink with its load, and the allocator's per-thread size
  // classes make that churn cheap. The stamps are bookkeeping like this
  // record and the retired list, and come from the C heap with the process's
  // other ordinary containers; the allocator is deliberately not the
  // process's general heap.
  static Array* create(std::uint64_t capacity, std::int64_t start) {
    if (!std::has_single_bit(capacity)) sorn_base::fatal("assertion failed: capacity.is_power_of_two()");
    if (capacity > kMaxDequeCapacity) sorn_base::fatal("invariant: deque capacity has a valid allocation layout");
    auto* array = new Array;
    array->slots = static_cast<unsigned char*>(kaldurine::local::ThreadAllocator::allocate(capacity * sizeof(T), 8));
    void* stamps = std::malloc(capacity * sizeof(std::atomic<std::int64_t>));
    if (stamps == nullptr) sorn_base::allocation_failed(capacity * sizeof(std::atomic<std::int64_t>));
    array->stamps = static_cast<std::atomic<std::int64_t>*>(stamps);
    array->stamps_len = capacity;
    array->capacity = capacity;
    array->mask = capacity - 1;
    const std::int64_t c = static_cast<std::int64_t>(capacity);
    const std::int64_t k = start & static_cast<std::int64_t>(capacity - 1);
    const std::int64_t base = start - k;
    for (std::int64_t i = 0; i < c; ++i) {
      new (&array->stamps[i]) std::atomic<std::int64_t>(base + i + (i < k ? c : 0));
    }
    return array;
  }

  static void destroy(Array* array) noexcept {
    kaldurine::local::ThreadAllocator::free(array->slots, array->capacity * sizeof(T), 8);
    std::free(array->stamps);
    delete array;
  }

  std::atomic<std::int64_t>& stamp(std::int64_t position) noexcept {
    return stamps[static_cast<std::uint64_t>(position) & mask];
  }
  void write(std::int64_t position, const T& value) noexcept {
    std::memcpy(slots + (static_cast<std::uint64_t>(position) & mask) * sizeof(T), &value, sizeof(T));
  }
  T read(std::int64_t position) const noexcept {
    T value;
    std::memcpy(&value, slots + (static_cast<std::uint64_t>(position) & mask) * sizeof(T), sizeof(T));
    return value;
  }
};

}  // namespace storage

template <DequeElement T>
struct alignas(128) ChaseLevInner {
  alignas(128) std::atomic<std::int64_t> bottom{0};
  alignas(128) std::atomic<std::int64_t> top{0};
  alignas(128) std::mutex retired_mutex;
  std::vector<storage::Array<T>*> retired;
  std::atomic<storage::Array<T>*> array;
  std::atomic<std::uint64_t> access{0};

  ChaseLevInner(std::uint64_t capacity, std::int64_t start) : array(storage::Array<T>::create(capacity, start)) {
    bottom.store(start, std::memory_order_relaxed);
    top.store(start, std::memory_order_relaxed);
  }

  // Last endpoint gone: discard the items still held, free every ring.
  ~ChaseLevInner() {
    storage::Array<T>* current = array.load(std::memory_order_acquire);
    const std::int64_t b = bottom.load(std::memory_order_acquire);
    for (std::int64_t p = top.load(std::memory_order_acquire); p < b; ++p) {
      T item = current->read(p);
      item.discard();
    }
    storage::Array<T>::destroy(current);
    for (storage::Array<T>* old : retired) storage::Array<T>::destroy(old);
  }
};

// One endpoint of a deque. The owner thread alone calls push, pop and
// shrink_to; any thread may steal.
template <DequeElement T>
class ChaseLevDeque {
  using Array = storage::Array<T>;

 public:
  // Two endpoints of one new deque: (owner, thief).
  static std::pair<ChaseLevDeque, ChaseLevDeque> create(std::uint64_t capacity, std::int64_t start = 0) {
    auto inner = std::make_shared<ChaseLevInner<T>>(capacity, start);
    return {ChaseLevDeque(inner), ChaseLevDeque(inner)};
  }

  ChaseLevDeque() = default;

  // ---- owner ----------------------------------------------------------------

  void push(const T& value) {
    ChaseLevInner<T>& d = *inner_;
    const std::int64_t b = d.bottom.load(std::memory_order_acquire);
    const std::int64_t t = d.top.load(std::memory_order_acquire);
    Array* a = d.array.load(std::memory_order_acquire);
    // One slot stays free so that a full ring never hands a thief a slot the
    // owner is writing.
    if (b - t >= static_cast<std::int64_t>(a->capacity) - 1) a = grow();
    claim(a->stamp(b), b);
    a->write(b, value);
    a->stamp(b).store(b, std::memory_order_release);
    d.bottom.store(b + 1, std::memory_order_release);
  }

  std::optional<T> pop() {
    ChaseLevInner<T>& d = *inner_;
    const std::int64_t b = d.bottom.load(std::memory_order_acquire) - 1;
    d.bottom.store(b, std::memory_order_release);
    std::int64_t t = d.top.load(std::memory_order_acquire);
    Array* a = d.array.load(std::memory_order_acquire);
    if (b - t <= 15) {
      // Few items left: a thief may be after the same one. The fence orders
      // the store of bottom before the re-read of top (pairs with the fence
      // in steal_within_access). seq_cst because this is a store followed by
      // a load of another location: release/acquire never orders that pair,
      // and without the fence owner and thief could each miss the other's
      // step (store buffering) and both decide the last item is theirs.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      t = d.top.load(std::memory_order_acquire);
      if (b - t < 0) {
        d.bottom.store(b + 1, std::memory_order_release);
        return std::nullopt;
      }
      if (b == t) return pop_last(a, b);
    }
    std::int64_t expected = b;
    if (!a->stamp(b).compare_exchange_strong(expected, ~b, std::memory_order_seq_cst)) {
      d.bottom.store(b + 1, std::memory_order_release);
      return std::nullopt;
    }
    T value = a->read(b);
    a->stamp(b).store(b, std::memory_order_release);
    return value;
  }

  // Replaces a grown ring by one of `base` slots when the items fit with the
  // one-slot margin; frees every ring retired so far.
  void shrink_to(std::uint64_t base) {
    ChaseLevInner<T>& d = *inner_;
    if (d.array.load(std::memory_order_acquire)->capacity <= base) return;
    enter_exclusive();
    Array* old = d.array.load(std::memory_order_acquire);
    const std::int64_t b = d.bottom.load(std::memory_order_acquire);
    const std::int64_t t = d.top.load(std::memory_order_acquire);
    if (b - t < 0 || b - t >= static_cast<std::int64_t>(base) - 1) {
      d.access.fetch_and(~std::uint64_t{1}, std::memory_order_seq_cst);
      return;
    }
    Array* fresh = Array::create(base, b);
    copy_items(old, fresh, t, b);
    d.array.store(fresh, std::memory_order_release);
    {
      // No thief is registered, so none can hold a pointer to these rings.
      std::lock_guard<std::mutex> lock(d.retired_mutex);
      d.retired.push_back(old);
      for (Array* r : d.retired) Array::destroy(r);
      d.retired.clear();
    }
    d.access.fetch_and(~std::uint64_t{1}, std::memory_order_seq_cst);
  }

  // ---- thieves --------------------------------------------------------------

  // One attempt by a thief registered in `access`.
  StealOutcome<T> steal_within_access() {
    ChaseLevInner<T>& d = *inner_;
    const std::int64_t t = d.top.load(std::memory_order_acquire);
    // seq_cst: the other half of the owner's fence in `pop`. Between the two
    // fences' places in the single total order, either this thief sees the
    // owner's decremented bottom or the owner's re-read of top sees this
    // thief's (or an earlier thief's) CAS; acquire alone guarantees neither.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const std::int64_t b = d.bottom.load(std::memory_order_acquire);
    if (b - t <= 0) return StealOutcome<T>::empty();
    Array* a = d.array.load(std::memory_order_acquire);
    std::int64_t expected = t;
    if (!a->stamp(t).compare_exchange_strong(expected, ~t, std::memory_order_seq_cst)) {
      return StealOutcome<T>::retry();
    }
    if (d.bottom.load(std::memory_order_acquire) - t <= 0) {
      a->stamp(t).store(t, std::memory_order_release);
      return StealOutcome<T>::retry();
    }
    // seq_cst as in the paper: the CAS on top is ordered with both fences,
    // so that the owner's fenced read of top in `pop` sees it whenever this
    // thief's read of bottom missed the owner's decrement.
    std::int64_t expected_top = t;
    if (!d.top.compare_exchange_strong(expected_top, t + 1, std::memory_order_seq_cst)) {
      a->stamp(t).store(t, std::memory_order_release);
      return StealOutcome<T>::retry();
    }
    T value = a->read(t);
    a->stamp(t).store(t + static_cast<std::int64_t>(a->capacity), std::memory_order_release);
    return StealOutcome<T>::success(value);
  }

  // Takes the oldest item, retrying contention until it wins or the deque is
  // empty.
  std::optional<T> steal() {
    std::uint32_t retries = 0;
    while (true) {
      register_thief();
      StealOutcome<T> outcome = steal_within_access();
      deregister_thief();
      if (outcome.status == StealStatus::Success) return outcome.value;
      if (outcome.status == StealStatus::Empty) return std::nullopt;
      retry_backoff(retries);
    }
  }

  // Takes up to `batch.room()` of the oldest items under one registration:
  // the first with the retry policy of `steal`, the rest while they come
  // without contention. Returns how many were taken.
  std::size_t steal_into(StolenBatch<T>& batch) {
    std::uint32_t retries = 0;
    while (true) {
      register_thief();
      StealOutcome<T> first = steal_within_access();
      if (first.status == StealStatus::Success) {
        batch.put(first.value);
        std::size_t taken = 1;
        while (batch.room() > 0) {
          StealOutcome<T> next = steal_within_access();
          if (next.status != StealStatus::Success) break;
          batch.put(next.value);
          ++taken;
        }
        deregister_thief();
        return taken;
      }
      deregister_thief();
      if (first.status == StealStatus::Empty) return 0;
      retry_backoff(retries);
    }
  }

  void register_thief() {
    ChaseLevInner<T>& d = *inner_;
    while (d.access.fetch_add(2, std::memory_order_seq_cst) & 1) {
      // A ring replacement is in progress: step back until it is done.
      d.access.fetch_sub(2, std::memory_order_seq_cst);
      sched_yield();
    }
  }
  void deregister_thief() { inner_->access.fetch_sub(2, std::memory_order_seq_cst); }

  // ---- observation (approximate while others run) --------------------------

  std::uint64_t capacity() const { return inner_->array.load(std::memory_order_acquire)->capacity; }
  std::int64_t len() const {
    return inner_->bottom.load(std::memory_order_acquire) - inner_->top.load(std::memory_order_acquire);
  }
  std::size_t retired_count() const {
    std::lock_guard<std::mutex> lock(inner_->retired_mutex);
    return inner_->retired.size();
  }
  std::int64_t stamp_at(std::uint64_t slot) const {
    return inner_->array.load(std::memory_order_acquire)->stamps[slot].load(std::memory_order_acquire);
  }
  explicit operator bool() const { return inner_ != nullptr; }

 private:
  explicit ChaseLevDeque(std::shared_ptr<ChaseLevInner<T>> inner) : inner_(std::move(inner)) {}

  static void retry_backoff(std::uint32_t& retries) {
    if (retries < 1000) {
      ++retries;
      core::cpu_relax();
    } else {
      retries = 0;
      sched_yield();
    }
  }

  // Claims the slot of position p for the owner. A failure means a thief is
  // still copying out the item that last used this slot.
  static void claim(std::atomic<std::int64_t>& stamp, std::int64_t p) {
    core::Backoff backoff(64);
    std::int64_t expected = p;
    while (!stamp.compare_exchange_strong(expected, ~p, std::memory_order_seq_cst)) {
      expected = p;
      backoff.wait();
    }
  }

  std::optional<T> pop_last(Array* a, std::int64_t b) {
    ChaseLevInner<T>& d = *inner_;
    std::int64_t expected = b;
    if (!a->stamp(b).compare_exchange_strong(expected, ~b, std::memory_order_seq_cst)) {
      d.bottom.store(b + 1, std::memory_order_release);
      return std::nullopt;
    }
    // The race for the last item, decided on top as in the paper; seq_cst
    // for the same reason as the thieves' CAS in `steal_within_access`.
    std::int64_t expected_top = b;
    if (d.top.compare_exchange_strong(expected_top, b + 1, std::memory_order_seq_cst)) {
      d.bottom.store(b + 1, std::memory_order_release);
      T value = a->read(b);
      a->stamp(b).store(b + static_cast<std::int64_t>(a->capacity), std::memory_order_release);
      return value;
    }
    // A thief took it first.
    a->stamp(b).store(b, std::memory_order_release);
    d.bottom.store(b + 1, std::memory_order_release);
    return std::nullopt;
  }

  // Sets bit 0 of `access` and waits until no thief is registered.
  void enter_exclusive() {
    ChaseLevInner<T>& d = *inner_;
    d.access.fetch_or(1, std::memory_order_seq_cst);
    core::Backoff backoff(64);
    while (d.access.load(std::memory_order_acquire) != 1) backoff.wait();
  }

  static void copy_items(Array* from, Array* to, std::int64_t t, std::int64_t b) {
    for (std::int64_t p = t; p < b; ++p) {
      to->write(p, from->read(p));
      to->stamp(p).store(from->stamp(p).load(std::memory_order_acquire), std::memory_order_release);
    }
  }

  Array* grow() {
    ChaseLevInner<T>& d = *inner_;
    enter_exclusive();
    Array* old = d.array.load(std::memory_order_acquire);
    std::uint64_t doubled = 0;
    if (__builtin_mul_overflow(old->capacity, std::uint64_t{2}, &doubled)) std::abort();
    std::uint64_t next = std::max<std::uint64_t>(std::bit_ceil(doubled), 16);
    if (next > kMaxDequeCapacity) std::abort();
    const std::int64_t b = d.bottom.load(std::memory_order_acquire);
    const std::int64_t t = d.top.load(std::memory_order_acquire);
    Array* fresh = Array::create(next, b);
    copy_items(old, fresh, t, b);
    d.array.store(fresh, std::memory_order_release);
    {
      std::lock_guard<std::mutex> lock(d.retired_mutex);
      d.retired.push_back(old);
    }
    d.access.fetch_and(~std::uint64_t{1}, std::memory_order_seq_cst);
    return fresh;
  }

  std::shared_ptr<ChaseLevInner<T>> inner_;
};

}  // namespace tavrel::scheduler::deque
