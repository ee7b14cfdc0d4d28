/*
 * Tests select_biased and select_random over on:: branches. Each select yields a std::variant
 * whose index is the position of the winning branch among its arguments. The tests cover which
 * ready branch wins, that losing branches keep their items, waking when a branch becomes ready,
 * deadlines under paused time, each branch kind, an actor loop built from a select, a closed inbox
 * staying ready, and no message loss when a receive keeps losing to a timer.
 */
#include "runtime/select.hpp"

#include <string>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "runtime/cancellation.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/oneshot.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"
#include "runtime/time.hpp"
#include "runtime/watch.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_async;

// Room enough that try_send never fails here. The most any channel gets is kRounds, 200.
constexpr std::size_t kInboxCapacity = 256;

// Both inboxes start with three items. A biased select takes branch 0 while a has items, so it
// yields 0, 1, 2 from a. Only then does b win, with its first item, 10.
TEST(SelectTest, BiasedTakesTheFirstReadyBranchAndLeavesTheRest) {
  run_async([]() -> asio::awaitable<void> {
    auto [a_tx, a_rx] = mpsc::channel<int>(kInboxCapacity);
    auto [b_tx, b_rx] = mpsc::channel<int>(kInboxCapacity);
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(a_tx.try_send(int{i}));
      EXPECT_TRUE(b_tx.try_send(int{10 + i}));
    }
    for (int i = 0; i < 3; ++i) {
      auto event = co_await select_biased(on::recv(a_rx), on::recv(b_rx));
      EXPECT_EQ(event.index(), 0u);
      EXPECT_EQ(std::get<0>(event), i);
    }
    EXPECT_EQ(b_rx.size(), 3u) << "the losing branch gave up nothing";
    auto event = co_await select_biased(on::recv(a_rx), on::recv(b_rx));
    EXPECT_EQ(event.index(), 1u);
    EXPECT_EQ(std::get<1>(event), 10);
  }());
}

constexpr int kRounds = 200;

// Both inboxes hold 200 items and stay ready every round, so a random start must let each branch
// win at some point. After 200 rounds, 200 of the 400 items remain.
TEST(SelectTest, RandomStartServesEveryReadyBranch) {
  run_async([]() -> asio::awaitable<void> {
    auto [a_tx, a_rx] = mpsc::channel<int>(kInboxCapacity);
    auto [b_tx, b_rx] = mpsc::channel<int>(kInboxCapacity);
    for (int i = 0; i < kRounds; ++i) {
      EXPECT_TRUE(a_tx.try_send(int{i}));
      EXPECT_TRUE(b_tx.try_send(int{i}));
    }
    int from_a = 0;
    int from_b = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto event = co_await select_random(on::recv(a_rx), on::recv(b_rx));
      (event.index() == 0 ? from_a : from_b)++;
    }
    EXPECT_EQ(from_a + from_b, kRounds);
    // Each side missing out 200 times in a row has odds of 2^-199.
    EXPECT_GT(from_a, 0);
    EXPECT_GT(from_b, 0);
    EXPECT_EQ(a_rx.size() + b_rx.size(), static_cast<std::size_t>(kRounds));
  }());
}

// Only the receive can win in time: the sender sends at 10 ms, far short of the kHangLimit sleep.
TEST(SelectTest, WakesWhenABranchBecomesReady) {
  auto event = run_async([]() -> asio::awaitable<std::variant<std::optional<std::string>, Instant>> {
    auto [tx, rx] = mpsc::channel<std::string>(kInboxCapacity);
    spawn([](mpsc::Sender<std::string> tx) -> asio::awaitable<void> {
      co_await sleep(10ms);
      EXPECT_TRUE(co_await tx.send("hello"));
    }(std::move(tx))).detach();
    co_return co_await select_biased(on::recv(rx), on::sleep(testing::kHangLimit));
  }());
  ASSERT_EQ(event.index(), 0u);
  EXPECT_EQ(std::get<0>(event), "hello");
}

TEST(SelectTest, DeadlineWinsWhenNothingElseComes) {
  // Under run_paused the clock is virtual, so the elapsed time is exactly the 20 ms deadline and
  // not merely about it.
  auto elapsed = testing::run_paused([]() -> asio::awaitable<Duration> {
    auto [tx, rx] = mpsc::channel<int>(kInboxCapacity);
    const auto start = Clock::now();
    auto event = co_await select_biased(on::recv(rx), on::sleep(20ms));
    EXPECT_EQ(event.index(), 1u);
    co_return Clock::now() - start;
  }());
  EXPECT_EQ(elapsed, 20ms);
}

