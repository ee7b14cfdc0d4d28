// Helpers for the runtime's own tests: run a coroutine to completion on a
// fresh runtime, on the running clock or a paused one, and bound waits so a
// broken primitive fails a test instead of hanging it. (gtest's ASSERT_*
// cannot be used inside coroutines; tests use EXPECT_* there and assert on
// what the coroutine returns.)
//
// Timer-driven behaviour is tested on the paused clock, where durations are
// exact: `run_paused` when the code under test waits only on timers and
// tasks (its runtime advances the clock whenever everything waits),
// `PausedClock` when it also waits on real I/O, whose answers the clock must
// not overtake (the test advances it by hand).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/time.hpp"

namespace varn::testing {

// Long enough never to trip on a loaded machine; only a hang reaches it.
inline constexpr Duration kHangLimit = std::chrono::seconds(20);

template <class T>
T run_async(boost::asio::awaitable<T> main, std::size_t workers = 2) {
  auto runtime = Runtime::build(workers);
  if (!runtime) {
    ADD_FAILURE() << runtime.error().to_string();
    std::abort();
  }
  return runtime->block_on(std::move(main));
}

// Runs `main` on a one-worker runtime that advances the paused clock
// whenever every task waits (`Runtime::build_paused`).
template <class T>
T run_paused(boost::asio::awaitable<T> main) {
  auto runtime = Runtime::build_paused();
  if (!runtime) {
    ADD_FAILURE() << runtime.error().to_string();
    std::abort();
  }
  return runtime->block_on(std::move(main));
}

// Whether `condition` comes to hold within `kHangLimit` of real time,
// polled from the calling thread (not a runtime worker).
inline bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Pauses the runtime clock for as long as it lives, for a test that
// advances it by hand while its runtime runs. Make it before the runtime,
// so that every timer the runtime arms is on the paused clock. Its waits
// block the calling thread, which must not be a runtime worker.
class PausedClock {
 public:
  PausedClock() { Clock::pause(); }
  ~PausedClock() { Clock::resume(); }
  PausedClock(const PausedClock&) = delete;
  PausedClock& operator=(const PausedClock&) = delete;

  // Advances by `by`, then waits until every wait it made due has fired
  // and run its handler. False if one has not within `kHangLimit`.
  bool advance(Duration by) {
    Clock::advance(by);
    return settle();
  }
  // Advances to the earliest pending deadline, like `advance`. False if
  // nothing is pending.
  bool advance_to_next_wait() {
    if (!settle() || !Clock::advance_to_next_wait()) return false;
    return settle();
  }
  // Waits until at least `count` waits are pending on the clock.
  bool wait_for_waits(std::size_t count) {
    return eventually([count] { return Clock::pending_waits() >= count; });
  }
  // Waits until no pending wait is due.
  bool settle() {
    return eventually([] { return !Clock::has_due_wait(); });
  }
};

// The value of `op`, failing the test (and yielding nullopt) if it hangs.
template <class T>
boost::asio::awaitable<std::optional<T>> bounded(boost::asio::awaitable<T> op) {
  auto result = co_await timeout(kHangLimit, std::move(op));
  if (!result) {
    ADD_FAILURE() << "operation hung";
    co_return std::nullopt;
  }
  co_return std::move(*result);
}

// Whether `op` completed, failing the test if it hangs.
inline boost::asio::awaitable<bool> bounded(boost::asio::awaitable<void> op) {
  auto result = co_await timeout(kHangLimit, std::move(op));
  if (!result) ADD_FAILURE() << "operation hung";
  co_return result.has_value();
}

}  // namespace varn::testing
