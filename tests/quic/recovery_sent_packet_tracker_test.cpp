// Sent-packet tracking for one packet number space: frame records, ACK
// processing, packet- and time-threshold loss, persistent congestion spans,
// spurious losses and discarding.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "quic/recovery/sent_packet_tracker.hpp"
#include "tests/quic/recovery_test_support.hpp"

namespace varn::quic {
namespace recovery_sent_packet_tracker_test {

using test::Ack;
using test::at_ms;
using test::data_packet;
using test::ms;
using test::RecordingVisitor;

// Builds `count` frames that cycle through six frame kinds by `i % 6`, with values taken from
// `seed * 100 + i` so that each packet's list differs from the others; for example seed 2 and i 7
// give v 207 and, as 7 % 6 is 1, SentMaxStreamData{207, 208}.
std::vector<SentFrame> mixed_frames(std::size_t count, std::uint64_t seed) {
  std::vector<SentFrame> frames;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t v = seed * 100 + i;
    switch (i % 6) {
      case 0:
        frames.push_back(SentStream{v, v * 10, static_cast<std::uint32_t>(i), i % 2 == 0});
        break;
      case 1:
        frames.push_back(SentMaxStreamData{v, v + 1});
        break;
      case 2:
        frames.push_back(SentAck{v, 0});
        break;
      case 3:
        // The last byte of the challenge data is the index, so two challenges in one list are
        // never equal.
        frames.push_back(SentPathChallenge{{1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(i)}});
        break;
      case 4:
        frames.push_back(SentExtension{0xaf, v});
        break;
      default:
        frames.push_back(SentResetStream{v, 7, v * 3});
        break;
    }
  }
  return frames;
}

// Packets carry frame lists of different lengths, and each list must come back intact through the
// visitor whether it was held inline or in pool chunks.
TEST(SentPacketTracker, FrameListsSurviveInlineAndPooledStorage) {
  SentPacketTracker tracker(PacketNumberSpace::Application);
  // Index is the packet number; the counts run from an empty list to lists far beyond the inline
  // capacity.
  const std::vector<std::size_t> counts = {0, 1, 4, 5, 12, 13, 30};
  std::vector<std::vector<SentFrame>> sent;
  std::size_t chunks = 0;
  for (std::size_t pn = 0; pn < counts.size(); ++pn) {
    sent.push_back(mixed_frames(counts[pn], pn));
    tracker.on_packet_sent(data_packet(pn, at_ms(0)), sent.back());
    // Frames beyond the inline capacity fill pool chunks of kChunkFrames each, rounded up, so an
    // overflow of kChunkFrames + 1 frames takes two chunks.
    if (counts[pn] > SentPacket::kInlineFrames) {
      chunks += (counts[pn] - SentPacket::kInlineFrames + SentFramePool::kChunkFrames - 1) /
                SentFramePool::kChunkFrames;
    }
  }
  // Checked before any ACK, while every packet is still tracked.
  EXPECT_EQ(tracker.frame_pool().chunks_in_use(), chunks);

  RecordingVisitor visitor;
  // Lose the first three by acknowledging far enough ahead, ack the rest.
  auto summary = tracker.on_ack_received(Ack{{3, 6}}.ranges(), at_ms(10), visitor);
  ASSERT_TRUE(summary.has_value());
  // A zero retention lets lost packets be forgotten at once, which is why `tracked()` can reach
  // zero below.
  tracker.detect_lost(at_ms(10), LossParameters{ms(100), 3, std::nullopt, ms(0)}, visitor);
  EXPECT_EQ(visitor.acked, (std::vector<std::uint64_t>{3, 4, 5, 6}));
  EXPECT_EQ(visitor.lost, (std::vector<std::uint64_t>{0, 1, 2}));
  // `sent` is indexed by packet number, so each reported list is compared with the frames that
  // packet was sent with.
  for (std::size_t i = 0; i < visitor.acked.size(); ++i) {
    EXPECT_EQ(visitor.acked_frames[i], sent[visitor.acked[i]]) << "packet " << visitor.acked[i];
  }
  for (std::size_t i = 0; i < visitor.lost.size(); ++i) {
    EXPECT_EQ(visitor.lost_frames[i], sent[visitor.lost[i]]) << "packet " << visitor.lost[i];
  }
  // Acknowledging or losing a packet returns its chunks to the pool.
  EXPECT_EQ(tracker.frame_pool().chunks_in_use(), 0u);
  EXPECT_EQ(tracker.tracked(), 0u);
}

TEST(SentPacketTracker, OnePacketWithMoreFramesThanThePoolHolds) {
  // Storing this packet's frames grows the pool several times over; the
  // chain must survive every move of the pool's chunks.
  SentPacketTracker tracker(PacketNumberSpace::Application);
  // 400 frames in one packet: the whole list needs many chunks, which exercises the pool growing
  // while a single chain is being written.
  const auto frames = mixed_frames(400, 9);
  tracker.on_packet_sent(data_packet(0, at_ms(0)), frames);
  RecordingVisitor visitor;
  auto summary = tracker.on_ack_received(Ack{{0, 0}}.ranges(), at_ms(10), visitor);
  ASSERT_TRUE(summary.has_value());
  ASSERT_EQ(visitor.acked, std::vector<std::uint64_t>{0});
  EXPECT_EQ(visitor.acked_frames[0], frames);
  EXPECT_EQ(tracker.frame_pool().chunks_in_use(), 0u);
}

TEST(SentPacketTracker, AckAccountingAndRttSampleConditions) {
  SentPacketTracker tracker(PacketNumberSpace::Application);
  for (std::uint64_t pn = 0; pn <= 5; ++pn) {
    // Packet pn is sent at pn ms with 1000 bytes.
    SentPacketInfo info = data_packet(pn, at_ms(static_cast<std::int64_t>(pn)), 1000);
    if (pn == 3) {  // an ACK-only packet
      info.ack_eliciting = false;
      info.in_flight = false;
      info.ecn = EcnCodepoint::Ect0;
    }
    tracker.on_packet_sent(info, {});
  }
  // Five in-flight packets of 1000 bytes; packet 3 is not in flight and adds nothing.
  EXPECT_EQ(tracker.bytes_in_flight(), 5000u);
  EXPECT_EQ(tracker.ack_eliciting_outstanding(), 5u);
  // ECN marks are counted for every sent packet, in flight or not.
  EXPECT_EQ(tracker.ecn_sent().ect0, 1u);
  EXPECT_EQ(tracker.time_of_last_ack_eliciting(), at_ms(5));

  RecordingVisitor visitor;
  // Only the ACK-only packet: the largest is newly acknowledged but nothing
  // ack-eliciting, so no RTT sample may come of it.
  auto only_ack = tracker.on_ack_received(Ack{{3, 3}}.ranges(), at_ms(20), visitor);
  ASSERT_TRUE(only_ack.has_value());
  EXPECT_EQ(only_ack->newly_acked, 1u);
  EXPECT_FALSE(only_ack->includes_ack_eliciting);
  EXPECT_EQ(only_ack->largest_time_sent, at_ms(3));
  EXPECT_EQ(only_ack->ect0_acked, 1u);
  // Unchanged because the acknowledged packet was never counted in flight.
  EXPECT_EQ(tracker.bytes_in_flight(), 5000u);

  // Ranges go newest first; 0, 1, 4 and 5 are newly acknowledged, leaving only packet 2 with its
  // 1000 bytes and one ack-eliciting packet outstanding.
  auto both = tracker.on_ack_received(Ack{{4, 5}, {0, 1}}.ranges(), at_ms(30), visitor);
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->newly_acked, 4u);
  EXPECT_TRUE(both->includes_ack_eliciting);
  EXPECT_TRUE(both->largest_acked_increased);
  EXPECT_EQ(both->largest_time_sent, at_ms(5));
  // The send time of the newest packet among those newly acknowledged, here packet 5.
  EXPECT_EQ(both->newest_acked_time_sent, at_ms(5));
  EXPECT_EQ(tracker.newly_acked().size(), 4u);
  EXPECT_EQ(tracker.bytes_in_flight(), 1000u);
  EXPECT_EQ(tracker.ack_eliciting_outstanding(), 1u);
  EXPECT_EQ(tracker.largest_acked(), 5u);

