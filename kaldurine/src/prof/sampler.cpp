// Sampled and leak-detector records of live allocations.
//
// Records live in 64 address-sharded maps; call stacks are interned in 64
// hash-sharded tables with reference counts. Maps and frame lists live on the
// C heap, never in this allocator, and a per-thread busy flag keeps the
// profiler from re-entering itself through its own allocations or hooks. A
// thread holds at most one shard mutex at a time, and the stack capture
// (serialised process-wide) runs with none held.
#include "kaldurine/prof/sampler.hpp"

#include <pthread.h>
#include <unwind.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "kaldurine/arena/huge.hpp"
#include "kaldurine/core/types/segment.hpp"
#include "sorn_base/fatal.hpp"

namespace kaldurine::prof {

// Records live allocations with the call stack that made them, and runs the embedder's hooks.
// `after_alloc` either charges a per-thread byte countdown or enters `on_alloc_cold`, which calls
// the hook, decides whether to record, captures and interns the stack, and files a sample under
// the block's address. A free goes through `record_free_profile`, which works out the usable size,
// to `on_free_cold`, which removes the sample and drops its stack reference. Each sample owns one
// reference to its interned stack, so the two tables must change in step.
std::atomic<bool> PROFILING_OR_HOOKS_ACTIVE{false};

namespace {

constexpr std::uint32_t kShards = 64;
constexpr std::uint32_t kMaxFrames = 32;
// A stack id is 32 bits: the shard in the top 6, matching kShards = 64, and the index in the low
// 26. Changing either constant means changing the other.
constexpr std::uint32_t kIndexBits = 26;

// The switches. Orders: every writer holds `tables().update`, so writers
// need nothing from the atomics among themselves and `recompute_summary`
// reads them relaxed. Each switch is stored with release after what it
// publishes (the interval before PROFILING_ACTIVE; whatever the embedder set
// up for its hook before ALLOC_HOOK / FREE_HOOK), and the allocation and
// free paths load the switches they act on with acquire, pairing with those
// stores. SAMPLE_INTERVAL itself is relaxed: it is read only after an
// acquire of PROFILING_ACTIVE has seen the store that followed it. The
// summary flag carries the switches to the fast paths (see its store).
std::atomic<bool> PROFILING_ACTIVE{false};
std::atomic<bool> LEAK_DETECTOR_ACTIVE{false};
std::atomic<Hook> ALLOC_HOOK{nullptr};
std::atomic<Hook> FREE_HOOK{nullptr};
std::atomic<std::uint64_t> SAMPLE_INTERVAL{524288};

struct ThreadState {
  // Bytes left before this thread's next sample. Starting at 0 sends the first allocation of a
  // thread to the cold path.
  std::int64_t countdown = 0;
  bool busy = false;
};
constinit thread_local ThreadState THREAD_STATE;
// Must never be 0: the xorshift step maps zero to itself and any other value to a nonzero one.
constinit thread_local std::uint64_t SAMPLER_RNG = 0x0123456789abcdefull;

std::uint64_t mix(std::uint64_t x) noexcept {
  std::uint64_t y = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  y = y ^ (y >> 27);
  y = y * 0x94d049bb133111ebull;
  return (y ^ (y >> 31)) * 0x9e3779b97f4a7c15ull;
}

struct Sample {
  std::uint64_t size;
  // Owns one reference count in the interner, given back through `release_stack`.
  std::uint32_t stack_id;
};
struct AddressHash {
  std::size_t operator()(std::uint64_t a) const noexcept { return mix(a); }
};

using Frames = std::vector<std::uint64_t>;
struct FramesHash {
  std::size_t operator()(const std::shared_ptr<const Frames>& f) const noexcept {
    return hash_frames(f->data(), static_cast<std::uint32_t>(f->size()));
  }
};
struct FramesEqual {
  bool operator()(const std::shared_ptr<const Frames>& a, const std::shared_ptr<const Frames>& b) const noexcept {
    return *a == *b;
  }
};

struct alignas(64) SampleShard {
  std::mutex mutex;
  std::unique_ptr<std::unordered_map<std::uint64_t, Sample, AddressHash>> map;
  // Written under `mutex` but read without it, so that frees can skip the lock when the shard
  // holds no samples.
  std::atomic<bool> non_empty{false};
};

struct StackEntry {
  std::shared_ptr<const Frames> frames;
  std::uint64_t count;
};
struct StackInternerShard {
  // Indexed by the low bits of an id. An empty optional is a released slot whose index waits in
  // `free_ids`, so an id can later name a different stack.
  std::vector<std::optional<StackEntry>> entries;
  std::vector<std::uint32_t> free_ids;
  // Shares its keys with `entries`: each live entry has exactly one key here that maps back to its
  // id.
  std::unordered_map<std::shared_ptr<const Frames>, std::uint32_t, FramesHash, FramesEqual> forward;
};
struct alignas(64) InternerSlot {
  std::mutex mutex;
  std::unique_ptr<StackInternerShard> shard;
};

// Never destroyed: frees may reach the profiler while the process exits.
struct Tables {
  SampleShard samples[kShards];
  InternerSlot interner[kShards];
  std::mutex capture;
  std::mutex update;
};
// Raw bytes instead of a `Tables` object, so no destructor is registered to run at exit.
alignas(Tables) unsigned char TABLES_STORAGE[sizeof(Tables)];
std::once_flag TABLES_ONCE;
Tables& tables() noexcept {
  std::call_once(TABLES_ONCE, [] { new (TABLES_STORAGE) Tables; });
  return *std::launder(reinterpret_cast<Tables*>(TABLES_STORAGE));
}

// Dropping six bits puts addresses within the same 64 bytes in one shard. Address 0x1040 shifts to
// 65, and 65 % 64 picks shard 1.
SampleShard& sample_shard(std::uint64_t address) noexcept { return tables().samples[(address >> 6) % kShards]; }

void recompute_summary() noexcept {
  // Relaxed loads: the caller holds `update`, as every writer of the
  // switches does. Release store: the fast paths read the summary relaxed
  // and, once they see it set, call the cold paths, whose acquire loads of
  // the switches pair with the switches' own release stores.
  PROFILING_OR_HOOKS_ACTIVE.store(
      PROFILING_ACTIVE.load(std::memory_order_relaxed) || LEAK_DETECTOR_ACTIVE.load(std::memory_order_relaxed) ||
          ALLOC_HOOK.load(std::memory_order_relaxed) != nullptr || FREE_HOOK.load(std::memory_order_relaxed) != nullptr,
      std::memory_order_release);
}

struct Capture {
  std::uint64_t frames[kMaxFrames];
  std::uint32_t count;
};

_Unwind_Reason_Code capture_stack_frames(_Unwind_Context* context, void* argument) {
  auto* capture = static_cast<Capture*>(argument);
  const std::uint64_t ip = _Unwind_GetIP(context);
  // A zero address is left out, but the walk goes on.
  if (ip == 0) return _URC_NO_REASON;
  capture->frames[capture->count++] = ip;
  // Any code other than _URC_NO_REASON ends the walk, which here keeps `count` from running past
  // the 32-entry array.
  return capture->count == kMaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// Returns the id of the stack with one reference added for the caller. The key is allocated before
// the lock is taken, and a known stack only has its count raised, the new copy being dropped.
std::uint32_t intern(const Capture& capture) {
  auto key = std::make_shared<const Frames>(capture.frames, capture.frames + capture.count);
  const std::uint64_t hash = hash_frames(capture.frames, capture.count);
  const std::uint32_t shard_index = static_cast<std::uint32_t>(hash & (kShards - 1));
  InternerSlot& slot = tables().interner[shard_index];
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.shard) slot.shard = std::make_unique<StackInternerShard>();
  StackInternerShard& shard = *slot.shard;
  auto found = shard.forward.find(key);
  if (found != shard.forward.end()) {
    // Strips the shard bits from the id, leaving the index within this shard.
    std::optional<StackEntry>& entry = shard.entries[found->second & ((1u << kIndexBits) - 1)];
    if (!entry) sorn_base::fatal("invariant: stack interner forward map points at a live entry");
    if (entry->count == UINT64_MAX) sorn_base::fatal("invariant: stack interner reference count overflow");
    ++entry->count;
    return found->second;
  }
  std::uint32_t index;
  // Reusing released indexes first keeps `entries` from growing past the peak number of live
  // stacks in the shard.
  if (!shard.free_ids.empty()) {
    index = shard.free_ids.back();
    shard.free_ids.pop_back();
  } else {
    if (shard.entries.size() >= (std::size_t{1} << kIndexBits)) {
      sorn_base::fatal("invariant: stack interner shard id count exceeds its bit budget");
    }
    index = static_cast<std::uint32_t>(shard.entries.size());
    shard.entries.emplace_back();
  }
  // Shard 3 with index 5 gives 3 * 67108864 + 5 = 201326597; shifting right by 26 recovers the 3.
  const std::uint32_t id = (shard_index << kIndexBits) | index;
  shard.entries[index] = StackEntry{key, 1};
  shard.forward.emplace(key, id);
  return id;
}

void release_stack(std::uint32_t id) {
  InternerSlot& slot = tables().interner[id >> kIndexBits];
  // Declared outside the locked block so that the frame list, if this was its last owner, is freed
  // after the mutex is released.
  std::shared_ptr<const Frames> dropped;
  {
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.shard) return;
    StackInternerShard& shard = *slot.shard;
    const std::uint32_t index = id & ((1u << kIndexBits) - 1);
    // An id whose slot is already empty is ignored.
    if (index >= shard.entries.size() || !shard.entries[index]) return;
    StackEntry& entry = *shard.entries[index];
    // Only the last reference goes on to remove the entry. From 2 the count drops to 1 and the
    // stack stays interned.
    if (entry.count >= 2) {
      --entry.count;
      return;
    }
    dropped = entry.frames;
    auto found = shard.forward.find(dropped);
    if (found == shard.forward.end()) sorn_base::fatal("invariant: live stack entry must have a forward-map key");
    if (found->second != id) sorn_base::fatal("invariant: stack interner forward map points at a different id");
    shard.forward.erase(found);
    shard.entries[index].reset();
    shard.free_ids.push_back(index);
  }
}

void record_sample(std::uint64_t address, std::uint64_t size, std::uint32_t id) {
  SampleShard& shard = sample_shard(address);
  std::optional<std::uint32_t> replaced;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (!shard.map) shard.map = std::make_unique<std::unordered_map<std::uint64_t, Sample, AddressHash>>();
    auto [it, inserted] = shard.map->try_emplace(address, Sample{size, id});
    if (!inserted) {
      // The address still had a record, so its old reference must be given back. If both stacks
      // are the same, `intern` has raised the count from 1 to 2 and the release returns it to 1.
      replaced = it->second.stack_id;
      it->second = Sample{size, id};
    }
    shard.non_empty.store(true, std::memory_order_release);
  }
  // Runs after the sample lock is released, because `release_stack` takes an interner mutex.
  if (replaced) release_stack(*replaced);
}

