#include "runtime/time.hpp"

#include <atomic>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"

namespace varn {
namespace time_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::bounded;
using testing::run_async;

TEST(TimeTest, SleepEndsAtItsDeadline) {
  struct Case {
    Duration offset;  // of the deadline from the start
    Duration elapsed;
  };
  const std::vector<Case> cases{
      {30ms, 30ms},
      {1h, 1h},
      {0ms, 0ms},
      {-1h, 0ms},  // a past instant completes at once
  };
  auto seen = testing::run_paused([](std::vector<Case> cases) -> asio::awaitable<std::vector<Duration>> {
    std::vector<Duration> seen;
    for (const auto& c : cases) {
      const auto start = Clock::now();
      co_await sleep_until(start + c.offset);
      seen.push_back(Clock::now() - start);
    }
    co_return seen;
  }(cases));
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i], cases[i].elapsed) << "deadline at +" << cases[i].offset.count() << " ns";
  }
}

constexpr Duration kTickPeriod = 20ms;
constexpr Duration kStallPeriod = 50ms;

TEST(IntervalTest, TicksKeepToTheSchedule) {
  // Offsets from the start: of each tick's instant, and of when it came.
  auto ticks = testing::run_paused([]() -> asio::awaitable<std::vector<std::pair<Duration, Duration>>> {
    const auto start = Clock::now();
    Interval interval(kTickPeriod);
    std::vector<std::pair<Duration, Duration>> ticks;
    for (int i = 0; i < 4; ++i) {
      const Instant tick = co_await interval.tick();
      ticks.emplace_back(tick - start, Clock::now() - start);
    }
    co_return ticks;
  }());
  ASSERT_EQ(ticks.size(), 4u);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    EXPECT_EQ(ticks[i].first, static_cast<int>(i) * kTickPeriod) << "tick " << i;
    EXPECT_EQ(ticks[i].second, ticks[i].first) << "tick " << i;
  }
}

TEST(IntervalTest, AfterAStallTheNextTickIsOnePeriodAfterTheLateOne) {
  struct Case {
    const char* what;
    Duration stall;      // from the first tick
    Duration next_tick;  // offset of the tick after the late one from the first
  };
  const std::vector<Case> cases{
      // Bunched ticks would come at 2, 3, 4 periods, right away.
      {"ticks missed", 4 * kStallPeriod, 5 * kStallPeriod},
      {"late by one period", 2 * kStallPeriod, 3 * kStallPeriod},
      // Late by no more than the tolerance: on time, the schedule holds.
      {"late within the tolerance", kStallPeriod + Interval::kLateTolerance, 2 * kStallPeriod},
      {"late beyond the tolerance", kStallPeriod + Interval::kLateTolerance + 1ms,
       2 * kStallPeriod + Interval::kLateTolerance + 1ms},
  };
  for (const auto& c : cases) {
    testing::run_paused([](Case c) -> asio::awaitable<void> {
      Interval interval(kStallPeriod);
      const Instant t0 = co_await interval.tick();
      // The task is stuck while time passes: no tick can come.
      Clock::advance(c.stall);
      const Instant late = co_await interval.tick();
      EXPECT_EQ(late, t0 + kStallPeriod) << c.what << ": the missed tick comes";
      EXPECT_EQ(Clock::now(), t0 + c.stall) << c.what << ": at once";
      const Instant next = co_await interval.tick();
      EXPECT_EQ(next - t0, c.next_tick) << c.what;
      EXPECT_EQ(Clock::now(), next) << c.what;
    }(c));
  }
}

// Sets a flag when the frame that holds it is destroyed.
struct Unwound {
  std::atomic<bool>* flag;
  ~Unwound() { flag->store(true); }
};

TEST(TimeoutTest, YieldsTheValueOrElapsed) {
  auto fast = run_async([]() -> asio::awaitable<Result<int, TimeoutError>> {
    co_return co_await timeout(10s, []() -> asio::awaitable<int> {
      co_await sleep(1ms);
      co_return 7;
    }());
  }());
  ASSERT_TRUE(fast);
  EXPECT_EQ(*fast, 7);

  std::atomic<bool> unwound{false};
  auto slow = run_async([](std::atomic<bool>* flag) -> asio::awaitable<Result<void, TimeoutError>> {
    auto result = co_await timeout(20ms, [](std::atomic<bool>* flag) -> asio::awaitable<void> {
      Unwound guard{flag};
      co_await sleep(1h);
    }(flag));
    EXPECT_TRUE(flag->load()) << "the operation has ended when timeout returns";
    co_return result;
  }(&unwound));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind(), TimeoutErrorKind::Elapsed);
  EXPECT_EQ(slow.error().to_string(), "deadline has elapsed");
}

TEST(TimeoutTest, AbortOfTheCallerIsNotATimeout) {
  std::atomic<bool> inner_unwound{false};
  auto result = run_async([](std::atomic<bool>* flag) -> asio::awaitable<Result<void, JoinError>> {
    auto handle = spawn([](std::atomic<bool>* flag) -> asio::awaitable<void> {
      auto r = co_await timeout(1h, [](std::atomic<bool>* flag) -> asio::awaitable<void> {
        Unwound guard{flag};
        co_await sleep(1h);
      }(flag));
      (void)r;
      ADD_FAILURE() << "an aborted task must not carry on";
    }(flag));
    co_await sleep(10ms);
    handle.abort();
    co_return co_await handle.join();
  }(&inner_unwound));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), JoinErrorKind::Aborted);
  EXPECT_TRUE(inner_unwound.load());
}

// A receive that times out again and again while messages arrive must never
// swallow one.
TEST(TimeoutTest, TimedOutReceivesNeverLoseMessages) {
  constexpr int kMessages = 2000;
  auto received = run_async([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = mpsc::channel<int>(4);
    spawn([](mpsc::Sender<int> tx) -> asio::awaitable<void> {
      for (int i = 0; i < kMessages; ++i) {
        EXPECT_TRUE(co_await tx.send(int{i}));
        if (i % 7 == 0) co_await sleep(50us);
        // A pause far longer than the receive timeout, so some receives
        // surely time out however slowly this machine runs.
        if (i % 100 == 0) co_await sleep(2ms);
      }
    }(std::move(tx))).detach();
    std::vector<int> received;
    int timeouts = 0;
    for (;;) {
      auto next = co_await timeout(30us, rx.recv());
      if (!next) {
        ++timeouts;
        continue;
      }
      if (!*next) break;
      received.push_back(**next);
    }
    EXPECT_GT(timeouts, 0) << "the race was not exercised";
    co_return received;
  }());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(received[i], i);
}

}  // namespace time_test
}  // namespace varn
