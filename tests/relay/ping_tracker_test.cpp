// The ping tracker's timing rules, with instants passed in.
#include "varn-relay/src/ping_tracker.hpp"

#include <gtest/gtest.h>

namespace varn::relay {
namespace {

using namespace std::chrono_literals;

TEST(PingTracker, TheTimeoutFollowsTheLastRoundTrip) {
  struct Case {
    std::optional<Duration> rtt;
    Duration timeout;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 5s},  // nothing measured: the default
      {40ms, 500ms},       // three round trips, but at least 500 ms
      {300ms, 900ms},
      {2s, 5s},            // at most the default
  };
  for (const auto& c : cases) {
    PingTracker tracker;
    Instant now = Instant() + 1h;
    if (c.rtt) {
      const auto first = tracker.new_ping(now);
      now += *c.rtt;
      ASSERT_TRUE(tracker.pong_received(first, now));
      EXPECT_EQ(tracker.last_rtt(), *c.rtt);
    }
    EXPECT_EQ(tracker.deadline(), std::nullopt);
    tracker.new_ping(now);
    EXPECT_EQ(tracker.deadline(), now + c.timeout);
  }
}

TEST(PingTracker, OnlyTheMatchingPongCounts) {
  PingTracker tracker;
  const Instant start = Instant() + 1h;
  const auto first = tracker.new_ping(start);
  const auto second = tracker.new_ping(start + 10ms);
  EXPECT_NE(first, second);
  // The first ping was replaced; its pong and made-up data are ignored.
  EXPECT_FALSE(tracker.pong_received(first, start + 20ms));
  auto other = second;
  other[0] ^= 1;
  EXPECT_FALSE(tracker.pong_received(other, start + 20ms));
  EXPECT_EQ(tracker.last_rtt(), std::nullopt);
  EXPECT_TRUE(tracker.pong_received(second, start + 50ms));
  EXPECT_EQ(tracker.last_rtt(), 40ms);
  // Answered once only.
  EXPECT_FALSE(tracker.pong_received(second, start + 60ms));
  EXPECT_EQ(tracker.deadline(), std::nullopt);
}

}  // namespace
}  // namespace varn::relay