// Clamps to INT64_MIN instead of wrapping, so a huge `b` still reads as an exhausted countdown.
// 100 - 300 gives -200 as usual.
std::int64_t saturating_sub(std::int64_t a, std::uint64_t b) noexcept {
  std::int64_t result = 0;
  if (b > static_cast<std::uint64_t>(INT64_MAX) || __builtin_sub_overflow(a, static_cast<std::int64_t>(b), &result)) {
    return INT64_MIN;
  }
  return result;
}

pthread_once_t FORK_ONCE = PTHREAD_ONCE_INIT;
void register_fork_reset() noexcept {
  // Only a child handler is registered, and just once however often the switches are changed.
  pthread_once(&FORK_ONCE, [] { pthread_atfork(nullptr, nullptr, reset_locks_after_fork); });
}

}  // namespace

// Folds in each frame byte by byte, lowest byte first, from a start that depends on the count. The
// low six bits pick the interner shard, so equal stacks always meet in the same one.
std::uint64_t hash_frames(const std::uint64_t* frames, std::uint32_t count) noexcept {
  std::uint64_t h = mix(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    for (int b = 0; b < 8; ++b) h = (h * 109) ^ ((frames[i] >> (8 * b)) & 0xff);
  }
  return h;
}

void enable_profiling(std::uint64_t interval) {
  register_fork_reset();
  // Held across the switch stores and the summary, so two concurrent changes cannot leave a
  // summary computed from stale switches.
  std::lock_guard<std::mutex> lock(tables().update);
  SAMPLE_INTERVAL.store(interval, std::memory_order_relaxed);
  PROFILING_ACTIVE.store(true, std::memory_order_release);  // after the interval
  recompute_summary();
}

