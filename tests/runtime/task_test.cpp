/*
 * Tests the handles that spawn returns and TaskSet. It covers join taking the value, abort
 * stopping a task where it is suspended, dropping a handle versus detach, abort after finishing,
 * escaping exceptions reported as Panicked and logged, try_join, and TaskSet's finish order,
 * join_all, drop and abort_all. Helper tasks park on a never-cancelled token or wait on a oneshot
 * gate. Unwinding is observed through drop_guard tokens or counters.
 */
#include "runtime/task.hpp"

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task_set.hpp"
#include "runtime/trace_capture.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;
using testing::bounded;
using testing::run_async;

// Parks until aborted, after saying it has started and counting how far it got.
asio::awaitable<int> park(oneshot::Sender<int> started, std::atomic<int>* progress) {
  // The count reaches 1 before suspension. A second increment would show that the task resumed
  // after abort.
  progress->fetch_add(1);
  (void)started.send(1);
  co_await CancellationToken().cancelled();
  progress->fetch_add(1);  // never reached
  co_return 0;
}

TEST(TaskTest, JoinYieldsTheValue) {
  auto result = run_async([]() -> asio::awaitable<Result<int, JoinError>> {
    auto handle = spawn([]() -> asio::awaitable<int> {
      co_await sleep(std::chrono::milliseconds(1));
      co_return 7;
    }());
    auto value = co_await handle.join();
    EXPECT_FALSE(handle.valid()) << "join takes the result";
    co_return value;
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 7);
}

TEST(TaskTest, AbortStopsTheTaskAtItsSuspensionPoint) {
  std::atomic<int> progress{0};
  auto result = run_async([](std::atomic<int>* progress) -> asio::awaitable<Result<int, JoinError>> {
    auto [started_tx, started_rx] = oneshot::channel<int>();
    auto handle = spawn(park(std::move(started_tx), progress));
    (void)co_await started_rx.recv();
    handle.abort();
    co_return co_await handle.join();
  }(&progress));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), JoinErrorKind::Aborted);
  EXPECT_EQ(result.error().to_string(), "task was aborted");
  // Exactly 1 proves the code after the await never ran.
  EXPECT_EQ(progress.load(), 1);
}

TEST(TaskTest, DroppingTheHandleAbortsButDetachDoesNot) {
  run_async([]() -> asio::awaitable<void> {
    // Each task cancels its token when its frame unwinds.
    auto body = [](CancellationToken token, CancellationToken hold) -> asio::awaitable<void> {
      auto guard = token.drop_guard();
      co_await hold.cancelled();
    };
    CancellationToken hold;
    CancellationToken dropped_unwound;
    CancellationToken detached_unwound;
    { auto handle = spawn(body(dropped_unwound, hold)); }
    EXPECT_TRUE(co_await bounded(dropped_unwound.cancelled()));

    spawn(body(detached_unwound, hold)).detach();
    // Gives a wrongful abort of the detached task 20 ms to show up before the check.
    co_await sleep(std::chrono::milliseconds(20));
    EXPECT_FALSE(detached_unwound.is_cancelled());
    hold.cancel();  // lets the detached task finish
    EXPECT_TRUE(co_await bounded(detached_unwound.cancelled()));
  }());
}

TEST(TaskTest, AbortAfterTheTaskFinishedKeepsItsResult) {
  auto result = run_async([]() -> asio::awaitable<Result<int, JoinError>> {
    auto handle = spawn([]() -> asio::awaitable<int> { co_return 5; }());
    while (!handle.is_finished()) co_await sleep(std::chrono::milliseconds(1));
    handle.abort();
    co_return co_await handle.join();
  }());
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 5);
}

TEST(TaskTest, AnEscapingExceptionIsAPanic) {
  // Captures trace events during the test, so the panic log can be checked after the task fails.
  trace::ScopedCapture capture;
  auto result = run_async([]() -> asio::awaitable<Result<void, JoinError>> {
    auto handle = spawn([]() -> asio::awaitable<void> {
      co_await sleep(std::chrono::milliseconds(1));
      throw std::runtime_error("boom");
    }());
    co_return co_await handle.join();
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), JoinErrorKind::Panicked);
  EXPECT_EQ(result.error().detail(), "boom");
  EXPECT_EQ(result.error().to_string(), "task panicked: boom");
  EXPECT_TRUE(capture->once("varn::runtime", "task panicked", {{"error", "boom"}}));
}

