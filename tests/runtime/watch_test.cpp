/*
 * Tests the watch channel, which holds one latest value. Receivers are woken when a newer value is
 * published, and values published in a row collapse into one change. Receivers can be copied,
 * created with subscribe, or moved into coroutines run by run_async, spawn or TaskSet. The tests
 * cover waking, closing when the sender goes away, waiting for a condition, publishing by
 * modifying the value in place, and a publisher on another thread.
 */
#include "runtime/watch.hpp"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "runtime/task_set.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;
using testing::bounded;
using testing::run_async;

// Three sends before anyone waits count as one change, and the receiver reads only the last value.
TEST(WatchTest, QuickPublicationsCoalesceToTheLatest) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = watch::channel<int>(0);
    EXPECT_FALSE(rx.has_changed());
    tx.send(1);
    tx.send(2);
    tx.send(3);
    EXPECT_TRUE(rx.has_changed());
    // changed returns at once because a change is already pending. Reading the value marks it
    // seen.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.value(), 3);
    EXPECT_FALSE(rx.has_changed());
  }());
}

// Each of the three copies of the receiver waits on its own, and one send wakes all of them.
TEST(WatchTest, EveryWatcherWakesOnAChange) {
  auto results = run_async([]() -> asio::awaitable<std::vector<Result<int, JoinError>>> {
    auto [tx, rx] = watch::channel<int>(0);
    TaskSet<int> watchers;
    for (int i = 0; i < 3; ++i) {
      watchers.spawn([](watch::Receiver<int> rx) -> asio::awaitable<int> {
        auto changed = co_await rx.changed();
        EXPECT_TRUE(changed);
        co_return rx.value();
      }(rx));
    }
    // The sleep gives every watcher time to start waiting before the send.
    co_await sleep(std::chrono::milliseconds(10));
    tx.send(7);
    co_return co_await watchers.join_all();
  }());
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) {
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 7);
  }
}

// Dropping the sender closes the channel at once, but the receiver first gets the value it has not
// yet seen, and only then the Closed error.
TEST(WatchTest, HolderGoneIsSeenAfterTheLastPublication) {
  auto [tx, rx] = watch::channel<int>(0);
  // Subscribed before the send, so this receiver counts value 5 as unseen. It still reads it after
  // the sender is gone.
  auto late = tx.subscribe();
  run_async([](watch::Sender<int> tx, watch::Receiver<int> rx) -> asio::awaitable<void> {
    tx.send(5);
    { auto gone = std::move(tx); }
    EXPECT_TRUE(rx.is_closed());
    EXPECT_TRUE(co_await rx.changed()) << "the last publication first";
    EXPECT_EQ(rx.value(), 5);
    auto closed = co_await rx.changed();
    EXPECT_TRUE(!closed && closed.error().kind() == ChannelErrorKind::Closed);
  }(std::move(tx), std::move(rx)));
  // A receiver subscribed before the publication sees it too.
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.value(), 5);
}

// wait_for checks the predicate against each newer value. Sends can collapse before the waiter
// runs, so it may return 3 or 4.
TEST(WatchTest, WaitForAPredicate) {
  auto reached = run_async([]() -> asio::awaitable<Result<int, ChannelError>> {
    auto [tx, rx] = watch::channel<int>(0);
    auto waiting = spawn(
        [](watch::Receiver<int> rx) -> asio::awaitable<Result<int, ChannelError>> {
          co_return co_await rx.wait_for([](const int& v) { return v >= 3; });
        }(rx));
    for (int v = 1; v <= 4; ++v) {
      tx.send(v);
      co_await sleep(std::chrono::milliseconds(2));
    }
    auto joined = co_await waiting.join();
    co_return *joined;
  }());
  ASSERT_TRUE(reached);
  EXPECT_GE(*reached, 3);

  // The only value sent is 1, which fails the predicate, and then the sender is dropped. wait_for
  // ends with Closed instead of waiting forever.
  auto never = run_async([]() -> asio::awaitable<Result<int, ChannelError>> {
    auto [tx, rx] = watch::channel<int>(0);
    tx.send(1);
    { auto gone = std::move(tx); }
    co_return co_await rx.wait_for([](const int& v) { return v > 1; });
  }());
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind(), ChannelErrorKind::Closed);
}

// modify always publishes. modify_if publishes only when its callback returns true. The first call
// returns false and leaves the receiver with nothing new.
TEST(WatchTest, ModifyPublishesOnlyRealChanges) {
  auto [tx, rx] = watch::channel<std::vector<int>>({});
  tx.modify([](std::vector<int>& v) { v.push_back(1); });
  EXPECT_TRUE(rx.has_changed());
  rx.mark_seen();
  EXPECT_FALSE(tx.modify_if([](std::vector<int>& v) { return v.empty(); }));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(tx.modify_if([](std::vector<int>& v) {
    v.push_back(2);
    return true;
  }));
  EXPECT_TRUE(rx.has_changed());
  EXPECT_THAT(tx.value(), ::testing::ElementsAre(1, 2));
}

// A watcher on another thread sees the values in order, never misses that a
// change happened, and ends with the last value.
TEST(WatchTest, ConcurrentPublisherNeverOutrunsAWatcher) {
  // The watcher runs until changed fails once the sender is gone, so the last value it records
  // must be kLast.
  constexpr int kLast = 3000;
  auto seen = run_async([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = watch::channel<int>(0);
    auto watcher = spawn([](watch::Receiver<int> rx) -> asio::awaitable<std::vector<int>> {
      std::vector<int> seen;
      while (co_await rx.changed()) seen.push_back(rx.value());
      co_return seen;
    }(std::move(rx)));
    for (int v = 1; v <= kLast; ++v) {
      tx.send(v);
      // Every 100 sends the publisher sleeps briefly so the watcher gets time to run. The values
      // it skips in between collapse into later changes.
      if (v % 100 == 0) co_await sleep(std::chrono::microseconds(100));
    }
    { auto gone = std::move(tx); }
    // bounded sets a time limit on the join. A timeout or a failed join gives an empty vector,
    // which the ASSERT below reports.
    auto joined = co_await bounded(watcher.join());
    if (!joined || !*joined) co_return std::vector<int>{};
    co_return std::move(**joined);
  }());
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kLast);
  // Values may be skipped, but they must never go backwards.
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1], seen[i]);
}

}  // namespace
}  // namespace varn
