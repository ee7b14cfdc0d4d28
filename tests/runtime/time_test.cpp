#include "runtime/time.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/task.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::bounded;
using testing::run_async;

TEST(TimeTest, SleepWaitsAtLeastItsDuration) {
  auto elapsed = run_async([]() -> asio::awaitable<Duration> {
    const auto start = Clock::now();
    co_await sleep(30ms);
    co_return Clock::now() - start;
  }());
  EXPECT_GE(elapsed, 30ms);

  auto past = run_async([]() -> asio::awaitable<Duration> {
    const auto start = Clock::now();
    co_await sleep_until(start - 1h);
    co_return Clock::now() - start;
  }());
  EXPECT_LT(past, 5s);
}

constexpr Duration kTickPeriod = 20ms;
constexpr Duration kStallPeriod = 50ms;

TEST(IntervalTest, TicksKeepToTheSchedule) {
  auto ticks = run_async([]() -> asio::awaitable<std::vector<Instant>> {
    const auto start = Clock::now();
    Interval interval(kTickPeriod);
    std::vector<Instant> ticks;
    for (int i = 0; i < 4; ++i) ticks.push_back(co_await interval.tick());
    EXPECT_GE(Clock::now() - start, 3 * kTickPeriod);
    co_return ticks;
  }());
  ASSERT_EQ(ticks.size(), 4u);
  for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], kTickPeriod);
}

TEST(IntervalTest, AfterAStallTheNextTickIsOnePeriodAfterTheLateOne) {
  run_async([]() -> asio::awaitable<void> {
    Interval interval(kStallPeriod);
    const Instant t0 = co_await interval.tick();
    std::this_thread::sleep_for(4 * kStallPeriod);  // the task is stuck, ticks are missed
    const Instant late = co_await interval.tick();
    const auto late_seen = Clock::now();
    EXPECT_EQ(late, t0 + kStallPeriod) << "the missed tick comes at once";
    const Instant next = co_await interval.tick();
    const auto next_seen = Clock::now();
    // Bunched ticks would come at t0 + 2, 3, 4 periods, right away.
    EXPECT_GE(next - t0, 5 * kStallPeriod);
    EXPECT_GE(next_seen - late_seen, kStallPeriod - Interval::kLateTolerance);
  }());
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

}  // namespace
}  // namespace varn