// Checks each branch kind: reply (oneshot), changed (watch), cancelled, joined, join_next and
// tick. Each is raced against a hang-long sleep, with its event fired about 2 ms later.
TEST(SelectTest, EachBranchKindWakesTheSelect) {
  run_async([]() -> asio::awaitable<void> {
    const auto hang = on::sleep(testing::kHangLimit);

    auto [reply_tx, reply_rx] = oneshot::channel<int>();
    spawn([](oneshot::Sender<int> tx) -> asio::awaitable<void> {
      co_await sleep(2ms);
      EXPECT_TRUE(tx.send(1));
    }(std::move(reply_tx))).detach();
    auto reply = co_await select_biased(on::reply(reply_rx), hang);
    // The reply branch yields an optional, which must be present and hold 1.
    EXPECT_TRUE(reply.index() == 0 && std::get<0>(reply) && *std::get<0>(reply) == 1);

    auto [watch_tx, watch_rx] = watch::channel<int>(0);
    spawn([](watch::Sender<int> tx) -> asio::awaitable<void> {
      co_await sleep(2ms);
      tx.send(2);
      co_await sleep(2ms);
    }(std::move(watch_tx))).detach();
    auto changed = co_await select_biased(on::changed(watch_rx), hang);
    EXPECT_TRUE(changed.index() == 0 && std::get<0>(changed));
    EXPECT_EQ(watch_rx.value(), 2);

    CancellationToken token;
    spawn([](CancellationToken token) -> asio::awaitable<void> {
      co_await sleep(2ms);
      token.cancel();
    }(token)).detach();
    auto cancelled = co_await select_biased(on::cancelled(token), hang);
    EXPECT_EQ(cancelled.index(), 0u);

    auto task = spawn([]() -> asio::awaitable<int> {
      co_await sleep(2ms);
      co_return 3;
    }());
    auto joined = co_await select_biased(on::joined(task), hang);
    EXPECT_TRUE(joined.index() == 0 && std::get<0>(joined) && *std::get<0>(joined) == 3);

    TaskSet<int> set;
    set.spawn([]() -> asio::awaitable<int> {
      co_await sleep(2ms);
      co_return 4;
    }());
    auto next = co_await select_biased(on::join_next(set), hang);
    EXPECT_TRUE(next.index() == 0 && std::get<0>(next) && *std::get<0>(next) == 4);

    // The first tick is 2 ms away. The one-hour period keeps any later tick out of the way.
    Interval interval(Clock::now() + 2ms, 1h);
    auto tick = co_await select_biased(on::tick(interval), hang);
    EXPECT_EQ(tick.index(), 0u);
  }());
}

struct ActorReport {
  int messages = 0;
  int ticks = 0;
  bool stopped_by_cancel = false;
};

// The shape of every actor: cancellation first, then the inbox, then timers.
asio::awaitable<ActorReport> actor(mpsc::Receiver<int> inbox, CancellationToken cancel) {
  // The branch order decides priority. Cancellation is first, so it wins even while messages or
  // ticks are pending, and stopped_by_cancel stays false only when the inbox closes.
  ActorReport report;
  Interval heartbeat(5ms);
  for (;;) {
    auto event = co_await select_biased(on::cancelled(cancel), on::recv(inbox), on::tick(heartbeat));
    switch (event.index()) {
      case 0:
        report.stopped_by_cancel = true;
        co_return report;
      case 1:
        if (!std::get<1>(event)) co_return report;  // every sender gone
        ++report.messages;
        break;
      case 2:
        ++report.ticks;
        break;
    }
  }
}

// The three messages are queued long before cancellation at 30 ms. The 5 ms heartbeat should tick
// at least once in that span.
TEST(SelectTest, ActorLoopOverInboxTimerAndCancellation) {
  auto report = run_async([]() -> asio::awaitable<ActorReport> {
    auto [tx, rx] = mpsc::channel<int>(kInboxCapacity);
    CancellationToken cancel;
    auto handle = spawn(actor(std::move(rx), cancel));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(co_await tx.send(int{i}));
    co_await sleep(30ms);
    cancel.cancel();
    auto joined = co_await handle.join();
    // A failed join falls back to a default report, which then fails the expectations below.
    co_return joined ? *joined : ActorReport{};
  }());
  EXPECT_EQ(report.messages, 3);
  EXPECT_GE(report.ticks, 1);
  EXPECT_TRUE(report.stopped_by_cancel);
}

// After the only sender is dropped, the buffered 1 still arrives first. After that, recv must keep
// winning with an empty optional instead of blocking until the sleep ends.
TEST(SelectTest, AClosedInboxStaysReady) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = mpsc::channel<int>(kInboxCapacity);
    EXPECT_TRUE(tx.try_send(1));
    { auto gone = std::move(tx); }
    auto first = co_await select_biased(on::recv(rx), on::sleep(testing::kHangLimit));
    EXPECT_TRUE(first.index() == 0 && std::get<0>(first) == 1);
    for (int i = 0; i < 2; ++i) {
      auto closed = co_await select_biased(on::recv(rx), on::sleep(testing::kHangLimit));
      EXPECT_TRUE(closed.index() == 0 && !std::get<0>(closed));
    }
  }());
}

// Selecting between a busy inbox and a deadline that keeps expiring must
// never drop a message.
TEST(SelectTest, LosingToADeadlineNeverDropsMessages) {
  // A capacity of 4 makes the sender wait often, so sends and timer expiries interleave across
  // 2000 messages.
  constexpr int kMessages = 2000;
  auto received = run_async([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = mpsc::channel<int>(4);
    spawn([](mpsc::Sender<int> tx) -> asio::awaitable<void> {
      for (int i = 0; i < kMessages; ++i) {
        EXPECT_TRUE(co_await tx.send(int{i}));
        if (i % 7 == 0) co_await sleep(50us);
      }
    }(std::move(tx))).detach();
    std::vector<int> received;
    for (;;) {
      // A random start lets the 20 µs sleep win even when a message is ready. A message must then
      // stay queued for a later round.
      auto event = co_await select_random(on::recv(rx), on::sleep(20us));
      if (event.index() == 1) continue;
      // An empty optional means every sender is gone, so the loop ends. The count and order are
      // checked after.
      if (!std::get<0>(event)) break;
      received.push_back(*std::get<0>(event));
    }
    co_return received;
  }());
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(received[i], i);
}

}  // namespace
}  // namespace varn
