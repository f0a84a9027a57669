// The decay thread and its purge pass.
#include "kaldurine/decay/decay.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "barvik/query/cache.hpp"
#include "kaldurine/arena/segment/pool.hpp"
#include "kaldurine/backend/unix.hpp"
#include "kaldurine/core/options.hpp"
#include "kaldurine/local/local_alloc.hpp"
#include "sorn_base/fatal.hpp"

namespace kaldurine::decay {

namespace {

using arena::SegmentHeader;
using core::types::kNodeSlots;

// Runs one detached background thread that waits, makes a purge pass and picks its next wait from
// the bytes decommitted meanwhile. init_decay_engine builds the events and registers the fork
// handlers, then claims SPAWNED so that a single caller starts the thread. A cadence of 0 lets the
// thread leave after its next pass, and it records its generation on the way out. The events live
// in raw storage and must be built before a wait or a fork handler touches them.
struct WakeEvent {
  std::mutex mutex;
  std::condition_variable condition;
  bool wake_requested = false;  // nothing in the system sets it
};
struct EndEvent {
  std::mutex mutex;
  std::condition_variable condition;
};

// Created once and never destroyed: the thread may still wait on them while
// the process exits. Plain storage so that a forked child can rebuild them.
alignas(WakeEvent) unsigned char WAKE_STORAGE[sizeof(WakeEvent)];
alignas(EndEvent) unsigned char END_STORAGE[sizeof(EndEvent)];
std::once_flag EVENTS_ONCE;

std::atomic<bool> SPAWNED{false};
std::atomic<std::uint64_t> DECAY_WORKER_GENERATION{0};
std::atomic<std::uint64_t> DECAY_FINAL_EXIT_GENERATION{0};
std::atomic<WaitHook> WAIT_HOOK{nullptr};
pthread_once_t FORK_ONCE = PTHREAD_ONCE_INIT;

constexpr std::uint64_t kMaxInterval = 5000;
constexpr std::uint64_t kSmallProgress = 1048576;

// launder is needed because placement new created the object in a byte array; valid only once
// make_events has run.
WakeEvent& wake_event() noexcept { return *std::launder(reinterpret_cast<WakeEvent*>(WAKE_STORAGE)); }
EndEvent& end_event() noexcept { return *std::launder(reinterpret_cast<EndEvent*>(END_STORAGE)); }
// In a forked child this builds over the old objects without destroying them, as their mutexes
// were copied locked.
void make_events() noexcept {
  new (WAKE_STORAGE) WakeEvent;
  new (END_STORAGE) EndEvent;
}
void ensure_events() noexcept { std::call_once(EVENTS_ONCE, make_events); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

void wait_for(std::uint64_t milliseconds) {
  if (WaitHook hook = WAIT_HOOK.load(std::memory_order_acquire)) hook(milliseconds);
  WakeEvent& event = wake_event();
  std::unique_lock<std::mutex> lock(event.mutex);
  // The cap keeps the deadline from overflowing: 2^40 ms is about 1.1e18 ns, which fits a signed
  // 64-bit count.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(std::min<std::uint64_t>(milliseconds, std::uint64_t{1} << 40));
  // A notification without the request does not end the wait.
  event.condition.wait_until(lock, deadline, [&] { return event.wake_requested; });
  event.wake_requested = false;
}

// Keeps the highest generation: if 2 ends before 1, the late 1 changes nothing but still notifies.
void announce_end(std::uint64_t generation) noexcept {
  EndEvent& event = end_event();
  std::lock_guard<std::mutex> lock(event.mutex);
  std::uint64_t seen = DECAY_FINAL_EXIT_GENERATION.load(std::memory_order_relaxed);
  while (generation > seen &&
         !DECAY_FINAL_EXIT_GENERATION.compare_exchange_weak(seen, generation, std::memory_order_relaxed)) {
  }
  event.condition.notify_all();
}

struct StartRecord {
  std::uint64_t cadence;
  std::uint64_t generation;
};

void* thread_main(void* argument) {
  pthread_setname_np(pthread_self(), "kaldurine-decay");
  const StartRecord start = *static_cast<StartRecord*>(argument);
  delete static_cast<StartRecord*>(argument);
  std::uint64_t interval = start.cadence;
  while (true) {
    wait_for(interval);
    // The counter is process-wide, so decommits by other threads during the pass count as progress
    // too.
    const std::uint64_t before = backend::MAPPING_STATS.decommit_bytes.load(std::memory_order_relaxed);
    decay_step();
    const std::uint64_t after = backend::MAPPING_STATS.decommit_bytes.load(std::memory_order_relaxed);
    std::uint64_t cadence = core::options::PURGE_CADENCE_MS.load(std::memory_order_relaxed);
    // A cadence of 0 is noticed only here, after a full wait and pass.
    if (cadence == 0) {
      SPAWNED.store(false, std::memory_order_seq_cst);
      cadence = core::options::PURGE_CADENCE_MS.load(std::memory_order_relaxed);
      bool expected = false;
      // seq_cst: the store of SPAWNED above and the cadence re-read must not
      // pass each other, or a concurrent start could be missed by both sides.
      if (cadence == 0 || !SPAWNED.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) break;
      // The thread has won SPAWNED back and carries on under its old generation, dropping any
      // backoff.
      interval = cadence;
      continue;
    }
    interval = next_decay_interval(interval, cadence, after - before);
  }
  announce_end(start.generation);
  return nullptr;
}

// Every abandoned segment: settle its remote frees; the empty ones are
// released, the others go back to their node.
void settle_abandoned() noexcept {
  // Segments still in use are set aside until the pop finds nothing; pushed back at once, they
  // would be popped again and the loop might not end.
  SegmentHeader* chain = nullptr;
  while (SegmentHeader* segment = arena::WRAPPER_BACKEND_POOLS.abandoned.pop()) {
    std::uint64_t used = 0;
    // Bit 0 is masked off and each round clears the lowest set bit: 0b1101 visits pages 2 and 3.
    // `mask` is a copy, so a reclaim may clear live bits meanwhile.
    for (std::uint32_t mask = segment->live_mask & ~1u; mask != 0; mask &= mask - 1) {
      const std::uint32_t index = static_cast<std::uint32_t>(__builtin_ctz(mask));
      core::types::Page* page = &segment->pages[index];
      if ((page->thread_free.load(std::memory_order_relaxed) & core::types::kAddressMask) != 0) {
        local::reclaim_thread_free_in_segment(segment, index, segment->policy);
      }
      // Read after the reclaim, which lowers it. A remote free that arrives too late still counts
      // as used, so its segment is kept for a later pass.
      used += page->used;
    }
    if (used != 0) {
      segment->pool_link = reinterpret_cast<std::uint64_t>(chain);
      chain = segment;
      continue;
    }
    segment->owner.store(nullptr, std::memory_order_relaxed);
    segment->next = segment->prev = nullptr;
    arena::deallocate_segment(segment);
  }
  while (chain != nullptr) {
    // Once pushed, a segment may be taken by another thread, so its link is read first.
    SegmentHeader* next = reinterpret_cast<SegmentHeader*>(chain->pool_link);
    arena::WRAPPER_BACKEND_POOLS.abandoned.nodes[chain->node % kNodeSlots].push(chain);
    chain = next;
  }
}

// The fork waits until no other thread is inside either critical section; a sleeping decay thread
// has released its mutex.
void prepare_fork() noexcept {
  wake_event().mutex.lock();
  end_event().mutex.lock();
}
void parent_after_fork() noexcept {
  end_event().mutex.unlock();
  wake_event().mutex.unlock();
}
// The child has no decay thread: rebuild the events and say so.
void child_after_fork() noexcept {
  make_events();
  SPAWNED.store(false, std::memory_order_relaxed);
}
void register_fork_handlers() noexcept { pthread_atfork(prepare_fork, parent_after_fork, child_after_fork); }

}  // namespace

// A pass without progress doubles the wait, up to ten cadences or 5000 ms: t = 100, c = 100 gives
// 200. Progress up to 1 MiB returns to c. More halves the wait, down to a quarter cadence: t =
// 200, c = 100 gives 100. With t = c = 1 both quotients are 0, and the result is raised to 1 so
// the thread does not spin.
std::uint64_t next_decay_interval(std::uint64_t t, std::uint64_t c, std::uint64_t progress) noexcept {
  if (progress == 0) return std::min({saturating_mul(t, 2), saturating_mul(c, 10), kMaxInterval});
  if (progress <= kSmallProgress) return c;
  const std::uint64_t next = std::max(t / 2, c / 4);
  return next == 0 ? 1 : next;
}

void decay_step() noexcept {
  settle_abandoned();
  arena::NodeRecord& own =
      arena::WRAPPER_BACKEND_POOLS.free_segments.nodes[barvik::query::cache::cached_node() % kNodeSlots];
  const std::uint64_t released = arena::purge_free_segments();
  own.purges.fetch_add(1, std::memory_order_relaxed);
  own.purge_releases.fetch_add(released, std::memory_order_relaxed);
  arena::WRAPPER_BACKEND_POOLS.huge.drain();
}

void init_decay_engine() noexcept {
  // Events first: the fork handlers lock their mutexes.
  ensure_events();
  pthread_once(&FORK_ONCE, register_fork_handlers);
  const std::uint64_t cadence = core::options::PURGE_CADENCE_MS.load(std::memory_order_relaxed);
  if (cadence == 0) {
    WakeEvent& event = wake_event();
    std::lock_guard<std::mutex> lock(event.mutex);
    event.condition.notify_one();
    return;
  }
  if (SPAWNED.exchange(true, std::memory_order_seq_cst)) return;
  const std::uint64_t generation = DECAY_WORKER_GENERATION.fetch_add(1, std::memory_order_relaxed) + 1;
  // On the heap, since this call may return before the new thread reads it.
  auto* start = new StartRecord{cadence, generation};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attributes, std::size_t{2} << 20);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attributes, thread_main, start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) {
    delete start;
    sorn_base::fatal("Failed to spawn kaldurine-decay thread");
  }
  pthread_setname_np(thread, "kaldurine-decay");
}

void set_wait_hook(WaitHook hook) noexcept { WAIT_HOOK.store(hook, std::memory_order_release); }
std::uint64_t started_generations() noexcept { return DECAY_WORKER_GENERATION.load(std::memory_order_relaxed); }
std::uint64_t final_exit_generation() noexcept { return DECAY_FINAL_EXIT_GENERATION.load(std::memory_order_relaxed); }
// True as soon as a start is claimed, and already false when the ending thread announces its
// generation.
bool decay_thread_running() noexcept { return SPAWNED.load(std::memory_order_relaxed); }

}  // namespace kaldurine::decay
