// The waiter cache: a waiter goes back for reuse only when nothing else holds
// it, so two waits never share one (a wake meant for one would end the other).
#include "runtime/waiter.hpp"

#include <memory>
#include <mutex>

#include <gtest/gtest.h>

namespace varn::detail {
namespace {

TEST(CachedWaiterTest, LendsAgainOnlyAWaiterNothingElseHolds) {
  std::mutex mutex;
  WaitList list;
  Waiter* released = nullptr;
  {
    CachedWaiter first;
    released = first.get().get();
  }
  Waiter* registered = nullptr;
  {
    CachedWaiter second;
    EXPECT_EQ(second.get().get(), released) << "a waiter nothing holds is lent again";
    registered = second.get().get();
    std::lock_guard lock(mutex);
    second->arm();
    list.add(second.get());
  }
  // The list still holds the second waiter: the next loan must be another.
  CachedWaiter third;
  EXPECT_NE(third.get().get(), registered);
  std::lock_guard lock(mutex);
  list.wake_all();
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace varn::detail
