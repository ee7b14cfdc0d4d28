/*
 * Tests the single-use oneshot channel. oneshot::channel() returns a sender that may send once and
 * a receiver that awaits with recv or polls with try_recv. Covered are a reply from another task,
 * Closed when the sender is dropped unsent, Empty before the send and Closed after the value is
 * taken, a second send refused, and the sender seeing is_closed once the receiver is gone.
 */
#include "runtime/oneshot.hpp"

#include <string>

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "runtime/task.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;
using testing::run_async;

TEST(OneshotTest, ReplyArrivesFromAnotherTask) {
  auto reply = run_async([]() -> asio::awaitable<Result<std::string, ChannelError>> {
    auto [tx, rx] = oneshot::channel<std::string>();
    // The sender is moved into the coroutine's parameter so it lives in the detached task, which
    // keeps running after its handle is released.
    spawn([](oneshot::Sender<std::string> tx) -> asio::awaitable<void> {
      co_await sleep(std::chrono::milliseconds(5));
      EXPECT_TRUE(tx.send("pong"));
    }(std::move(tx))).detach();
    co_return co_await rx.recv();
  }());
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, "pong");
}

TEST(OneshotTest, ReceiverLearnsTheSenderWentWithoutReplying) {
  auto reply = run_async([]() -> asio::awaitable<Result<int, ChannelError>> {
    auto [tx, rx] = oneshot::channel<int>();
    spawn([](oneshot::Sender<int> tx) -> asio::awaitable<void> {
      co_await sleep(std::chrono::milliseconds(5));
      // Moving tx into a local that dies with the coroutine drops the sender without sending, so
      // recv resolves with Closed.
      auto gone = std::move(tx);
    }(std::move(tx))).detach();
    co_return co_await rx.recv();
  }());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind(), ChannelErrorKind::Closed);
}

TEST(OneshotTest, TryRecvBeforeAndAfterTheReply) {
  auto [tx, rx] = oneshot::channel<int>();
  auto early = rx.try_recv();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), ChannelErrorKind::Empty);
  EXPECT_FALSE(tx.is_closed());

  ASSERT_TRUE(tx.send(4));
  // A second send fails with Closed even though the receiver is alive and has not read the first
  // value.
  auto spent = tx.send(5);
  ASSERT_FALSE(spent) << "a sender sends once";
  EXPECT_EQ(spent.error().kind(), ChannelErrorKind::Closed);

  EXPECT_EQ(*rx.try_recv(), 4);
  // Once the value is taken, try_recv reports Closed, not Empty.
  auto again = rx.try_recv();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ChannelErrorKind::Closed);
}

TEST(OneshotTest, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = oneshot::channel<int>();
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = tx.send(1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ChannelErrorKind::Closed);
}

}  // namespace
}  // namespace varn