void enable_leak_detector() {
  register_fork_reset();
  std::lock_guard<std::mutex> lock(tables().update);
  LEAK_DETECTOR_ACTIVE.store(true, std::memory_order_release);
  recompute_summary();
}

void set_hooks(Hook alloc_hook, Hook free_hook) {
  register_fork_reset();
  std::lock_guard<std::mutex> lock(tables().update);
  ALLOC_HOOK.store(alloc_hook, std::memory_order_release);
  FREE_HOOK.store(free_hook, std::memory_order_release);
  recompute_summary();
}

void after_alloc(void* block, std::uint64_t bytes) noexcept {
  ThreadState& state = THREAD_STATE;
  if (state.busy) return;
  if (ALLOC_HOOK.load(std::memory_order_acquire) != nullptr || LEAK_DETECTOR_ACTIVE.load(std::memory_order_relaxed) ||
      saturating_sub(state.countdown, bytes) <= 0) {
    on_alloc_cold(block, bytes);
  } else {
    // Reached only when the countdown exceeds `bytes`, so the cast fits and the result stays
    // positive.
    state.countdown -= static_cast<std::int64_t>(bytes);
  }
}

void on_alloc_cold(void* block, std::uint64_t bytes) noexcept {
  if (block == nullptr) return;
  ThreadState& state = THREAD_STATE;
  const bool recording =
      PROFILING_ACTIVE.load(std::memory_order_acquire) || LEAK_DETECTOR_ACTIVE.load(std::memory_order_acquire);
  if (Hook hook = ALLOC_HOOK.load(std::memory_order_acquire)) {
    if (state.busy) return;
    // Set before the hook runs, so that allocations and frees made inside it return early instead
    // of calling it again. If recording follows, the flag stays set through that too.
    state.busy = true;
    hook(block, bytes);
    if (!recording) {
      state.busy = false;
      return;
    }
  } else {
    if (!recording || state.busy) return;
    state.busy = true;
  }
  const std::uint64_t size = bytes > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : bytes;
  // The leak detector records each allocation that gets here and leaves the countdown alone, even
  // if profiling is on as well.
  const bool sampling = !LEAK_DETECTOR_ACTIVE.load(std::memory_order_acquire);
  if (sampling) {
    // Checked again because a hook brings allocations here that the countdown alone would have
    // kept on the fast path.
    if (static_cast<std::int64_t>(size) < state.countdown) {
      state.countdown -= static_cast<std::int64_t>(size);
      state.busy = false;
      return;
    }
    std::uint64_t x = SAMPLER_RNG;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    SAMPLER_RNG = x;
    const double u = static_cast<double>(x) / 18446744073709551616.0;
    // Draws an exponentially distributed gap whose mean is about the interval: u = 0.5 at 524288
    // gives 363408 bytes. The floor of 1e-9 avoids the logarithm of 0 and caps the gap near 20.7
    // intervals. With interval 0 the gap is 0, so each allocation is sampled.
    const double distance = -std::log(std::max(u, 1e-9)) * static_cast<double>(SAMPLE_INTERVAL.load(std::memory_order_relaxed));
    // The bound of 9.2e18 lies just under INT64_MAX, keeping the conversion from double in range.
    state.countdown = distance <= 0 ? 0 : distance >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(distance);
  }
  try {
    Capture capture{};
    {
      std::lock_guard<std::mutex> lock(tables().capture);
      _Unwind_Backtrace(capture_stack_frames, &capture);
    }
    // The new reference passes to the sample in `record_sample`, which makes it the one that a
    // later free gives back.
    const std::uint32_t id = intern(capture);
    record_sample(reinterpret_cast<std::uint64_t>(block), size, id);
  } catch (const std::bad_alloc&) {
    // The function is noexcept and a lost record would leave the tables incomplete, so running out
    // of heap ends the process.
    std::abort();
  }
  if (sampling) state.countdown = saturating_sub(state.countdown, size);
  state.busy = false;
}

