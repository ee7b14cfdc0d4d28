/*
 * Tests the bounded multi-producer single-consumer channel. mpsc::channel(capacity) returns a
 * sender and a receiver; senders can be copied, and the channel closes when a side closes or the
 * last sender is dropped. The tests cover FIFO delivery, no loss of buffered messages however the
 * channel ends, a refused try_send leaving the message with the caller, Empty versus Closed,
 * waiting while full, wake-ups surviving an aborted sender, and per-producer order under
 * concurrent producers.
 */
#include "runtime/mpsc.hpp"

#include <atomic>
#include <memory>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "runtime/task.hpp"
#include "runtime/task_set.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;
using testing::bounded;
using testing::run_async;

constexpr std::size_t kSmallCapacity = 8;

TEST(MpscTest, DeliversInOrder) {
  auto received = run_async([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = mpsc::channel<int>(kSmallCapacity);
    // A capacity of 8 holds all five messages, so no send has to wait.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await tx.send(i));
    EXPECT_EQ(rx.size(), 5u);
    std::vector<int> out;
    for (int i = 0; i < 5; ++i) out.push_back(*(co_await rx.recv()));
    co_return out;
  }());
  EXPECT_THAT(received, ::testing::ElementsAre(0, 1, 2, 3, 4));
}

// However the channel ends, every buffered message is received before the
// receiver learns of it.
TEST(MpscTest, NothingBufferedIsLostWhenTheChannelEnds) {
  enum class End { SenderCloses, ReceiverCloses, LastSenderDropped };
  for (End end : {End::SenderCloses, End::ReceiverCloses, End::LastSenderDropped}) {
    auto received = run_async([](End end) -> asio::awaitable<std::vector<int>> {
      auto [tx, rx] = mpsc::channel<int>(kSmallCapacity);
      auto second = tx;  // two senders: closure must wait for both or a close
      // int{i} passes a fresh rvalue, since try_send takes the message by value or by move.
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(tx.try_send(int{i}));
      switch (end) {
        case End::SenderCloses: second.close(); break;
        case End::ReceiverCloses: rx.close(); break;
        // Moving both senders into block locals destroys them at the closing brace, which leaves
        // the channel with no sender.
        case End::LastSenderDropped: {
          auto gone = std::move(tx);
          auto also_gone = std::move(second);
          break;
        }
      }
      // In the close cases tx still exists, but try_send now reports Closed. In the dropped case
      // tx is moved-from and is not used.
      if (end != End::LastSenderDropped) {
        auto refused = tx.try_send(99);
        EXPECT_TRUE(!refused && refused.error().kind() == ChannelErrorKind::Closed);
      }
      std::vector<int> out;
      while (auto message = co_await rx.recv()) out.push_back(*message);
      // Once drained and ended, try_recv reports Closed rather than Empty.
      auto after = rx.try_recv();
      EXPECT_TRUE(!after && after.error().kind() == ChannelErrorKind::Closed);
      co_return out;
    }(end));
    EXPECT_THAT(received, ::testing::ElementsAre(0, 1, 2, 3, 4)) << static_cast<int>(end);
  }
}

TEST(MpscTest, TrySendRefusesWithoutTakingTheMessage) {
  // A capacity of 1 with unique_ptr messages makes ownership visible; the first message fills the
  // channel.
  auto [tx, rx] = mpsc::channel<std::unique_ptr<int>>(1);
  EXPECT_TRUE(tx.try_send(std::make_unique<int>(1)));

  auto kept = std::make_unique<int>(2);
  // kept is passed through std::move, yet a refused try_send leaves it owned and unchanged, so the
  // caller can retry. This holds both for Full and, after rx.close(), for Closed.
  auto full = tx.try_send(std::move(kept));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ChannelErrorKind::Full);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(*kept, 2);

  rx.close();
  auto closed = tx.try_send(std::move(kept));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ChannelErrorKind::Closed);
  EXPECT_NE(kept, nullptr);

  // Closing the receiver does not discard what is already buffered.
  auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(**first, 1);
}

TEST(MpscTest, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = mpsc::channel<int>(kSmallCapacity);
  auto empty = rx.try_recv();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ChannelErrorKind::Empty);
  { auto gone = std::move(tx); }
  auto closed = rx.try_recv();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), ChannelErrorKind::Closed);
}

