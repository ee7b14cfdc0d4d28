// The runtime clock: the monotonic time that every timer of the runtime
// (sleeps, intervals, timeouts, select deadlines, adapters' wake timers)
// waits on, and that code arming such timers reads.
//
// It runs with the steady clock until a test pauses it. While paused,
// `now()` stays put until the test advances it, and a timer on this clock
// fires once the paused reading reaches its deadline, whatever the real time
// taken; so a test can assert exact durations of timer-driven behaviour on a
// loaded machine. The clock is process-wide: pausing it pauses it for every
// runtime and thread.
//
// Invariants:
//   - `now()` never goes backwards, and never falls behind the steady clock.
//     Advancing only moves forward; resuming lets time run on from the
//     paused reading, or from the running reading it would have had if that
//     is later.
//   - Until paused (in production: always), `now()` is the steady clock's
//     reading, for the cost of two atomic loads.
//   - While paused, every wait armed on a runtime timer is counted, with its
//     deadline, until it completes (fires or is cancelled). `pending_waits`
//     and `next_wait_deadline` let a test, or a runtime that advances the
//     clock itself (`Runtime::build_paused`), tell that everything waits on
//     the clock and for how long. Waits armed before the pause are not
//     counted, and their timers may sleep on in real time: pause the clock
//     before arming the timers it is to govern.
//
// `pause`, `resume` and `advance` may be called from any thread, but are
// meant for tests: pausing twice, or resuming or advancing a running clock,
// is a bug and aborts.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

namespace varn {

class Clock {
 public:
  // The steady clock's units and epoch: its instants and the runtime
  // clock's compare, and read the same until the clock is first advanced.
  using rep = std::chrono::steady_clock::rep;
  using period = std::chrono::steady_clock::period;
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;

  // Freezes `now()` at its current reading.
  static void pause();
  // Lets time run again from the paused reading (or later: see above).
  static void resume();
  static bool is_paused() noexcept;
  // Moves the paused reading forward by `by` (not negative). Timers whose
  // deadline it reaches fire soon after in real time (their reactor looks
  // again within `kPausedRecheck`); `has_due_wait` tells when they all have.
  static void advance(duration by);
  // Moves the paused reading forward to `at`, if `at` is later.
  static void advance_to(time_point at);

  // How often a timer's reactor looks at the clock again while it is
  // paused, instead of sleeping until the deadline in real time.
  static constexpr duration kPausedRecheck = std::chrono::milliseconds(1);

  // Waits armed while paused and not completed yet.
  static std::size_t pending_waits();
  // The earliest deadline among them.
  static std::optional<time_point> next_wait_deadline();
  // Whether one of them is due at the current reading: its timer has yet to
  // fire, or its handler to run.
  static bool has_due_wait();
  // When no wait is due: advances to the earliest pending deadline and
  // returns true. False (and no change) when nothing is pending or a due
  // wait has yet to complete. A wait armed meanwhile on another thread may
  // be passed over: call it when everything that arms waits is waiting.
  static bool advance_to_next_wait();
};

using Instant = Clock::time_point;
using Duration = Clock::duration;

namespace detail {

// Counts one wait on the runtime clock for `pending_waits` from when it is
// made until it is destroyed; counts nothing when made while the clock
// runs. Timer code makes one when arming a wait and keeps it in the wait's
// completion handler.
class [[nodiscard]] PendingWait {
 public:
  PendingWait() = default;
  static PendingWait note(Instant deadline);

  PendingWait(PendingWait&& other) noexcept
      : deadline_(other.deadline_), counted_(other.counted_) {
    other.counted_ = false;
  }
  PendingWait& operator=(PendingWait&& other) noexcept;
  PendingWait(const PendingWait&) = delete;
  PendingWait& operator=(const PendingWait&) = delete;
  ~PendingWait() { reset(); }

  // Stops counting the wait (it completed).
  void reset() noexcept;

 private:
  Instant deadline_{};
  bool counted_ = false;
};

}  // namespace detail

}  // namespace varn
