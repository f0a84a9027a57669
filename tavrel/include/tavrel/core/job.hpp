// `ScheduledJob`: the executor's unit of work, a type-erased job whose state
// travels inline in a 112-byte payload.
//
// Jobs move through deques, rings and handoff slots as plain byte copies; the
// copy carries ownership and the source is never used again. A job ends in
// exactly one of two ways: run (execute, then the neutralised drop) or
// discarded (drop alone, the work never runs). A record whose `drop` is unset
// is "no job", which is how empty slots and absent results are told apart.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <type_traits>

namespace tavrel::core {

struct ScheduledJob {
  static constexpr std::size_t kPayloadBytes = 112;

  alignas(8) unsigned char payload[kPayloadBytes];
  // True when the work ran to its end, false when a fatal internal error was
  // caught inside it. Never lets an exception escape.
  bool (*execute)(ScheduledJob&) = nullptr;
  // Releases what the payload holds without running the work.
  void (*drop)(ScheduledJob&) = nullptr;

  bool present() const noexcept { return drop != nullptr; }

  // Runs the job; returns `execute`'s outcome.
  bool run() {
    drop = &drop_consumed;
    bool outcome = execute(*this);
    drop(*this);
    return outcome;
  }

  // Discards the job without running it.
  void discard() noexcept {
    if (drop != nullptr) drop(*this);
  }

  static void drop_consumed(ScheduledJob&) noexcept {}

  template <class Payload>
  static ScheduledJob make(const Payload& payload, bool (*execute)(ScheduledJob&), void (*drop)(ScheduledJob&)) {
    static_assert(sizeof(Payload) <= kPayloadBytes, "job payload exceeds the inline capacity");
    static_assert(alignof(Payload) <= 8, "job payload needs at most 8-byte alignment");
    static_assert(std::is_trivially_copyable_v<Payload>, "job payloads move by byte copy");
    ScheduledJob job;
    std::memset(job.payload, 0, kPayloadBytes);
    std::memcpy(job.payload, &payload, sizeof(Payload));
    job.execute = execute;
    job.drop = drop;
    return job;
  }

  template <class Payload>
  Payload& payload_as() noexcept {
    return *std::launder(reinterpret_cast<Payload*>(payload));
  }
};

static_assert(std::is_trivially_copyable_v<ScheduledJob>);

}  // namespace tavrel::core
