// The pkarr publisher's schedule on a made-up clock: retries that lengthen by
// a second, the republish interval after a success, and information that
// changes while a publication is in flight.
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "varn/src/address_lookup/pkarr/publish_schedule.hpp"

namespace varn::address_lookup {
namespace {

using namespace std::chrono_literals;
using Reason = PublishSchedule::Reason;

EndpointInfo info(std::string user_data) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(7);
  return EndpointInfo{SecretKey::from_bytes(seed).public_key(), EndpointData{{}, std::move(user_data)}};
}

const Instant kStart = Instant{} + 1000h;

TEST(PublishScheduleTest, NothingIsDueBeforeTheFirstInformation) {
  PublishSchedule schedule(300s);
  EXPECT_FALSE(schedule.poll(kStart).has_value());
  EXPECT_FALSE(schedule.next_deadline().has_value());
}

TEST(PublishScheduleTest, FailuresRetryAfterOneTwoThreeSecondsAndASuccessWaitsTheInterval) {
  PublishSchedule schedule(300s);
  schedule.set_info(info("a"));
  ASSERT_LE(schedule.next_deadline().value(), kStart);
  Instant now = kStart;
  auto first = schedule.poll(now);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->reason, Reason::InfoChanged);

  // Each failure: the deadline is the growing delay away, and nothing is due
  // one tick before it.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(schedule.finished(false, now), std::chrono::seconds(attempt));
    EXPECT_EQ(schedule.failed_attempts(), static_cast<std::uint32_t>(attempt));
    const Instant due = now + std::chrono::seconds(attempt);
    EXPECT_EQ(schedule.next_deadline(), due);
    EXPECT_FALSE(schedule.poll(due - 1ns).has_value()) << attempt;
    now = due;
    auto retry = schedule.poll(now);
    ASSERT_TRUE(retry.has_value()) << attempt;
    EXPECT_EQ(retry->reason, Reason::IntervalElapsed);
    EXPECT_EQ(retry->info, info("a"));
  }

  EXPECT_EQ(schedule.finished(true, now), 300s);
  EXPECT_EQ(schedule.failed_attempts(), 0u);
  EXPECT_EQ(schedule.next_deadline(), now + 300s);
  EXPECT_FALSE(schedule.poll(now + 300s - 1ns).has_value());
  auto republish = schedule.poll(now + 300s);
  ASSERT_TRUE(republish.has_value());
  EXPECT_EQ(republish->reason, Reason::IntervalElapsed);

  // After a success the next failure starts from one second again.
  EXPECT_EQ(schedule.finished(false, now + 300s), 1s);
}

TEST(PublishScheduleTest, InformationChangedInFlightGoesOutRightAfterIt) {
  PublishSchedule schedule(300s);
  schedule.set_info(info("old"));
  ASSERT_TRUE(schedule.poll(kStart).has_value());

  schedule.set_info(info("new"));
  EXPECT_TRUE(schedule.in_flight());
  EXPECT_FALSE(schedule.poll(kStart + 1s).has_value());
  EXPECT_FALSE(schedule.next_deadline().has_value());

  schedule.finished(true, kStart + 2s);
  ASSERT_LE(schedule.next_deadline().value(), kStart + 2s);
  auto next = schedule.poll(kStart + 2s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->reason, Reason::InfoChanged);
  EXPECT_EQ(next->info, info("new"));
}

TEST(PublishScheduleTest, NewInformationDuringARetryWaitIsDueAtOnce) {
  PublishSchedule schedule(300s);
  schedule.set_info(info("a"));
  ASSERT_TRUE(schedule.poll(kStart).has_value());
  EXPECT_EQ(schedule.finished(false, kStart), 1s);
  schedule.set_info(info("b"));
  auto next = schedule.poll(kStart);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->info, info("b"));
  // The failures in a row still count: the next one waits two seconds.
  EXPECT_EQ(schedule.finished(false, kStart), 2s);
}

}  // namespace
}  // namespace varn::address_lookup
