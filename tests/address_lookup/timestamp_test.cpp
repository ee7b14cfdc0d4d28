// Signed-packet timestamps: strictly increasing whatever the clock does, and
// unique across threads.
#include "varn/src/address_lookup/timestamp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace varn::address_lookup {
namespace {

// Each step passes a clock reading and the shared last value. The expected result is the clock
// when it is above last, otherwise last + 1, and last must then hold that result. E.g. after 5'000
// a reading of 4'000 gives 5'001, and a reading of 5'001 still gives 5'002 because it is not above
// last.
TEST(NextTimestamp, FollowsTheClockButNeverRepeatsOrGoesBack) {
  struct Step {
    std::uint64_t clock;
    std::uint64_t expected;
  };
  const std::vector<Step> steps = {
      {1'000, 1'000},  // the clock
      {1'000, 1'001},  // same microsecond: one more
      {1'000, 1'002},
      {5'000, 5'000},  // the clock moved on
      {4'000, 5'001},  // the clock went back
      {5'001, 5'002},  // the clock caught up to the last value
  };
  // Starting at zero lets the first reading, 1'000, come back unchanged.
  std::atomic<std::uint64_t> last{0};
  for (const auto& step : steps) {
    SCOPED_TRACE(step.clock);
    EXPECT_EQ(next_timestamp(last, step.clock), step.expected);
    EXPECT_EQ(last.load(), step.expected);
  }
}

// With one fixed clock value, every stamp after the first comes from the last + 1 path. So 8000
// distinct values must fill kClock to kClock + 7999, with none skipped and none shared between
// threads.
TEST(NextTimestamp, ThreadsSharingOneClockValueGetDistinctConsecutiveValues) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  constexpr std::uint64_t kClock = 1'700'000'000'000'000;
  std::atomic<std::uint64_t> last{0};
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) seen[t].push_back(next_timestamp(last, kClock));
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<std::uint64_t> all;
  for (const auto& values : seen) {
    // A thread's own values must still rise when other threads interleave with it.
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    all.insert(values.begin(), values.end());
  }
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*all.begin(), kClock);
  EXPECT_EQ(*all.rbegin(), kClock + kThreads * kPerThread - 1);
}

TEST(TimestampNow, StrictlyIncreasingAndNotBehindTheClock) {
  const std::uint64_t before = system_time_micros();
  std::uint64_t previous = timestamp_now();
  EXPECT_GE(previous, before);
  for (int i = 0; i < 10'000; ++i) {
    const std::uint64_t next = timestamp_now();
    ASSERT_GT(next, previous);
    previous = next;
  }
}

}  // namespace
}  // namespace varn::address_lookup