void record_free_profile(void* block, const core::types::Page* descriptor, std::uint32_t page_index) noexcept {
  const auto address = reinterpret_cast<std::uint64_t>(block);
  std::uint64_t usable;
  // Page 0, a missing descriptor or a zero block size all mean the size must come from the huge
  // mapping's header.
  if (descriptor != nullptr && page_index != 0 && descriptor->block_size != 0) {
    usable = descriptor->block_size;
  } else {
    const core::types::SegmentHeader* header = arena::huge_header_of(block);
    std::uint64_t end = 0;
    if (__builtin_add_overflow(header->mapping_base, header->huge_length, &end)) {
      sorn_base::fatal("raw_alloc_ptr + huge_size overflowed the address space");
    }
    if (end < address) sorn_base::fatal("user_ptr is outside the mapping interval");
    // Measured from the block to the end of the mapping, not from its base. Base 0x10000, length
    // 0x5000 and block 0x10040 give 0x15000 - 0x10040 = 0x4FC0.
    usable = end - address;
  }
  // Without a hook, a free in a shard with no samples ends here and takes no mutex.
  if (FREE_HOOK.load(std::memory_order_acquire) != nullptr ||
      sample_shard(address).non_empty.load(std::memory_order_acquire)) {
    on_free_cold(block, usable);
  }
}

