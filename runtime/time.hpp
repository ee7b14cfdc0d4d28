// Time for tasks: sleeps, intervals, timeouts, and deadline branches for
// select.
//
// All times are on the runtime clock (`Clock`, `Instant`, `Duration`; see
// clock.hpp), which a test may pause and advance.
//
//   - `sleep(d)` / `sleep_until(t)` suspend the task; a past instant
//     completes at once (after a trip through the executor).
//   - `Interval` ticks every period, the first tick at once (or at the start
//     given). A tick that comes late (the task was busy or the machine
//     stalled) is not followed by a burst of catch-up ticks: the next tick
//     is one period after the late one. `tick()` yields the scheduled
//     instant of the tick.
//   - `timeout(d, op)` runs `op` and yields its value, or `TimeoutError`
//     `Elapsed` when the deadline passed first and `op` ended by being
//     cancelled. A value that `op` produced is never thrown away: if `op`
//     completes while being cancelled, its value is returned. `op` has always
//     finished when `timeout` returns. Exceptions of `op` (including its own
//     cancellation by an abort of the calling task) propagate.
//
// These must run inside a task (see task.hpp).
//
// Select branches: `on::deadline(t)` and `on::sleep(d)` (a deadline of now +
// d, computed when the branch is made) yield the deadline; `on::tick(iv)`
// yields the tick's scheduled instant like `iv.tick()`.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "runtime/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/result.hpp"
#include "runtime/waiter.hpp"

namespace varn {

boost::asio::awaitable<void> sleep(Duration duration);
boost::asio::awaitable<void> sleep_until(Instant deadline);

class Interval {
 public:
  // A tick lateness up to this much counts as on time: ticks keep to the
  // schedule instead of drifting by the timer's own latency.
  static constexpr Duration kLateTolerance = std::chrono::milliseconds(5);

  // First tick at once, then every `period` (which must be positive).
  explicit Interval(Duration period) : Interval(Clock::now(), period) {}
  Interval(Instant first, Duration period) : next_(first), period_(period) {}

  boost::asio::awaitable<Instant> tick();
  // The next tick one period from now.
  void reset() { next_ = Clock::now() + period_; }

  Duration period() const { return period_; }
  Instant next_tick() const { return next_; }

  // Takes the due tick at `now`, if any, and schedules the next.
  std::optional<Instant> poll_tick(Instant now);

 private:
  Instant next_;
  Duration period_;
};

enum class TimeoutErrorKind { Elapsed };

class TimeoutError : public ErrorRecord<TimeoutError, TimeoutErrorKind> {
 public:
  using Kind = TimeoutErrorKind;
  static constexpr std::string_view kTypeName = "TimeoutError";
  static std::string_view kind_name(Kind kind);

  explicit TimeoutError(Kind kind = Kind::Elapsed,
                        std::source_location where = std::source_location::current())
      : ErrorRecord(kind, where) {}

  std::optional<std::string> message() const;
};

namespace detail {

// Runs `op` as a child of the calling task; when `deadline` passes first,
// cancels it and waits for it to end. Rethrows what `op` threw unless it was
// the cancellation of this deadline.
boost::asio::awaitable<void> run_until(Instant deadline, boost::asio::awaitable<void> op);

template <class T>
boost::asio::awaitable<void> run_into(boost::asio::awaitable<T> op,
                                      std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(op));
}

inline boost::asio::awaitable<void> run_and_flag(boost::asio::awaitable<void> op,
                                                 std::shared_ptr<bool> done) {
  co_await std::move(op);
  *done = true;
}

// A timer that wakes a select's waiter at a deadline; cancelled when
// destroyed.
class [[nodiscard]] TimerRegistration {
 public:
  TimerRegistration();
  TimerRegistration(TimerRegistration&&) noexcept;
  TimerRegistration& operator=(TimerRegistration&&) noexcept;
  ~TimerRegistration();

  class Impl;

 private:
  friend TimerRegistration arm_timer(Instant, const std::shared_ptr<Waiter>&,
                                     const boost::asio::any_io_executor&);
  std::unique_ptr<Impl> impl_;
};

TimerRegistration arm_timer(Instant deadline, const std::shared_ptr<Waiter>& waiter,
                            const boost::asio::any_io_executor& executor);

// A timer on the runtime clock that wakes a waiter at a deadline, kept and
// armed again and again by an adapter that waits on deadlines of its own
// (the QUIC driver's sender). Arming it again, cancelling or destroying it
// drops the earlier arming; a wake already on its way may still come, as
// any waiter allows.
class WakeTimer {
 public:
  explicit WakeTimer(const boost::asio::any_io_executor& executor);
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;
  ~WakeTimer();

  void arm(Instant deadline, const std::shared_ptr<Waiter>& waiter);
  void cancel();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace detail

template <class T>
boost::asio::awaitable<Result<T, TimeoutError>> timeout_at(Instant deadline,
                                                           boost::asio::awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    auto done = std::make_shared<bool>(false);
    co_await detail::run_until(deadline, detail::run_and_flag(std::move(op), done));
    if (*done) co_return Result<void, TimeoutError>();
    co_return fail(TimeoutError(TimeoutErrorKind::Elapsed));
  } else {
    auto out = std::make_shared<std::optional<T>>();
    co_await detail::run_until(deadline, detail::run_into(std::move(op), out));
    if (*out) co_return std::move(**out);
    co_return fail(TimeoutError(TimeoutErrorKind::Elapsed));
  }
}

template <class T>
boost::asio::awaitable<Result<T, TimeoutError>> timeout(Duration duration,
                                                        boost::asio::awaitable<T> op) {
  return timeout_at(Clock::now() + duration, std::move(op));
}

namespace on {

class DeadlineBranch {
 public:
  using Output = Instant;
  explicit DeadlineBranch(Instant deadline) : deadline_(deadline) {}

  std::optional<Output> poll() const {
    if (Clock::now() >= deadline_) return deadline_;
    return std::nullopt;
  }
  detail::TimerRegistration arm(const std::shared_ptr<detail::Waiter>& waiter,
                                const boost::asio::any_io_executor& executor) const {
    return detail::arm_timer(deadline_, waiter, executor);
  }

 private:
  Instant deadline_;
};

class TickBranch {
 public:
  using Output = Instant;
  explicit TickBranch(Interval& interval) : interval_(&interval) {}

  std::optional<Output> poll() { return interval_->poll_tick(Clock::now()); }
  detail::TimerRegistration arm(const std::shared_ptr<detail::Waiter>& waiter,
                                const boost::asio::any_io_executor& executor) const {
    return detail::arm_timer(interval_->next_tick(), waiter, executor);
  }

 private:
  Interval* interval_;
};

inline DeadlineBranch deadline(Instant at) { return DeadlineBranch(at); }
inline DeadlineBranch sleep(Duration duration) { return DeadlineBranch(Clock::now() + duration); }
inline TickBranch tick(Interval& interval) { return TickBranch(interval); }

}  // namespace on

}  // namespace varn
