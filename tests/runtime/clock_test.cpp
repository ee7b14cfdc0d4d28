// The runtime clock: pausing and advancing it, the waits it counts while
// paused, a runtime that advances it when every task waits, and timers that
// still keep real time while it runs.
#include "runtime/clock.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/select.hpp"
#include "runtime/task.hpp"
#include "runtime/time.hpp"
#include "runtime/waiter.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using testing::PausedClock;
using testing::run_paused;

TEST(ClockTest, APausedReadingMovesOnlyWhenAdvancedAndNeverBack) {
  const Instant before = Clock::now();
  Clock::pause();
  EXPECT_TRUE(Clock::is_paused());
  const Instant frozen = Clock::now();
  EXPECT_GE(frozen, before);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Clock::now(), frozen) << "real time passing does not move it";

  Clock::advance(250ms);
  EXPECT_EQ(Clock::now(), frozen + 250ms);
  Clock::advance(0ms);
  EXPECT_EQ(Clock::now(), frozen + 250ms);
  Clock::advance_to(frozen + 100ms);
  EXPECT_EQ(Clock::now(), frozen + 250ms) << "advancing to an earlier instant does nothing";
  Clock::advance_to(frozen + 1s);
  EXPECT_EQ(Clock::now(), frozen + 1s);

  Clock::resume();
  EXPECT_FALSE(Clock::is_paused());
  const Instant resumed = Clock::now();
  EXPECT_GE(resumed, frozen + 1s) << "time goes on from the paused reading";
  std::this_thread::sleep_for(5ms);
  EXPECT_GE(Clock::now() - resumed, 5ms) << "and runs with real time again";
}

TEST(ClockTest, ResumingAfterALongPauseNeverLeavesItBehindTheSteadyClock) {
  Clock::pause();
  // Longer in real time than anything advanced.
  std::this_thread::sleep_for(20ms);
  Clock::advance(1ms);
  Clock::resume();
  const auto steady = std::chrono::steady_clock::now();
  EXPECT_GE(Clock::now(), steady);
}

TEST(ClockDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    void (*misuse)();
  };
  const Case cases[] = {
      {"paused twice", [] {
         Clock::pause();
         Clock::pause();
       }},
      {"resumed while running", [] { Clock::resume(); }},
      {"advanced while running", [] { Clock::advance(1ms); }},
      {"advanced by a negative duration", [] {
         Clock::pause();
         Clock::advance(-1ms);
       }},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(c.misuse(), std::string("varn::Clock: ") + c.what) << c.what;
  }
}

Runtime make_runtime() {
  auto runtime = Runtime::build(2);
  if (!runtime) {
    ADD_FAILURE() << runtime.error().to_string();
    std::abort();
  }
  return std::move(*runtime);
}

// An hour on the clock passes in moments of real time: the timer's reactor
// keeps looking at the paused clock instead of sleeping an hour.
TEST(PendingWaitsTest, ATimerFiresWhenTheClockReachesItsDeadline) {
  PausedClock clock;
  auto runtime = make_runtime();
  const Instant start = Clock::now();
  auto slept = std::make_shared<std::atomic<bool>>(false);
  auto sleeper = runtime.spawn([](std::shared_ptr<std::atomic<bool>> slept) -> asio::awaitable<void> {
    co_await sleep(1h);
    slept->store(true);
  }(slept));

  ASSERT_TRUE(clock.wait_for_waits(1));
  EXPECT_EQ(Clock::pending_waits(), 1u);
  EXPECT_EQ(Clock::next_wait_deadline(), start + 1h);
  EXPECT_FALSE(Clock::has_due_wait());

  ASSERT_TRUE(clock.advance(1h - 1ms));
  // Many times the reactor's recheck: a timer firing early has had the time
  // to show.
  std::this_thread::sleep_for(20 * Clock::kPausedRecheck);
  EXPECT_FALSE(slept->load()) << "fired before its deadline";
  EXPECT_EQ(Clock::pending_waits(), 1u);

  ASSERT_TRUE(clock.advance(1ms));
  EXPECT_TRUE(eventually([&] { return slept->load(); }));
  EXPECT_EQ(Clock::pending_waits(), 0u);
  EXPECT_EQ(Clock::next_wait_deadline(), std::nullopt);
  EXPECT_EQ(Clock::now(), start + 1h);
}

