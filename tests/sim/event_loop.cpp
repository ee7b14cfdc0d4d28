/*
 * Runs scheduled actions from an ordered map keyed by (time, sequence number). It moves the
 * virtual clock to each event's time and folds that time and the sequence number into the trace
 * hash. step is the one place an event runs, and each run method calls it in a loop, counting
 * events against a cap that covers the loop's whole life. The run methods differ only in when they
 * stop and whether they move the clock past the last event.
 */
#include "tests/sim/event_loop.hpp"

#include <cassert>

namespace varn::sim {

std::string_view run_outcome_name(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Idle: return "Idle";
    case RunOutcome::DeadlineReached: return "DeadlineReached";
    case RunOutcome::PredicateMet: return "PredicateMet";
    case RunOutcome::EventCapExceeded: return "EventCapExceeded";
  }
  // Reached only for a value outside the enum.
  return "?";
}

EventId EventLoop::schedule_at(Instant at, Action action) {
  assert(!at.is_infinite());
  // A time in the past is moved up to now. The ever-growing sequence number breaks ties, so two
  // events at the same time run in the order they were scheduled.
  EventId id{at < now_ ? now_ : at, next_seq_++};
  queue_.emplace(id, std::move(action));
  return id;
}

Instant EventLoop::next_event_time() const {
  return queue_.empty() ? Instant::infinite() : queue_.begin()->first.time;
}

void EventLoop::trace(std::uint64_t value) {
  // FNV-1a over the value's bytes, fixed little-endian order so the hash is
  // the same on every platform.
  for (int i = 0; i < 8; ++i) {
    // The bytes are taken from least to most significant, so the hash does not depend on how the
    // host stores integers in memory.
    trace_hash_ ^= (value >> (8 * i)) & 0xff;
    trace_hash_ *= 0x100000001b3ULL;
  }
}

// Callers make sure the queue is not empty before calling. The cap is checked first, so once it is
// reached every later run stops at once.
bool EventLoop::step() {
  if (events_run_ >= max_events_) return false;
  // The event is removed before its action runs. The action can then schedule or cancel freely,
  // and cancelling its own id returns false.
  auto node = queue_.extract(queue_.begin());
  now_ = node.key().time;
  ++events_run_;
  trace(static_cast<std::uint64_t>(now_.nanoseconds_since_epoch()));
  trace(node.key().seq);
  node.mapped()();
  if (after_event_) after_event_();
  return true;
}

RunResult EventLoop::run_until_idle() {
  std::uint64_t start = events_run_;
  while (!queue_.empty()) {
    if (!step()) return {RunOutcome::EventCapExceeded, now_, events_run_ - start};
  }
  return {RunOutcome::Idle, now_, events_run_ - start};
}

RunResult EventLoop::run_until(Instant deadline) {
  std::uint64_t start = events_run_;
  while (!queue_.empty() && queue_.begin()->first.time <= deadline) {
    if (!step()) return {RunOutcome::EventCapExceeded, now_, events_run_ - start};
  }
  // The clock moves up to a finite deadline even when no event is left at it. For example, with a
  // deadline of 5 ms and a last event at 3 ms, now ends at 5 ms. An infinite deadline leaves the
  // clock at the last event.
  if (now_ < deadline && !deadline.is_infinite()) now_ = deadline;
  // The outcome is Idle only for an infinite deadline that emptied the queue. Any finite deadline
  // reports DeadlineReached, even when the queue is empty.
  return {queue_.empty() && deadline.is_infinite() ? RunOutcome::Idle : RunOutcome::DeadlineReached, now_,
          events_run_ - start};
}

RunResult EventLoop::run_until_predicate(const std::function<bool()>& done, Instant limit) {
  std::uint64_t start = events_run_;
  while (true) {
    // The predicate is checked before any event runs, so a predicate that already holds returns
    // with zero events.
    if (done()) return {RunOutcome::PredicateMet, now_, events_run_ - start};
    if (queue_.empty()) return {RunOutcome::Idle, now_, events_run_ - start};
    // The clock is set to a finite limit without running the event that lies past it.
    if (queue_.begin()->first.time > limit) {
      if (!limit.is_infinite()) now_ = limit;
      return {RunOutcome::DeadlineReached, now_, events_run_ - start};
    }
    if (!step()) return {RunOutcome::EventCapExceeded, now_, events_run_ - start};
  }
}

}  // namespace varn::sim