  // The same largest again, newly covering 2: not a sample (largest not new).
  auto late = tracker.on_ack_received(Ack{{4, 5}, {0, 2}}.ranges(), at_ms(40), visitor);
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->newly_acked, 1u);
  EXPECT_FALSE(late->largest_acked_increased);
  EXPECT_FALSE(late->largest_time_sent.has_value());
  EXPECT_EQ(late->newest_acked_time_sent, at_ms(2));

  // Nothing new at all.
  auto repeat = tracker.on_ack_received(Ack{{0, 5}}.ranges(), at_ms(50), visitor);
  ASSERT_TRUE(repeat.has_value());
  EXPECT_EQ(repeat->newly_acked, 0u);
  // Acknowledged packets are reported in the order the successive ACKs covered them; packet 2
  // comes last.
  EXPECT_EQ(visitor.acked, (std::vector<std::uint64_t>{3, 4, 5, 0, 1, 2}));
  EXPECT_EQ(tracker.bytes_in_flight(), 0u);
  EXPECT_EQ(tracker.tracked(), 0u);
}

// Numbers 2 and 9 were never sent, so any range covering either must be refused with the frame
// type passed in.
TEST(SentPacketTracker, AckOfANumberNeverSentIsAProtocolViolation) {
  struct Case {
    const char* name;
    Ack ack;
  };
  const std::vector<Case> cases = {
      {"AboveLargestSent", Ack{{0, 9}}},
      {"SkippedNumber", Ack{{2, 3}}},
      {"SkippedNumberInALowerRange", Ack{{5, 5}, {0, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SentPacketTracker tracker(PacketNumberSpace::Application);
    for (const std::uint64_t pn : {0, 1, 3, 4, 5})
      tracker.on_packet_sent(data_packet(pn, at_ms(0)), {});
    RecordingVisitor visitor;
    // The frame type given as the last argument is the one carried by the error.
    auto result = tracker.on_ack_received(c.ack.ranges(), at_ms(1), visitor, frame_type::kAckEcn);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), TransportErrorCode::ProtocolViolation);
    EXPECT_EQ(result.error().frame_type(), frame_type::kAckEcn);
    // Nothing was applied.
    EXPECT_TRUE(visitor.acked.empty());
    // Five packets of the default 1200 bytes remain in flight, so a refused ACK changes no
    // accounting, even when its higher range covered only sent numbers.
    EXPECT_EQ(tracker.bytes_in_flight(), 5u * 1200);
    EXPECT_FALSE(tracker.largest_acked().has_value());
  }
  // Acknowledging the skipped number's neighbours is fine.
  SentPacketTracker tracker(PacketNumberSpace::Application);
  // Packet 2 is skipped here too, but the ranges stay on either side of it.
  for (const std::uint64_t pn : {0, 1, 3}) tracker.on_packet_sent(data_packet(pn, at_ms(0)), {});
  RecordingVisitor visitor;
  EXPECT_TRUE(tracker.on_ack_received(Ack{{3, 3}, {0, 1}}.ranges(), at_ms(1), visitor).has_value());
  EXPECT_EQ(tracker.tracked(), 0u);
}

// Ten packets, numbered 0 to 9, sent 1 ms apart from t = 0.
struct LossCase {
  // Each case sends ten packets, acknowledges `ack` at `now_ms`, runs loss detection once, and
  // expects the packets in `lost` and the timer in `loss_time`.
  const char* name;
  std::uint32_t packet_threshold;
  Duration loss_delay;
  std::int64_t now_ms;
  Ack ack;
  std::vector<std::uint64_t> lost;
  // The earliest pending time-threshold deadline, or none when no packet below the largest
  // acknowledged is left waiting.
  std::optional<Instant> loss_time;
};

class SentPacketLoss : public testing::TestWithParam<LossCase> {};

TEST_P(SentPacketLoss, Thresholds) {
  const LossCase& c = GetParam();
  SentPacketTracker tracker(PacketNumberSpace::Application);
  for (std::uint64_t pn = 0; pn < 10; ++pn) {
    tracker.on_packet_sent(data_packet(pn, at_ms(static_cast<std::int64_t>(pn))), {});
  }
  RecordingVisitor visitor;
  // ACK and loss detection share one instant, so only the send times and the threshold decide
  // time-based loss.
  ASSERT_TRUE(tracker.on_ack_received(c.ack.ranges(), at_ms(c.now_ms), visitor).has_value());
  const LossSummary summary = tracker.detect_lost(
      at_ms(c.now_ms), LossParameters{c.loss_delay, c.packet_threshold, std::nullopt, ms(0)},
      visitor);
  EXPECT_EQ(visitor.lost, c.lost);
  EXPECT_EQ(summary.lost, c.lost.size());
  EXPECT_EQ(tracker.newly_lost().size(), c.lost.size());
  // The tracker's timer is the earliest pending deadline, send time plus loss delay, of a packet
  // still below the largest acknowledged.
  EXPECT_EQ(tracker.loss_time(), c.loss_time);
}

// In the cases below the loss timer is the send time of the oldest packet still waiting plus the
// delay: acknowledging 3 loses only 0, and packet 1 sets 1 + 1000 = 1001; acknowledging 2 loses
// nothing and packet 0 gives 1000. With 5 to 9 acknowledged, 2 to 4 are at least three behind 9,
// so nothing waits and there is no timer.
INSTANTIATE_TEST_SUITE_P(
    Cases, SentPacketLoss,
    testing::Values(
        // 9 acknowledged: 0-6 are three or more behind; 7 and 8 wait for the
        // time threshold, the earlier of them setting the timer.
        LossCase{"PacketThreshold",
                 3,
                 ms(1000),
                 20,
                 Ack{{9, 9}},
                 {0, 1, 2, 3, 4, 5, 6},
                 at_ms(7) + ms(1000)},
        LossCase{"OnlyTheOldestBehindThreshold", 3, ms(1000), 20, Ack{{3, 3}}, {0}, at_ms(1001)},
        LossCase{"NothingYet", 3, ms(1000), 20, Ack{{2, 2}}, {}, at_ms(1000)},
        LossCase{"GapsBelowARange", 3, ms(1000), 20, Ack{{5, 9}, {0, 1}}, {2, 3, 4}, std::nullopt},
        LossCase{"LargerPacketThreshold",
                 5,
                 ms(1000),
                 20,
                 Ack{{9, 9}},
                 {0, 1, 2, 3, 4},
                 at_ms(5) + ms(1000)},
        // With a 5 ms time threshold at t = 12 everything sent at or before
        // t = 7 is lost; 8 becomes lost at 8 + 5 = 13.
        LossCase{"TimeThreshold", 3, ms(5), 12, Ack{{9, 9}}, {0, 1, 2, 3, 4, 5, 6, 7}, at_ms(13)},
        LossCase{
            "TimeThresholdAlone", 100, ms(5), 12, Ack{{9, 9}}, {0, 1, 2, 3, 4, 5, 6, 7}, at_ms(13)},
        // Packets above the largest acknowledged are never lost.
        LossCase{"AboveLargestAcked", 3, ms(1), 100, Ack{{4, 4}}, {0, 1, 2, 3}, std::nullopt}),
    [](const testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// Time-threshold loss fires exactly at the deadline: packet 0 is only one behind packet 1, so only
// its send time 0 plus the 50 ms delay, that is 50 ms, can lose it.
TEST(SentPacketTracker, TimeThresholdLossAtTheLossTime) {
  SentPacketTracker tracker(PacketNumberSpace::Handshake);
  tracker.on_packet_sent(data_packet(0, at_ms(0)), {});
  tracker.on_packet_sent(data_packet(1, at_ms(10)), {});
  RecordingVisitor visitor;
  const LossParameters params{ms(50), 3, std::nullopt, ms(0)};
  ASSERT_TRUE(tracker.on_ack_received(Ack{{1, 1}}.ranges(), at_ms(30), visitor).has_value());
  tracker.detect_lost(at_ms(30), params, visitor);
  EXPECT_TRUE(visitor.lost.empty());
  ASSERT_EQ(tracker.loss_time(), at_ms(50));
  // One nanosecond early the deadline has not been reached and nothing is lost.
  tracker.detect_lost(at_ms(50) - Duration::nanoseconds(1), params, visitor);
  EXPECT_TRUE(visitor.lost.empty());
  tracker.detect_lost(at_ms(50), params, visitor);
  EXPECT_EQ(visitor.lost, (std::vector<std::uint64_t>{0}));
  EXPECT_FALSE(tracker.loss_time().has_value());
  // Packet 1 was acknowledged and packet 0 lost, so nothing is left in flight.
  EXPECT_EQ(tracker.bytes_in_flight(), 0u);
}

// The persistent congestion example of the recovery algorithms, in seconds
// from t = 100 s: packets 1 to 9, an acknowledgment of 1 at 1.2 and of 9 at
// 12.2. The first RTT sample predates all of them (from the handshake).
struct CongestionSpanCase {
  // `first_rtt_sample` is passed to loss detection; lost packets sent before it are not counted
  // towards the congestion span.
  const char* name;
  Instant first_rtt_sample;
  bool ack_packet_5_too;
  // The longest span of send times over a run of consecutive lost packets, with no acknowledged
  // packet between them.
  Duration expected_period;
};

class SentPacketCongestionSpan : public testing::TestWithParam<CongestionSpanCase> {};

// Seconds relative to an instant 100 s after the epoch, so negative values such as -1 still give a
// valid time; fractions below a microsecond are truncated.
Instant at_s(double s) {
  return at_ms(100'000) + Duration::microseconds(static_cast<std::int64_t>(s * 1e6));
}

TEST_P(SentPacketCongestionSpan, LongestRunOfLosses) {
  const CongestionSpanCase& c = GetParam();
  SentPacketTracker tracker(PacketNumberSpace::Application);
  // Index 0 is a placeholder; packet 2 goes out at 1 s and packet 8 at 8 s.
  const double sent_at[] = {0, 0, 1, 2, 3, 4, 5, 6, 8, 12};  // index = packet number
  RecordingVisitor visitor;
  for (std::uint64_t pn = 1; pn <= 9; ++pn) {
    tracker.on_packet_sent(data_packet(pn, at_s(sent_at[pn])), {});
    // The ACK of 1 arrives at 1.2 s, after packet 2 was sent at 1 s and before packet 3 at 2 s.
    if (pn == 2) {
      ASSERT_TRUE(tracker.on_ack_received(Ack{{1, 1}}.ranges(), at_s(1.2), visitor).has_value());
    }
  }
  const Ack final_ack = c.ack_packet_5_too ? Ack{{9, 9}, {5, 5}, {1, 1}} : Ack{{9, 9}, {1, 1}};
  ASSERT_TRUE(tracker.on_ack_received(final_ack.ranges(), at_s(12.2), visitor).has_value());
  // At 12.2 s with a 1 s delay, packets 2 to 7 go by the packet threshold and packet 8, only one
  // behind 9, goes by time, since 8 + 1 is before 12.2.
  const LossSummary summary = tracker.detect_lost(
      at_s(12.2), LossParameters{ms(1000), 3, c.first_rtt_sample, ms(0)}, visitor);
  // Seven of 2 to 8 are lost, or six when packet 5 is acknowledged.
  EXPECT_EQ(summary.lost, c.ack_packet_5_too ? 6u : 7u);
  EXPECT_EQ(summary.congestion_period, c.expected_period);
}

// The span runs from the first to the last send time in a run: with the sample at 1.2 s, packet 2
// sent at 1 s no longer counts and the run 3 to 8 gives 8 - 2 = 6 s; the acknowledged packet 5
// leaves 2 to 4 (1 s to 3 s) and 6 to 8 (5 s to 8 s), so the longer, 3 s, is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, SentPacketCongestionSpan,
    testing::Values(
        // Packets 2 to 8 lost: sent 1 s and 8 s, 7 s apart.
        CongestionSpanCase{"Example", at_s(-1), false, Duration::seconds(7)},
        // Packet 2 was sent before the first sample: the span starts at 3.
        CongestionSpanCase{"SampleAfterFirstLoss", at_s(1.2), false, Duration::seconds(6)},
        // 5 got through: runs 2-4 (2 s) and 6-8 (3 s).
        CongestionSpanCase{"AckedPacketSplitsTheRun", at_s(-1), true, Duration::seconds(3)},
        // No sample at all: nothing counts.
        CongestionSpanCase{"NoSample", Instant::infinite(), false, Duration::zero()}),
    [](const testing::TestParamInfo<CongestionSpanCase>& info) { return info.param.name; });

// A 300 ms retention keeps packets 0 and 1 after they are lost, so a later ACK for them can be
// recognised as spurious.
TEST(SentPacketTracker, LateAcknowledgmentOfALostPacketIsSpurious) {
  SentPacketTracker tracker(PacketNumberSpace::Application);
  for (std::uint64_t pn = 0; pn < 5; ++pn) tracker.on_packet_sent(data_packet(pn, at_ms(0)), {});
  RecordingVisitor visitor;
  const LossParameters params{ms(100), 3, std::nullopt, ms(300)};
  // Largest 4 loses 0 and 1, which are three or more behind it; 2 and 3 are not, and at 10 ms the
  // 100 ms delay has not passed.
  ASSERT_TRUE(tracker.on_ack_received(Ack{{4, 4}}.ranges(), at_ms(10), visitor).has_value());
  tracker.detect_lost(at_ms(10), params, visitor);
  EXPECT_EQ(visitor.lost, (std::vector<std::uint64_t>{0, 1}));

  auto late = tracker.on_ack_received(Ack{{4, 4}, {0, 2}}.ranges(), at_ms(20), visitor);
  ASSERT_TRUE(late.has_value());
  // Packets already declared lost are not counted as newly acknowledged and reach
  // `on_spurious_loss` instead of `on_packet_acked`.
  EXPECT_EQ(late->newly_acked, 1u);  // packet 2
  EXPECT_EQ(late->spurious_losses, 2u);
  EXPECT_EQ(visitor.spurious, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(visitor.acked, (std::vector<std::uint64_t>{4, 2}));
  // Reported once only.
  auto again = tracker.on_ack_received(Ack{{0, 4}}.ranges(), at_ms(30), visitor);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->spurious_losses, 0u);
  EXPECT_EQ(visitor.spurious.size(), 2u);
}

// Lost packets stay tracked only until the retention runs out, after which an ACK for them is no
// longer spurious.
TEST(SentPacketTracker, LostPacketsAreForgottenAfterTheRetention) {
  SentPacketTracker tracker(PacketNumberSpace::Application);
  for (std::uint64_t pn = 0; pn < 5; ++pn) tracker.on_packet_sent(data_packet(pn, at_ms(0)), {});
  RecordingVisitor visitor;
  const LossParameters params{ms(1000), 3, std::nullopt, ms(300)};
  ASSERT_TRUE(tracker.on_ack_received(Ack{{4, 4}}.ranges(), at_ms(10), visitor).has_value());
  tracker.detect_lost(at_ms(10), params, visitor);
  EXPECT_EQ(tracker.tracked(), 5u);  // 0, 1 lost and remembered; 2, 3 outstanding
  // At 310 ms, 300 ms after 0 and 1 were declared lost, both are dropped.
  tracker.detect_lost(at_ms(310), params, visitor);
  EXPECT_EQ(tracker.tracked(), 3u);
  ASSERT_TRUE(tracker.on_ack_received(Ack{{0, 4}}.ranges(), at_ms(320), visitor).has_value());
  EXPECT_TRUE(visitor.spurious.empty());
  EXPECT_EQ(tracker.tracked(), 0u);
}

// Discarding a space drops every tracked packet and clears the counters and the timer, but packet
// numbers keep rising afterwards.
TEST(SentPacketTracker, ClearDropsEverythingAndNumberingGoesOn) {
  SentPacketTracker tracker(PacketNumberSpace::Initial);
  tracker.on_packet_sent(data_packet(0, at_ms(0)), mixed_frames(9, 1));
  SentPacketInfo ack_only = data_packet(1, at_ms(1), 50);
  ack_only.ack_eliciting = false;
  ack_only.in_flight = false;
  tracker.on_packet_sent(ack_only, {});
  tracker.on_packet_sent(data_packet(2, at_ms(2), 700), {});
  RecordingVisitor visitor;
  // Packet 0 is only two behind 2, so it waits on the 100 ms time threshold and sets the loss
  // timer.
  ASSERT_TRUE(tracker.on_ack_received(Ack{{2, 2}}.ranges(), at_ms(5), visitor).has_value());
  tracker.detect_lost(at_ms(5), LossParameters{ms(100), 3, std::nullopt, ms(0)}, visitor);
  ASSERT_TRUE(tracker.loss_time().has_value());

  // Packets 0 and 1 are reported to the visitor as discarded; only packet 0's 1200 bytes were in
  // flight, as packet 1 never was.
  const DiscardSummary summary = tracker.clear(&visitor);
  EXPECT_EQ(summary.packets, 2u);
  EXPECT_EQ(summary.bytes_in_flight, 1200u);
  EXPECT_EQ(visitor.discarded, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(tracker.bytes_in_flight(), 0u);
  EXPECT_EQ(tracker.ack_eliciting_outstanding(), 0u);
  EXPECT_FALSE(tracker.loss_time().has_value());
  EXPECT_FALSE(tracker.time_of_last_ack_eliciting().has_value());
  EXPECT_EQ(tracker.frame_pool().chunks_in_use(), 0u);

  // The next number after the discard is accepted and can be acknowledged as usual.
  tracker.on_packet_sent(data_packet(3, at_ms(10)), {});
  EXPECT_EQ(tracker.largest_sent(), 3u);
  ASSERT_TRUE(tracker.on_ack_received(Ack{{3, 3}}.ranges(), at_ms(20), visitor).has_value());
  EXPECT_EQ(visitor.acked.back(), 3u);
}

}  // namespace recovery_sent_packet_tracker_test
}  // namespace varn::quic