// Every kind of wait on the clock counts while it waits, and stops counting
// when it ends without its deadline: the clock needs no advancing for it.
TEST(PendingWaitsTest, AWaitThatEndsEarlyStopsCounting) {
  struct Case {
    const char* what;
    // Starts a task making the waits; a message on the receiver, or an
    // abort, ends them.
    std::function<JoinHandle<void>(Runtime&, mpsc::Receiver<int>)> start;
    std::size_t waits;
    bool abort;  // ended by aborting the task, else by a message
  };
  const std::vector<Case> cases{
      {"an aborted sleep",
       [](Runtime& runtime, mpsc::Receiver<int>) {
         return runtime.spawn(sleep(1h));
       },
       1, true},
      {"a select whose message came first",
       [](Runtime& runtime, mpsc::Receiver<int> rx) {
         return runtime.spawn([](mpsc::Receiver<int> rx) -> asio::awaitable<void> {
           auto event = co_await select_biased(on::recv(rx), on::sleep(1h));
           EXPECT_EQ(event.index(), 0u);
         }(std::move(rx)));
       },
       1, false},
      {"a timeout whose operation finished first, and the operation's own sleep",
       [](Runtime& runtime, mpsc::Receiver<int> rx) {
         return runtime.spawn([](mpsc::Receiver<int> rx) -> asio::awaitable<void> {
           auto received = co_await timeout(1h, [](mpsc::Receiver<int> rx) -> asio::awaitable<int> {
             auto message = co_await select_biased(on::recv(rx), on::sleep(2h));
             co_return static_cast<int>(message.index());
           }(std::move(rx)));
           EXPECT_TRUE(received && *received == 0);
         }(std::move(rx)));
       },
       2, false},
      {"an aborted interval tick",
       [](Runtime& runtime, mpsc::Receiver<int>) {
         return runtime.spawn([]() -> asio::awaitable<void> {
           Interval interval(Clock::now() + 1h, 1h);
           co_await interval.tick();
         }());
       },
       1, true},
  };
  for (const auto& c : cases) {
    PausedClock clock;
    auto runtime = make_runtime();
    const Instant start = Clock::now();
    auto [tx, rx] = mpsc::channel<int>(1);
    auto task = c.start(runtime, std::move(rx));
    ASSERT_TRUE(clock.wait_for_waits(c.waits)) << c.what;
    EXPECT_EQ(Clock::pending_waits(), c.waits) << c.what;
    if (c.abort) {
      task.abort();
    } else {
      EXPECT_TRUE(tx.try_send(1)) << c.what;
    }
    EXPECT_TRUE(eventually([] { return Clock::pending_waits() == 0; })) << c.what;
    EXPECT_TRUE(eventually([&] { return task.is_finished(); })) << c.what;
    EXPECT_EQ(Clock::now(), start) << c.what;
  }
}

TEST(PausedRuntimeTest, TasksWakeInDeadlineOrderEachAtItsOwnTime) {
  using Wake = std::pair<int, Duration>;  // task, offset from the start
  auto wakes = run_paused([]() -> asio::awaitable<std::vector<Wake>> {
    const Instant start = Clock::now();
    auto [tx, rx] = mpsc::channel<Wake>(8);
    const std::vector<Duration> sleeps{30ms, 10ms, 1h, 20ms, 10ms};
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      spawn([](int id, Duration d, Instant start, mpsc::Sender<Wake> tx) -> asio::awaitable<void> {
        co_await sleep(d);
        EXPECT_TRUE(co_await tx.send(Wake{id, Clock::now() - start}));
      }(static_cast<int>(i), sleeps[i], start, tx)).detach();
    }
    std::vector<Wake> wakes;
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      if (auto wake = co_await rx.recv()) wakes.push_back(*wake);
    }
    co_return wakes;
  }());
  const std::vector<Wake> expected{{1, 10ms}, {4, 10ms}, {3, 20ms}, {0, 30ms}, {2, 1h}};
  ASSERT_EQ(wakes.size(), expected.size());
  // Equal deadlines may wake in either order.
  EXPECT_EQ(wakes[0].second, 10ms);
  EXPECT_EQ(wakes[1].second, 10ms);
  EXPECT_EQ(wakes[0].first + wakes[1].first, 1 + 4);
  for (std::size_t i = 2; i < expected.size(); ++i) EXPECT_EQ(wakes[i], expected[i]) << "wake " << i;
  EXPECT_FALSE(Clock::is_paused()) << "the clock runs again once the runtime is gone";
}

