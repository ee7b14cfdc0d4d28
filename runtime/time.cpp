#include "runtime/time.hpp"

#include <algorithm>
#include <exception>
#include <mutex>

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/kind_table.hpp"

namespace varn {

namespace asio = boost::asio;

namespace {

// How long a timer's reactor sleeps in real time, given the time left on
// the clock, before it looks at the clock again: all of it while the clock
// runs; while it is paused, no longer than `kPausedRecheck`, so that a
// deadline reached by advancing the clock is seen soon. (Asio asks only
// with a duration.)
struct ClockWaitTraits {
  static Duration to_wait_duration(const Duration& left) {
    if (Clock::is_paused()) return std::min(left, Clock::kPausedRecheck);
    return left;
  }
};

using ClockTimer = asio::basic_waitable_timer<Clock, ClockWaitTraits>;

// Arms `timer` to wake `waiter` at `deadline`, counting the wait as pending
// on a paused clock until its handler has run.
void arm_wake(ClockTimer& timer, Instant deadline, const std::shared_ptr<detail::Waiter>& waiter) {
  timer.expires_at(deadline);
  timer.async_wait([weak = std::weak_ptr<detail::Waiter>(waiter),
                    pending = detail::PendingWait::note(deadline)](const boost::system::error_code& ec) mutable {
    // The wake goes out before the wait stops counting, so that a runtime
    // advancing the clock sees the woken task's work before it moves on.
    if (!ec) {
      if (auto w = weak.lock()) w->wake();
    }
    pending.reset();
  });
}

}  // namespace

asio::awaitable<void> sleep(Duration duration) { return sleep_until(Clock::now() + duration); }

asio::awaitable<void> sleep_until(Instant deadline) {
  ClockTimer timer(co_await asio::this_coro::executor, deadline);
  // Counted until this task resumes, which it does on the timer's
  // completion or its own abort.
  auto pending = detail::PendingWait::note(deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<Instant> Interval::tick() {
  for (;;) {
    if (auto scheduled = poll_tick(Clock::now())) co_return *scheduled;
    co_await sleep_until(next_);
  }
}

std::optional<Instant> Interval::poll_tick(Instant now) {
  if (now < next_) return std::nullopt;
  const Instant scheduled = next_;
  next_ = now > scheduled + kLateTolerance ? now + period_ : scheduled + period_;
  return scheduled;
}

namespace {

constexpr auto kTimeoutKinds = kind_table<TimeoutErrorKind>({
    {TimeoutErrorKind::Elapsed, "Elapsed", "deadline has elapsed"},
});
static_assert(kTimeoutKinds.covers_every_kind());

}  // namespace

std::string_view TimeoutError::kind_name(Kind kind) { return kTimeoutKinds.name(kind); }

std::optional<std::string> TimeoutError::message() const { return kTimeoutKinds.message(kind()); }

namespace detail {

namespace {

struct Race {
  std::mutex mutex;
  bool done = false;
  std::exception_ptr error;
  WaitList waiters;
  // Emitted only on the calling task's strand, where the child also runs.
  asio::cancellation_signal signal;

  bool is_done() {
    std::lock_guard lock(mutex);
    return done;
  }
};

// Cancels the child when the caller unwinds before the child ended.
struct CancelChildOnUnwind {
  std::shared_ptr<Race> race;
  ~CancelChildOnUnwind() {
    if (!race->is_done()) race->signal.emit(asio::cancellation_type::terminal);
  }
};

bool is_aborted_wait(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

asio::awaitable<void> run_until(Instant deadline, asio::awaitable<void> op) {
  auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<Race>();
  asio::co_spawn(executor, std::move(op),
                 asio::bind_cancellation_slot(race->signal.slot(), [race](std::exception_ptr error) {
                   std::lock_guard lock(race->mutex);
                   race->done = true;
                   race->error = std::move(error);
                   race->waiters.wake_all();
                 }));
  CancelChildOnUnwind guard{race};

  auto waiter = std::make_shared<Waiter>();
  bool timed_out = false;
  for (;;) {
    WaitRegistration registration;
    {
      std::lock_guard lock(race->mutex);
      if (race->done) break;
      registration = register_waiter(race, race->mutex, race->waiters, waiter);
    }
    TimerRegistration timer;
    if (!timed_out) timer = arm_timer(deadline, waiter, executor);
    co_await waiter->wait();
    if (!timed_out && Clock::now() >= deadline && !race->is_done()) {
      timed_out = true;
      race->signal.emit(asio::cancellation_type::terminal);
    }
  }

  if (race->error && !(timed_out && is_aborted_wait(race->error))) {
    std::rethrow_exception(race->error);
  }
}

class TimerRegistration::Impl {
 public:
  explicit Impl(const asio::any_io_executor& executor) : timer(executor) {}
  ClockTimer timer;
};

TimerRegistration::TimerRegistration() = default;
TimerRegistration::TimerRegistration(TimerRegistration&&) noexcept = default;
TimerRegistration& TimerRegistration::operator=(TimerRegistration&&) noexcept = default;
TimerRegistration::~TimerRegistration() = default;

TimerRegistration arm_timer(Instant deadline, const std::shared_ptr<Waiter>& waiter,
                            const asio::any_io_executor& executor) {
  TimerRegistration registration;
  registration.impl_ = std::make_unique<TimerRegistration::Impl>(executor);
  arm_wake(registration.impl_->timer, deadline, waiter);
  return registration;
}

class WakeTimer::Impl {
 public:
  explicit Impl(const asio::any_io_executor& executor) : timer(executor) {}
  ClockTimer timer;
};

WakeTimer::WakeTimer(const asio::any_io_executor& executor)
    : impl_(std::make_unique<Impl>(executor)) {}

WakeTimer::~WakeTimer() = default;

void WakeTimer::arm(Instant deadline, const std::shared_ptr<Waiter>& waiter) {
  arm_wake(impl_->timer, deadline, waiter);
}

void WakeTimer::cancel() { impl_->timer.cancel(); }

}  // namespace detail

}  // namespace varn