TEST(TaskTest, TryJoinOnlyOnceFinished) {
  run_async([]() -> asio::awaitable<void> {
    auto [gate_tx, gate_rx] = oneshot::channel<int>();
    auto handle = spawn([](oneshot::Receiver<int> gate) -> asio::awaitable<int> {
      co_return *co_await gate.recv();
    }(std::move(gate_rx)));
    // Before the gate fires, try_join reports nothing and does not wait. Afterward, it gives an
    // optional Result holding 3 and empties the handle.
    EXPECT_FALSE(handle.try_join());
    (void)gate_tx.send(3);
    while (!handle.is_finished()) co_await sleep(std::chrono::milliseconds(1));
    auto result = handle.try_join();
    EXPECT_TRUE(result && *result && **result == 3);
    EXPECT_FALSE(handle.valid());
  }());
}

asio::awaitable<int> gated(oneshot::Receiver<int> gate) { co_return *co_await gate.recv(); }

TEST(TaskSetTest, JoinNextYieldsResultsInTheOrderTasksFinish) {
  auto order = run_async([]() -> asio::awaitable<std::vector<int>> {
    TaskSet<int> set;
    std::vector<oneshot::Sender<int>> gates;
    for (int i = 0; i < 3; ++i) {
      auto [tx, rx] = oneshot::channel<int>();
      gates.push_back(std::move(tx));
      set.spawn(gated(std::move(rx)));
    }
    EXPECT_EQ(set.size(), 3u);
    std::vector<int> order;
    // Releasing gate 2, then 0, then 1, and joining between each, makes each task finish before
    // the next is freed. join_next must therefore yield 2, 0, 1.
    for (int i : {2, 0, 1}) {
      (void)gates[i].send(i);
      auto next = co_await set.join_next();
      EXPECT_TRUE(next && *next);
      if (next && *next) order.push_back(**next);
    }
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(co_await set.join_next()) << "an empty set yields nullopt at once";
    co_return order;
  }());
  EXPECT_THAT(order, ::testing::ElementsAre(2, 0, 1));
}

TEST(TaskSetTest, JoinAllCollectsEveryResult) {
  auto results = run_async([]() -> asio::awaitable<std::vector<Result<int, JoinError>>> {
    TaskSet<int> set;
    for (int i = 0; i < 5; ++i) {
      set.spawn([](int i) -> asio::awaitable<int> {
        // Sleeps of 0 to 4 ms vary the finish order, so only the set of squares is checked, not
        // their order.
        co_await sleep(std::chrono::milliseconds(i));
        co_return i * i;
      }(i));
    }
    co_return co_await set.join_all();
  }());
  std::vector<int> values;
  for (auto& r : results) {
    ASSERT_TRUE(r);
    values.push_back(*r);
  }
  EXPECT_THAT(values, ::testing::UnorderedElementsAre(0, 1, 4, 9, 16));
}

TEST(TaskSetTest, DroppingTheSetAbortsItsTasks) {
  run_async([]() -> asio::awaitable<void> {
    CancellationToken all_unwound;
    std::vector<CancellationToken> unwound;
    {
      TaskSet<void> set;
      for (int i = 0; i < 3; ++i) {
        unwound.push_back(CancellationToken());
        set.spawn([](CancellationToken token) -> asio::awaitable<void> {
          auto guard = token.drop_guard();
          co_await sleep(std::chrono::hours(1));
        }(unwound.back()));
      }
      // Lets each task start and build its guard before the set is destroyed at the brace.
      co_await sleep(std::chrono::milliseconds(5));
    }
    for (auto& token : unwound) EXPECT_TRUE(co_await bounded(token.cancelled()));
  }());
}

TEST(TaskSetTest, AbortAllReportsAbortedResults) {
  auto results = run_async([]() -> asio::awaitable<std::vector<Result<void, JoinError>>> {
    TaskSet<void> set;
    for (int i = 0; i < 3; ++i) {
      set.spawn([]() -> asio::awaitable<void> { co_await sleep(std::chrono::hours(1)); }());
    }
    // The same start-up wait, so abort_all hits tasks that are already running. join_all then
    // returns three Aborted errors.
    co_await sleep(std::chrono::milliseconds(5));
    set.abort_all();
    co_return co_await set.join_all();
  }());
  ASSERT_EQ(results.size(), 3u);
  for (auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), JoinErrorKind::Aborted);
  }
}

}  // namespace
}  // namespace varn