// The clock moves only when nothing can run: a woken task arms its next
// timer, and a busy one does its work, before the runtime looks for the next
// deadline.
TEST(PausedRuntimeTest, TheClockStandsStillWhileATaskCanRun) {
  struct Seen {
    Duration second_step;      // when the task woken by the first finished its own sleep
    Duration bystander;        // a task whose deadline falls between
    bool busy_saw_no_time = false;
    Duration hung;             // a receive nobody answers, bounded by a timeout
  };
  auto seen = run_paused([]() -> asio::awaitable<Seen> {
    const Instant start = Clock::now();
    const auto executor = co_await asio::this_coro::executor;
    Seen seen;

    // A wakes at 10 ms and hands over to B, which then sleeps 5 ms: B ends
    // at 15 ms, even though C's deadline at 12 ms was pending when A woke.
    auto [tx, rx] = mpsc::channel<int>(1);
    auto a = spawn([](mpsc::Sender<int> tx) -> asio::awaitable<void> {
      co_await sleep(10ms);
      EXPECT_TRUE(co_await tx.send(1));
    }(std::move(tx)));
    auto b = spawn([](mpsc::Receiver<int> rx, Instant start) -> asio::awaitable<Duration> {
      EXPECT_TRUE((co_await rx.recv()).has_value());
      co_await sleep(5ms);
      co_return Clock::now() - start;
    }(std::move(rx), start));
    auto c = spawn([](Instant start) -> asio::awaitable<Duration> {
      co_await sleep(12ms);
      co_return Clock::now() - start;
    }(start));

    // Meanwhile this task keeps yielding for a while: until it is done, no
    // time passes.
    seen.busy_saw_no_time = true;
    for (int i = 0; i < 1000; ++i) {
      co_await asio::post(executor, asio::use_awaitable);
      if (Clock::now() != start) seen.busy_saw_no_time = false;
    }

    auto b_done = co_await b.join();
    auto c_done = co_await c.join();
    EXPECT_TRUE(b_done && c_done);
    if (b_done) seen.second_step = *b_done;
    if (c_done) seen.bystander = *c_done;
    EXPECT_TRUE(co_await a.join());

    const Instant before_hang = Clock::now();
    auto [idle_tx, idle_rx] = mpsc::channel<int>(1);
    auto hung = co_await timeout(testing::kHangLimit, idle_rx.recv());
    EXPECT_FALSE(hung);
    seen.hung = Clock::now() - before_hang;
    co_return seen;
  }());
  EXPECT_TRUE(seen.busy_saw_no_time);
  EXPECT_EQ(seen.second_step, 15ms);
  EXPECT_EQ(seen.bystander, 12ms);
  EXPECT_EQ(seen.hung, testing::kHangLimit);
}

TEST(WakeTimerTest, WakesAtTheLastDeadlineArmedAndNotAfterACancel) {
  auto seen = run_paused([]() -> asio::awaitable<std::vector<Duration>> {
    const Instant start = Clock::now();
    const auto executor = co_await asio::this_coro::executor;
    std::vector<Duration> seen;
    detail::WakeTimer timer(executor);
    auto waiter = std::make_shared<detail::Waiter>();

    // Armed again before the first deadline: only the second one wakes.
    waiter->arm();
    timer.arm(start + 10ms, waiter);
    timer.arm(start + 30ms, waiter);
    co_await waiter->wait();
    seen.push_back(Clock::now() - start);
    EXPECT_EQ(Clock::pending_waits(), 0u);

    // Cancelled: nothing wakes the waiter, so only the timeout ends the wait.
    waiter->arm();
    timer.arm(start + 40ms, waiter);
    timer.cancel();
    auto woken = co_await timeout(100ms, waiter->wait());
    EXPECT_FALSE(woken);
    seen.push_back(Clock::now() - start);
    co_return seen;
  }());
  EXPECT_EQ(seen, (std::vector<Duration>{30ms, 130ms}));
}

// With the clock running, as in production, timers keep real time.
TEST(RunningClockTest, TimersWaitTheirDurationInRealTime) {
  const auto elapsed = testing::run_async([]() -> asio::awaitable<std::vector<Duration>> {
    std::vector<Duration> elapsed;
    const auto executor = co_await asio::this_coro::executor;

    auto start = std::chrono::steady_clock::now();
    co_await sleep(30ms);
    elapsed.push_back(std::chrono::steady_clock::now() - start);

    start = std::chrono::steady_clock::now();
    auto [tx, rx] = mpsc::channel<int>(1);
    auto event = co_await select_biased(on::recv(rx), on::sleep(30ms));
    EXPECT_EQ(event.index(), 1u);
    elapsed.push_back(std::chrono::steady_clock::now() - start);

    start = std::chrono::steady_clock::now();
    detail::WakeTimer timer(executor);
    auto waiter = std::make_shared<detail::Waiter>();
    waiter->arm();
    timer.arm(Clock::now() + 30ms, waiter);
    co_await waiter->wait();
    elapsed.push_back(std::chrono::steady_clock::now() - start);
    co_return elapsed;
  }());
  ASSERT_EQ(elapsed.size(), 3u);
  for (const auto e : elapsed) EXPECT_GE(e, 30ms);
}

}  // namespace
}  // namespace varn
