/*
 * Tests CancellationToken: copies share one cancelled flag, cancel() wakes every task awaiting
 * cancelled(), a child token follows its parent's cancel but not a sibling's, and a drop guard
 * cancels its token when destroyed unless disarmed first.
 */
#include "runtime/cancellation.hpp"

#include <gtest/gtest.h>

#include "async_test_support.hpp"
#include "runtime/task_set.hpp"

namespace varn {
namespace {

namespace asio = boost::asio;
using testing::run_async;

TEST(CancellationTest, CopiesShareOneFlag) {
  CancellationToken token;
  auto copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  token.cancel();
  EXPECT_TRUE(copy.is_cancelled());
  copy.cancel();  // again: no effect
  EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationTest, CancelWakesEveryWaiter) {
  // The 10 ms sleep lets the three waiters start waiting; try_join_next giving nullopt shows that
  // none finished before cancel(), so join_all returns only because cancel() woke them.
  auto results = run_async([]() -> asio::awaitable<std::vector<Result<void, JoinError>>> {
    CancellationToken token;
    TaskSet<void> waiters;
    for (int i = 0; i < 3; ++i) waiters.spawn(token.cancelled());
    co_await sleep(std::chrono::milliseconds(10));
    EXPECT_EQ(waiters.try_join_next(), std::nullopt);
    token.cancel();
    co_return co_await waiters.join_all();
  }());
  ASSERT_EQ(results.size(), 3u);
  for (const auto& r : results) EXPECT_TRUE(r);
}

TEST(CancellationTest, ChildrenFollowTheirParentOnly) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();

  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());

  // Cancelling reaches down the whole chain: grandchild follows child, which follows parent.
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(parent.child().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationTest, DropGuardCancelsUnlessDisarmed) {
  CancellationToken guarded;
  { auto guard = guarded.drop_guard(); }
  EXPECT_TRUE(guarded.is_cancelled());

  CancellationToken kept;
  {
    auto guard = kept.drop_guard();
    // disarm() hands back the token and leaves the guard without anything to cancel when it is
    // destroyed.
    auto token = guard.disarm();
    EXPECT_FALSE(token.is_cancelled());
  }
  EXPECT_FALSE(kept.is_cancelled());
}

}  // namespace
}  // namespace varn