void on_free_cold(void* block, std::uint64_t usable_size) noexcept {
  if (block == nullptr) return;
  ThreadState& state = THREAD_STATE;
  const auto address = reinterpret_cast<std::uint64_t>(block);
  SampleShard& shard = sample_shard(address);
  if (Hook hook = FREE_HOOK.load(std::memory_order_acquire)) {
    if (state.busy) return;
    state.busy = true;
    hook(block, usable_size);
    if (!shard.non_empty.load(std::memory_order_acquire)) {
      state.busy = false;
      return;
    }
  } else {
    if (!shard.non_empty.load(std::memory_order_acquire) || state.busy) return;
    state.busy = true;
  }
  // Carries the id out of the locked block, so the stack is released with no sample mutex held.
  std::optional<std::uint32_t> removed;
  {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (shard.map) {
      auto found = shard.map->find(address);
      // Most likely to miss when sampling, since a non-empty shard also covers blocks that were
      // never recorded.
      if (found != shard.map->end()) {
        removed = found->second.stack_id;
        shard.map->erase(found);
        // Cleared under the lock that `record_sample` sets it under, so the flag cannot overwrite
        // a concurrent insert.
        if (shard.map->empty()) shard.non_empty.store(false, std::memory_order_release);
      }
    }
  }
  if (removed) release_stack(*removed);
  // Cleared last, since erasing the record and releasing the stack can themselves free memory.
  state.busy = false;
}

// ---- inspection ------------------------------------------------------------------------

std::optional<SampleView> sample_of(const void* address) {
  const auto key = reinterpret_cast<std::uint64_t>(address);
  SampleShard& shard = sample_shard(key);
  std::lock_guard<std::mutex> lock(shard.mutex);
  if (!shard.map) return std::nullopt;
  auto found = shard.map->find(key);
  if (found == shard.map->end()) return std::nullopt;
  return SampleView{found->second.size, found->second.stack_id};
}

// Locks one shard after another, so with other threads running the total is not a snapshot of a
// single moment.
std::uint64_t live_sample_count() {
  std::uint64_t count = 0;
  for (SampleShard& shard : tables().samples) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    if (shard.map) count += shard.map->size();
  }
  return count;
}

std::optional<std::pair<std::vector<std::uint64_t>, std::uint64_t>> interned_stack(std::uint32_t stack_id) {
  InternerSlot& slot = tables().interner[stack_id >> kIndexBits];
  std::lock_guard<std::mutex> lock(slot.mutex);
  if (!slot.shard) return std::nullopt;
  const std::uint32_t index = stack_id & ((1u << kIndexBits) - 1);
  if (index >= slot.shard->entries.size() || !slot.shard->entries[index]) return std::nullopt;
  const StackEntry& entry = *slot.shard->entries[index];
  // Copies the frames while the lock is held and takes no reference, so the id may be released or
  // reused after the return.
  return std::pair{*entry.frames, entry.count};
}

// Inspection: the switches with acquire (pairing with their release stores);
// the interval relaxed, a value complete in itself.
std::uint64_t sample_interval() { return SAMPLE_INTERVAL.load(std::memory_order_relaxed); }
bool profiling_active() { return PROFILING_ACTIVE.load(std::memory_order_acquire); }
bool leak_detector_active() { return LEAK_DETECTOR_ACTIVE.load(std::memory_order_acquire); }

// Only the forking thread exists in the child, so a mutex held by another thread at that moment
// would never be unlocked. New mutexes are built in place, while the samples, stacks and switches
// carry over.
void reset_locks_after_fork() noexcept {
  Tables& t = tables();
  for (SampleShard& shard : t.samples) new (&shard.mutex) std::mutex;
  for (InternerSlot& slot : t.interner) new (&slot.mutex) std::mutex;
  new (&t.capture) std::mutex;
  new (&t.update) std::mutex;
}

}  // namespace kaldurine::prof
