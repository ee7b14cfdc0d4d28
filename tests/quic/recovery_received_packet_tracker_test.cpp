// Received-packet tracking: ACK ranges under reordering, duplicates and gaps,
// their bounds and pruning, and when an ACK frame is due.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "quic/recovery/received_packet_tracker.hpp"
#include "tests/quic/recovery_test_support.hpp"

namespace varn::quic {
namespace {

using test::at_ms;
using test::ms;

std::vector<AckRange> ranges_of(const ReceivedPacketTracker& tracker) {
  const auto span = tracker.ack_ranges();
  return {span.begin(), span.end()};
}

void receive(ReceivedPacketTracker& tracker, std::uint64_t pn, Instant now = at_ms(0),
             bool ack_eliciting = true, EcnCodepoint ecn = EcnCodepoint::NotEct) {
  ASSERT_FALSE(tracker.is_duplicate(pn)) << pn;
  tracker.on_packet_received(pn, ack_eliciting, ecn, now);
}

struct RangeCase {
  const char* name;
  std::vector<std::uint64_t> received;
  std::vector<AckRange> ranges;  // newest first
};

class ReceivedRanges : public testing::TestWithParam<RangeCase> {};

TEST_P(ReceivedRanges, Build) {
  const RangeCase& c = GetParam();
  ReceivedPacketTracker tracker;
  for (const std::uint64_t pn : c.received) receive(tracker, pn);
  EXPECT_EQ(ranges_of(tracker), c.ranges);
  EXPECT_TRUE(AckRanges::is_valid_intervals(tracker.ack_ranges()));
  for (const std::uint64_t pn : c.received) EXPECT_TRUE(tracker.is_duplicate(pn)) << pn;
  std::uint64_t largest = 0;
  for (const std::uint64_t pn : c.received) largest = std::max(largest, pn);
  EXPECT_EQ(tracker.largest_received(), largest);
  // Every number in a gap is still welcome.
  for (std::size_t i = 0; i + 1 < c.ranges.size(); ++i) {
    for (std::uint64_t pn = c.ranges[i + 1].largest + 1; pn < c.ranges[i].smallest; ++pn) {
      EXPECT_FALSE(tracker.is_duplicate(pn)) << pn;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceivedRanges,
    testing::Values(RangeCase{"InOrder", {0, 1, 2, 3}, {{0, 3}}},
                    RangeCase{"Gaps", {0, 2, 4}, {{4, 4}, {2, 2}, {0, 0}}},
                    RangeCase{"ReorderedIntoOne", {3, 1, 2, 0}, {{0, 3}}},
                    RangeCase{"FillBelowAndAbove", {5, 0, 3, 4, 1}, {{3, 5}, {0, 1}}},
                    RangeCase{"GapFilledJoinsRanges", {0, 1, 3, 4, 2}, {{0, 4}}},
                    RangeCase{"StartsLate", {10, 8, 9, 7, 12}, {{12, 12}, {7, 10}}},
                    RangeCase{"NewLowestRange", {9, 5, 1}, {{9, 9}, {5, 5}, {1, 1}}}),
    [](const testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

TEST(ReceivedPacketTracker, RangeCountIsBounded) {
  ReceivedPacketTracker tracker;
  for (std::uint64_t pn = 0; pn <= 100; pn += 2) receive(tracker, pn);
  // 51 ranges kept, the newest 32 reported.
  EXPECT_EQ(tracker.range_count(), 51u);
  ASSERT_EQ(tracker.ack_ranges().size(), 32u);
  EXPECT_EQ(tracker.ack_ranges().front(), (AckRange{100, 100}));
  EXPECT_EQ(tracker.ack_ranges().back(), (AckRange{38, 38}));
  EXPECT_FALSE(tracker.is_duplicate(1));

  for (std::uint64_t pn = 102; pn <= 200; pn += 2) receive(tracker, pn);
  // The oldest ranges gave way; what lay below them is refused.
  EXPECT_EQ(tracker.range_count(), ReceivedPacketTracker::kMaxTrackedRanges);
  EXPECT_EQ(tracker.floor(), 73u);  // 200 - 2 * 63 = 74 is the oldest kept
  EXPECT_TRUE(tracker.is_duplicate(71));
  EXPECT_FALSE(tracker.is_duplicate(73));
  EXPECT_FALSE(tracker.is_duplicate(201));
  EXPECT_TRUE(AckRanges::is_valid_intervals(tracker.ack_ranges()));
}

TEST(ReceivedPacketTracker, AckOfAckPrunesAndRaisesTheFloor) {
  ReceivedPacketTracker tracker;
  for (const std::uint64_t pn : {0, 1, 2, 3, 4, 6, 7, 8, 9}) receive(tracker, pn);
  EXPECT_EQ(ranges_of(tracker), (std::vector<AckRange>{{6, 9}, {0, 4}}));
  tracker.on_ack_sent(at_ms(1));
  for (const std::uint64_t pn : {10, 11, 12}) receive(tracker, pn);
  EXPECT_EQ(ranges_of(tracker), (std::vector<AckRange>{{6, 12}, {0, 4}}));

  // The ACK that said "up to 9" got through: no need to repeat any of it.
  tracker.on_ack_acknowledged(9);
  EXPECT_EQ(ranges_of(tracker), (std::vector<AckRange>{{10, 12}}));
  EXPECT_EQ(tracker.floor(), 10u);
  EXPECT_TRUE(tracker.is_duplicate(5));  // never received, but no longer acceptable
  // An older acknowledgment changes nothing.
  tracker.on_ack_acknowledged(4);
  EXPECT_EQ(tracker.floor(), 10u);
  // Everything acknowledged: nothing to report until a new packet.
  tracker.on_ack_acknowledged(12);
  EXPECT_TRUE(tracker.ack_ranges().empty());
  EXPECT_EQ(tracker.largest_received(), 12u);
  receive(tracker, 13);
  EXPECT_EQ(ranges_of(tracker), (std::vector<AckRange>{{13, 13}}));
}

TEST(ReceivedPacketTracker, EveryOtherAckElicitingPacketOrAfterMaxAckDelay) {
  ReceivedPacketTracker tracker;
  EXPECT_FALSE(tracker.ack_deadline().has_value());
  // Packets that elicit nothing never make an ACK due on their own.
  receive(tracker, 0, at_ms(0), false);
  EXPECT_TRUE(tracker.ack_pending());
  EXPECT_FALSE(tracker.ack_deadline().has_value());

  receive(tracker, 1, at_ms(10));
  EXPECT_EQ(tracker.ack_deadline(), at_ms(35));
  receive(tracker, 2, at_ms(20));
  EXPECT_EQ(tracker.ack_deadline(), at_ms(20));
  EXPECT_EQ(tracker.ack_delay(at_ms(22)), ms(2));
  tracker.on_ack_sent(at_ms(22));
  EXPECT_FALSE(tracker.ack_pending());
  EXPECT_FALSE(tracker.ack_deadline().has_value());

  receive(tracker, 3, at_ms(30));
  EXPECT_EQ(tracker.ack_deadline(), at_ms(55));
  // ACK_FREQUENCY lowers the delay: the deadline follows at once.
  tracker.set_max_ack_delay(ms(5));
  EXPECT_EQ(tracker.ack_deadline(), at_ms(35));
}

// Which packets make an ACK due at once, receiving in order `sequence` with
// an ACK sent whenever one is due.
struct ImmediateCase {
  const char* name;
  ReceivedPacketTrackerConfig config;
  std::vector<std::uint64_t> sequence;
  std::vector<std::uint64_t> immediate;  // numbers whose arrival made an ACK due
  std::vector<EcnCodepoint> ecn = {};    // per packet, NotEct when absent
};

class ImmediateAck : public testing::TestWithParam<ImmediateCase> {};

TEST_P(ImmediateAck, Decisions) {
  const ImmediateCase& c = GetParam();
  ReceivedPacketTracker tracker(c.config);
  std::vector<std::uint64_t> immediate;
  for (std::size_t i = 0; i < c.sequence.size(); ++i) {
    const Instant now = at_ms(static_cast<std::int64_t>(i));
    const EcnCodepoint ecn = i < c.ecn.size() ? c.ecn[i] : EcnCodepoint::NotEct;
    receive(tracker, c.sequence[i], now, true, ecn);
    const auto deadline = tracker.ack_deadline();
    if (deadline && *deadline <= now) {
      immediate.push_back(c.sequence[i]);
      tracker.on_ack_sent(now);
    }
  }
  EXPECT_EQ(immediate, c.immediate);
}

ReceivedPacketTrackerConfig reordering_only(std::uint64_t threshold) {
  ReceivedPacketTrackerConfig config;
  config.ack_eliciting_threshold = 1000;
  config.reordering_threshold = threshold;
  return config;
}

ReceivedPacketTrackerConfig eliciting_threshold(std::uint64_t threshold) {
  ReceivedPacketTrackerConfig config;
  config.ack_eliciting_threshold = threshold;
  return config;
}

constexpr EcnCodepoint kCe = EcnCodepoint::Ce;
constexpr EcnCodepoint kNot = EcnCodepoint::NotEct;

INSTANTIATE_TEST_SUITE_P(
    Cases, ImmediateAck,
    testing::Values(
        ImmediateCase{"EverySecond", {}, {0, 1, 2, 3, 4}, {1, 3}},
        // 2 opens a gap; 1 arrives late below what was reported.
        ImmediateCase{"GapAndLatePacket", {}, {0, 2, 1, 3}, {2, 1}},
        // A gap already reported does not call for more ACKs.
        ImmediateCase{"ReportedGapIsQuiet", reordering_only(1), {0, 2, 3, 4, 5}, {2}},
        ImmediateCase{"InitialSpace", ReceivedPacketTrackerConfig{true}, {0, 1, 2}, {0, 1, 2}},
        ImmediateCase{"ThresholdZero", eliciting_threshold(0), {0, 1, 2}, {0, 1, 2}},
        ImmediateCase{
            "ThresholdNine", eliciting_threshold(9), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {9}},
        ImmediateCase{"ReorderingIgnored",
                      ReceivedPacketTrackerConfig{false, ms(25), 10, 0},
                      {0, 5, 1, 2, 3},
                      {}},
        // Default threshold: every CE-marked packet (3 by the count of two).
        ImmediateCase{"CeMarked", {}, {0, 1, 2, 3}, {0, 1, 3}, {kCe, kCe, kNot, kNot}},
        // Larger threshold: only the first of a run of CE marks.
        ImmediateCase{"CeRunWithLargeThreshold",
                      eliciting_threshold(10),
                      {0, 1, 2, 3, 4},
                      {1, 4},
                      {kNot, kCe, kCe, kNot, kCe}},
        // The ACK_FREQUENCY examples: reordering threshold 3 ...
        ImmediateCase{
            "ReorderingThreshold3", reordering_only(3), {0, 1, 3, 4, 5, 8, 9, 10}, {5, 9, 10}},
        // ... and 5.
        ImmediateCase{"ReorderingThreshold5", reordering_only(5), {0, 1, 3, 5, 6, 7, 8, 9}, {7, 9}},
        // Threshold 3, a late arrival at or below largest reported - 3.
        ImmediateCase{"LateBelowReorderingWindow", reordering_only(3), {0, 1, 3, 4, 5, 2}, {5, 2}}),
    [](const testing::TestParamInfo<ImmediateCase>& info) { return info.param.name; });

TEST(ReceivedPacketTracker, ImmediateAckRequestAndThresholdChange) {
  ReceivedPacketTracker tracker;
  receive(tracker, 0, at_ms(0));
  EXPECT_EQ(tracker.ack_deadline(), at_ms(25));
  tracker.on_immediate_ack_requested(at_ms(3));
  EXPECT_EQ(tracker.ack_deadline(), at_ms(3));
  tracker.on_ack_sent(at_ms(3));

  tracker.set_ack_eliciting_threshold(3);
  for (const std::uint64_t pn : {1, 2, 3}) receive(tracker, pn, at_ms(10));
  EXPECT_EQ(tracker.ack_eliciting_unacked(), 3u);
  EXPECT_EQ(tracker.ack_deadline(), at_ms(35));
  receive(tracker, 4, at_ms(11));
  EXPECT_EQ(tracker.ack_deadline(), at_ms(11));
}

TEST(ReceivedPacketTracker, EcnCountsAndAckDelayEncoding) {
  ReceivedPacketTracker tracker;
  EXPECT_FALSE(tracker.ecn_seen());
  receive(tracker, 0, at_ms(0), true, EcnCodepoint::Ect0);
  receive(tracker, 1, at_ms(0), true, EcnCodepoint::Ect0);
  receive(tracker, 2, at_ms(0), false, EcnCodepoint::Ect1);
  receive(tracker, 3, at_ms(0), true, EcnCodepoint::Ce);
  receive(tracker, 4, at_ms(0), true, EcnCodepoint::NotEct);
  EXPECT_TRUE(tracker.ecn_seen());
  EXPECT_EQ(tracker.ecn_counts(), (EcnCounts{2, 1, 1}));

  // The delay since the largest arrived, not since the first.
  receive(tracker, 5, at_ms(10));
  EXPECT_EQ(tracker.ack_delay(at_ms(17)), ms(7));
  EXPECT_EQ(encode_ack_delay(ms(7), 3), 875u);  // 7000 us / 8
  EXPECT_EQ(encode_ack_delay(Duration::microseconds(7), 0), 7u);
  EXPECT_EQ(encode_ack_delay(ms(-1), 3), 0u);
}

}  // namespace
}  // namespace varn::quic
