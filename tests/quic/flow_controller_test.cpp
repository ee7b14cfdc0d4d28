// Flow controllers: the receive limit and its updates (including window
// auto-tuning), and the send side's credit and blocked signals.
#include "quic/streams/flow_controller.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "quic/frame.hpp"
#include "quic/varint.hpp"

namespace varn::quic {
namespace {

// Builds instants as millisecond offsets from a default-constructed Instant; the tuning cases
// below compare only the gaps between them.
Instant at_ms(std::int64_t ms) { return Instant() + Duration::milliseconds(ms); }

TEST(RecvFlowControllerTest, DataPastTheLimitIsAnError) {
  // The first argument is the starting window and the second the most it may grow to, as
  // ensure_window and the tuning cap below show; with both at 1000, exactly 1000 bytes may arrive.
  RecvFlowController fc(1000, 1000);
  ASSERT_TRUE(fc.on_received(600, frame_type::kStream));
  ASSERT_TRUE(fc.on_received(400, frame_type::kStream)) << "exactly at the limit";
  auto r = fc.on_received(1, frame_type::kStream);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TransportErrorCode::FlowControlError);
  // The rejected byte is not counted, so received stays at the limit.
  EXPECT_EQ(fc.received(), 1000u);
}

TEST(RecvFlowControllerTest, UpdateIsDueOnceMoreThanHalfIsConsumed) {
  RecvFlowController fc(1000, 1000);
  ASSERT_TRUE(fc.on_received(1000, frame_type::kStream));
  fc.on_consumed(500);
  EXPECT_FALSE(fc.update_due()) << "exactly half";
  fc.on_consumed(1);
  EXPECT_TRUE(fc.update_due());
  // 501 of 1000 consumed: the new limit is 501 + 1000 = 1501, and the window stays 1000 because a
  // zero RTT never tunes.
  EXPECT_EQ(fc.advance(at_ms(0), Duration::zero()), 1501u) << "consumed + window";
  // Advancing clears the due flag until more is consumed.
  EXPECT_FALSE(fc.update_due());
  EXPECT_EQ(fc.window(), 1000u);
}

TEST(RecvFlowControllerTest, AnUnlimitedWindowNeverNeedsUpdates) {
  RecvFlowController fc(kVarintMax, kVarintMax);
  // 2^40 consumed is nowhere near half of an unbounded limit, so no update is due.
  ASSERT_TRUE(fc.on_received(std::uint64_t{1} << 40, frame_type::kStream));
  fc.on_consumed(std::uint64_t{1} << 40);
  EXPECT_FALSE(fc.update_due());
  EXPECT_EQ(fc.limit(), kVarintMax);
  // consumed + window would pass kVarintMax, so the result is clamped to it instead of wrapping.
  EXPECT_EQ(fc.advance(at_ms(0), Duration::zero()), kVarintMax) << "saturates";
}

struct TuningCase {
  const char* name;
  std::vector<std::int64_t> update_times_ms;  // when each update is sent
  std::int64_t rtt_ms;
  std::uint64_t window_after;
};

class AutoTuningTest : public ::testing::TestWithParam<TuningCase> {};

// Each case follows one rule: an update sent strictly less than two RTTs after the previous one
// doubles the window, capped at 8000; the first update and an RTT of zero never tune. {0, 5, 10}
// at 10 ms has gaps of 5 and 5, both under 20, so 1000 → 2000 → 4000; {0, 20, 40} has gaps of
// exactly 20 and stays 1000.
TEST_P(AutoTuningTest, WindowGrowsOnlyWhenUpdatesComeWithinTwoRoundTrips) {
  const TuningCase& c = GetParam();
  RecvFlowController fc(1000, 8000);
  for (std::int64_t t : c.update_times_ms) {
    // The reader takes everything that was allowed, then an update goes out.
    ASSERT_TRUE(fc.on_received(fc.limit() - fc.received(), frame_type::kStream));
    fc.on_consumed(fc.received() - fc.consumed());
    ASSERT_TRUE(fc.update_due());
    const std::uint64_t limit = fc.advance(at_ms(t), Duration::milliseconds(c.rtt_ms));
    // The returned limit already uses the window as tuned by this very update.
    EXPECT_EQ(limit, fc.consumed() + fc.window());
  }
  EXPECT_EQ(fc.window(), c.window_after) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AutoTuningTest,
    ::testing::Values(
        TuningCase{"first update never tunes", {0}, 10, 1000},
        TuningCase{"fast updates double", {0, 5, 10}, 10, 4000},
        TuningCase{"just under two rtts", {0, 19}, 10, 2000},
        TuningCase{"two rtts apart stays", {0, 20, 40}, 10, 1000},
        TuningCase{"growth stops at the maximum", {0, 1, 2, 3, 4, 5}, 10, 8000},
        TuningCase{"unknown rtt never tunes", {0, 1, 2}, 0, 1000},
        TuningCase{"slow then fast", {0, 100, 105}, 10, 2000}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // '_'; the unsigned char cast keeps isalnum defined for negative char values.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(RecvFlowControllerTest, EnsureWindowIsBoundedByTheMaximum) {
  RecvFlowController fc(1000, 3000);
  // Asking for less than the current window never shrinks it, and asking for more than the maximum
  // gives the maximum.
  fc.ensure_window(500);
  EXPECT_EQ(fc.window(), 1000u);
  fc.ensure_window(2000);
  EXPECT_EQ(fc.window(), 2000u);
  fc.ensure_window(10000);
  EXPECT_EQ(fc.window(), 3000u);
}

TEST(SendFlowControllerTest, OnlyIncreasesCount) {
  SendFlowController fc(100);
  // raise_limit reports true only for a strictly larger limit; lower or equal values leave it
  // unchanged.
  EXPECT_FALSE(fc.raise_limit(50));
  EXPECT_FALSE(fc.raise_limit(100));
  EXPECT_EQ(fc.limit(), 100u);
  EXPECT_TRUE(fc.raise_limit(150));
  fc.on_sent(120);
  // 150 allowed minus 120 sent leaves 30.
  EXPECT_EQ(fc.available(), 30u);
}

TEST(SendFlowControllerTest, BlockedFrameOncePerLimit) {
  SendFlowController fc(100);
  // With credit left, a blocked call queues nothing; only blocking at zero available credit yields
  // a frame, and only once per limit value.
  fc.on_blocked();
  EXPECT_FALSE(fc.blocked_frame_due()) << "credit remains";
  fc.on_sent(100);
  fc.on_blocked();
  ASSERT_TRUE(fc.blocked_frame_due());
  EXPECT_EQ(fc.take_blocked_frame(), 100u);
  fc.on_blocked();
  EXPECT_FALSE(fc.blocked_frame_due()) << "already reported at 100";

  fc.on_blocked_frame_lost(100);
  ASSERT_TRUE(fc.blocked_frame_due()) << "lost while still blocked at 100";
  EXPECT_EQ(fc.take_blocked_frame(), 100u);

  ASSERT_TRUE(fc.raise_limit(200));
  // After the raise to 200, a loss naming 100 is stale and queues nothing; the next block reports
  // 200.
  fc.on_blocked_frame_lost(100);
  EXPECT_FALSE(fc.blocked_frame_due()) << "no longer blocked at 100";
  fc.on_sent(100);
  fc.on_blocked();
  ASSERT_TRUE(fc.blocked_frame_due());
  EXPECT_EQ(fc.take_blocked_frame(), 200u);
}

TEST(SendFlowControllerTest, NewCreditCancelsADueBlockedFrame) {
  SendFlowController fc(0);
  fc.on_blocked();
  ASSERT_TRUE(fc.blocked_frame_due());
  // A raise that restores credit withdraws a blocked frame that was due but not yet taken.
  fc.raise_limit(10);
  EXPECT_FALSE(fc.blocked_frame_due());
}

}  // namespace
}  // namespace varn::quic
