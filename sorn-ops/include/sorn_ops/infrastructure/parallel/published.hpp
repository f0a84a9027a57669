// A value computed on first use and kept for the life of the process,
// published through an atomic pointer instead of a function-local static.
// A static's initialisation guard is a lock held while the value is
// computed: a fork in another thread at that moment leaves the child the
// guard held by a thread it does not have, and the child's first use waits
// for ever. Here the first callers may each compute the value; the first
// to finish publishes its copy for good (it stays reachable through the
// slot), the others free theirs, and a child forked in the middle simply
// computes it again.
#pragma once

#include <atomic>
#include <memory>

namespace sorn_ops::infrastructure::parallel {

// The value in `slot` (null until published), made by make() and published
// when there is none yet. Every caller sees the same published copy.
template <class T, class Make>
const T& published(std::atomic<const T*>& slot, const Make& make) {
  if (const T* known = slot.load(std::memory_order_acquire)) return *known;
  auto made = std::make_unique<const T>(make());
  const T* expected = nullptr;
  if (slot.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) return *made.release();
  return *expected;
}

}  // namespace sorn_ops::infrastructure::parallel
