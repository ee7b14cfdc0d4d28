// A discrete-event loop with a virtual clock.
//
// Events are actions scheduled at an instant; the loop runs them in order of
// (time, sequence number), so events at the same instant run in the order they
// were scheduled and a run is fully determined by what was scheduled. The clock
// starts at the epoch, only moves forward, and jumps straight to the next
// event: no real time passes.
//
// Every run stops after `max_events` events in total and reports
// `EventCapExceeded`, so a scenario that keeps rescheduling itself (a timer
// that never makes progress) fails quickly instead of hanging the test.
//
// The loop folds each event's time and sequence number, plus whatever callers
// pass to `trace`, into a running hash: two runs with the same hash ran the
// same events at the same times.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>

#include "quic/time.hpp"

namespace varn::sim {

using quic::Duration;
using quic::Instant;

enum class RunOutcome {
  Idle,              // no events left
  DeadlineReached,   // run_until: the clock reached the deadline
  PredicateMet,      // run_until_predicate: the predicate became true
  EventCapExceeded,  // the loop's event budget ran out
};

std::string_view run_outcome_name(RunOutcome outcome);

struct RunResult {
  RunOutcome outcome = RunOutcome::Idle;
  Instant now;
  std::uint64_t events = 0;  // events run during this call
};

// Identifies a scheduled event so it can be cancelled.
struct EventId {
  Instant time;
  std::uint64_t seq = 0;
  friend auto operator<=>(const EventId&, const EventId&) = default;
};

class EventLoop {
 public:
  using Action = std::function<void()>;
  static constexpr std::uint64_t kDefaultMaxEvents = 50'000'000;

  explicit EventLoop(std::uint64_t max_events = kDefaultMaxEvents) : max_events_(max_events) {}
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Instant now() const { return now_; }

  // Schedules `action` at `at`; an instant in the past means now (the clock
  // never goes back). `at` must be finite.
  EventId schedule_at(Instant at, Action action);
  EventId schedule_after(Duration delay, Action action) { return schedule_at(now_ + delay, std::move(action)); }
  // False when the event already ran or was cancelled.
  bool cancel(EventId id) { return queue_.erase(id) != 0; }
  bool pending(EventId id) const { return queue_.contains(id); }
  std::size_t pending_events() const { return queue_.size(); }
  // When the next event runs; infinite when there is none.
  Instant next_event_time() const;

  // Called after every event, e.g. to poll nodes for output. One hook; a later
  // call replaces it.
  void set_after_event(Action hook) { after_event_ = std::move(hook); }

  // Runs events until none are left.
  [[nodiscard]] RunResult run_until_idle();
  // Runs every event at or before `deadline`, then sets the clock to
  // `deadline` (if it is later than the last event).
  [[nodiscard]] RunResult run_until(Instant deadline);
  [[nodiscard]] RunResult run_for(Duration d) { return run_until(now_ + d); }
  // Runs events until `done()` holds (checked before the first event and after
  // each one), the queue empties, or the clock would pass `limit`.
  [[nodiscard]] RunResult run_until_predicate(const std::function<bool()>& done,
                                              Instant limit = Instant::infinite());

  // Mixes a caller's value into the trace hash.
  void trace(std::uint64_t value);
  std::uint64_t trace_hash() const { return trace_hash_; }
  std::uint64_t events_run() const { return events_run_; }
  std::uint64_t max_events() const { return max_events_; }

 private:
  // Runs the earliest event; false when the cap is reached.
  bool step();

  std::map<EventId, Action> queue_;
  Instant now_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t events_run_ = 0;
  std::uint64_t max_events_;
  std::uint64_t trace_hash_ = 0xcbf29ce484222325ULL;
  Action after_event_;
};

}  // namespace varn::sim