TEST(MpscTest, SendWaitsWhileFull) {
  run_async([]() -> asio::awaitable<void> {
    // With capacity 2 and no receiving yet, the producer must stop after two sends. The 30 ms
    // pause gives it time to overrun if it did not wait.
    auto [tx, rx] = mpsc::channel<int>(2);
    auto sent = std::make_shared<std::atomic<int>>(0);
    // The sender and counter are coroutine parameters, so the producer's frame holds its own
    // copies. Its sender copy keeps the channel open until the producer ends.
    auto producer = spawn([](mpsc::Sender<int> tx, std::shared_ptr<std::atomic<int>> sent)
                              -> asio::awaitable<void> {
      for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(co_await tx.send(i));
        sent->fetch_add(1);
      }
    }(tx, sent));
    while (sent->load() < 2) co_await sleep(std::chrono::milliseconds(1));
    co_await sleep(std::chrono::milliseconds(30));
    EXPECT_EQ(sent->load(), 2) << "the producer must wait for room";

    std::vector<int> got;
    for (int i = 0; i < 5; ++i) {
      auto message = co_await bounded(rx.recv());
      if (message && *message) got.push_back(**message);
    }
    EXPECT_THAT(got, ::testing::ElementsAre(0, 1, 2, 3, 4));
    EXPECT_TRUE(co_await producer.join());
  }());
}

TEST(MpscTest, ABlockedSendFailsWhenTheReceiverGoes) {
  auto result = run_async([]() -> asio::awaitable<Result<void, ChannelError>> {
    auto [tx, rx] = mpsc::channel<int>(1);
    EXPECT_TRUE(tx.try_send(1));
    // The channel is full, so this send waits. Dropping rx must wake it with Closed. joined is
    // unwrapped twice, first bounded's outcome and then the join's, leaving the send result.
    auto blocked = spawn(tx.send(2));
    co_await sleep(std::chrono::milliseconds(10));
    { auto gone = std::move(rx); }
    auto joined = co_await bounded(blocked.join());
    EXPECT_TRUE(joined && *joined);
    co_return **joined;
  }());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ChannelErrorKind::Closed);
}

// An aborted blocked sender must not take with it the wake-up that frees
// the next one.
TEST(MpscTest, AbortedBlockedSendersDoNotStrandOthers) {
  auto received = run_async([]() -> asio::awaitable<std::vector<int>> {
    auto [tx, rx] = mpsc::channel<int>(1);
    EXPECT_TRUE(tx.try_send(0));
    // Both sends wait on the full channel. Aborting the first must pass its wake-up on, so the
    // receiver sees 0, then 2, and never 1.
    auto aborted = spawn(tx.send(1));
    auto waiting = spawn(tx.send(2));
    co_await sleep(std::chrono::milliseconds(10));
    aborted.abort();
    std::vector<int> out;
    for (int i = 0; i < 2; ++i) {
      auto message = co_await bounded(rx.recv());
      if (message && *message) out.push_back(**message);
    }
    EXPECT_TRUE(co_await waiting.join());
    co_return out;
  }());
  EXPECT_THAT(received, ::testing::ElementsAre(0, 2));
}

TEST(MpscTest, MovingTheReceiverKeepsWhatIsUnread) {
  auto [tx, rx] = mpsc::channel<int>(kSmallCapacity);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.try_send(int{i}));
  // The three buffered messages move with the receiver.
  auto successor = std::move(rx);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*successor.try_recv(), i);
}

TEST(MpscTest, ManyProducersOnManyThreads) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto per_producer = run_async([]() -> asio::awaitable<std::vector<std::vector<int>>> {
    // A capacity of 16 against 8000 messages keeps producers waiting often. Every third message
    // uses try_send with a 50 µs retry, so both the waiting and polling paths interleave.
    auto [tx, rx] = mpsc::channel<std::pair<int, int>>(16);
    TaskSet<void> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.spawn([](mpsc::Sender<std::pair<int, int>> tx, int p) -> asio::awaitable<void> {
        for (int i = 0; i < kEach; ++i) {
          if (i % 3 == 0) {
            auto pair = std::pair{p, i};
            while (!tx.try_send(std::move(pair))) co_await sleep(std::chrono::microseconds(50));
          } else {
            EXPECT_TRUE(co_await tx.send({p, i}));
          }
        }
      }(tx, p));
    }
    { auto gone = std::move(tx); }
    std::vector<std::vector<int>> seen(kProducers);
    while (auto message = co_await rx.recv()) seen[message->first].push_back(message->second);
    co_await producers.join_all();
    co_return seen;
  }());
  // Only order within each producer is checked; messages from different producers may interleave
  // freely.
  for (const auto& seen : per_producer) {
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[i], i);
  }
}

}  // namespace
}  // namespace varn
