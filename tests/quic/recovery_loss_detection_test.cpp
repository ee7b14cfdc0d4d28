// Loss detection across packet number spaces: the probe timeout, its backoff
// and resets, the anti-deadlock and anti-amplification rules, discarding
// keys, time-threshold losses, persistent congestion, ECN and path resets.
#include <gtest/gtest.h>

#include <vector>

#include "quic/recovery/loss_detection.hpp"
#include "tests/quic/recovery_test_support.hpp"

namespace varn::quic {
namespace {

using test::Ack;
using test::at_ms;
using test::data_packet;
using test::ms;
using test::RecordingVisitor;

constexpr auto kInitial = PacketNumberSpace::Initial;
constexpr auto kHandshake = PacketNumberSpace::Handshake;
constexpr auto kApplication = PacketNumberSpace::Application;

LossDetectionConfig config_for(Role role, bool handshake_path = true,
                               CongestionControlAlgorithm cc = CongestionControlAlgorithm::Cubic) {
  LossDetectionConfig config;
  config.role = role;
  config.handshake_path = handshake_path;
  config.congestion = cc;
  return config;
}

void send(LossDetection& ld, PacketNumberSpace space, std::uint64_t pn, Instant when,
          std::uint32_t size = 1200) {
  SentPacketInfo info = data_packet(pn, when, size);
  info.ecn = ld.ecn_codepoint();
  ld.on_packet_sent(space, info, {});
}

AckOutcome ack(LossDetection& ld, PacketNumberSpace space, const Ack& ranges, Instant now,
               RecordingVisitor& visitor, std::optional<EcnCounts> ecn = std::nullopt) {
  ReceivedAck received;
  received.ranges = ranges.ranges();
  received.ecn = ecn;
  auto outcome = ld.on_ack_received(space, received, now, visitor);
  EXPECT_TRUE(outcome.has_value());
  return outcome.has_value() ? *outcome : AckOutcome{};
}

TEST(LossDetection, ProbeTimeoutBacksOffAndAnAckResetsIt) {
  LossDetection ld(config_for(Role::Server));
  RecordingVisitor visitor;
  EXPECT_FALSE(ld.deadline().has_value());
  send(ld, kInitial, 0, at_ms(0));
  // 333 ms initial RTT: 333 + 4 * 166.5 = 999 ms, no max_ack_delay for Initial.
  EXPECT_EQ(ld.deadline(), at_ms(999));
  // Paced from the first packet: 1.25 * 12000 bytes per 333 ms, the rest of
  // the initial window free to go at once.
  ASSERT_TRUE(ld.pacer().rate_bytes_per_second().has_value());
  EXPECT_NEAR(*ld.pacer().rate_bytes_per_second(), 15000 / 0.333, 1e-6);
  EXPECT_EQ(ld.pacer().burst_allowance(at_ms(0)), 9u);

  EXPECT_EQ(ld.on_timeout(at_ms(998), visitor).action, LossTimeout::Action::None);
  const LossTimeout probe = ld.on_timeout(at_ms(999), visitor);
  EXPECT_EQ(probe.action, LossTimeout::Action::Probe);
  EXPECT_EQ(probe.space, kInitial);
  EXPECT_EQ(probe.probes, 2u);
  EXPECT_FALSE(probe.anti_deadlock);
  EXPECT_EQ(ld.pto_count(), 1u);
  EXPECT_EQ(ld.probes_pending(kInitial), 2u);
  EXPECT_TRUE(visitor.lost.empty());  // a probe timeout declares nothing lost
  EXPECT_EQ(ld.deadline(), at_ms(1998));

  send(ld, kInitial, 1, at_ms(999));
  EXPECT_EQ(ld.probes_pending(kInitial), 1u);
  EXPECT_EQ(ld.deadline(), at_ms(999 + 1998));
  send(ld, kInitial, 2, at_ms(999));
  EXPECT_EQ(ld.probes_pending(kInitial), 0u);

  // The second probe is acknowledged 100 ms later.
  const AckOutcome outcome = ack(ld, kInitial, Ack{{2, 2}}, at_ms(1099), visitor);
  EXPECT_TRUE(outcome.rtt_updated);
  EXPECT_EQ(ld.rtt().smoothed_rtt(), ms(100));
  EXPECT_EQ(ld.pto_count(), 0u);
  // Packet 0 is long past 9/8 of the RTT; packet 1 will be at 999 + 112.5.
  EXPECT_EQ(visitor.lost, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(ld.deadline(), at_ms(999) + Duration::microseconds(112'500));
}

TEST(LossDetection, ClientKeepsTheBackoffUntilItsAddressIsValidated) {
  LossDetection ld(config_for(Role::Client));
  RecordingVisitor visitor;
  send(ld, kInitial, 0, at_ms(0));
  ASSERT_EQ(ld.on_timeout(at_ms(999), visitor).action, LossTimeout::Action::Probe);
  send(ld, kInitial, 1, at_ms(999));
  ack(ld, kInitial, Ack{{1, 1}}, at_ms(1099), visitor);
  EXPECT_FALSE(ld.peer_completed_address_validation());
  EXPECT_EQ(ld.pto_count(), 1u);

  ld.on_handshake_keys_available();
  ld.discard_space(kInitial, at_ms(1100));
  EXPECT_EQ(ld.pto_count(), 0u);  // discarding keys restarts the backoff too
  send(ld, kHandshake, 0, at_ms(1100));
  ASSERT_EQ(ld.on_timeout(*ld.deadline(), visitor).space, kHandshake);
  EXPECT_EQ(ld.pto_count(), 1u);
  send(ld, kHandshake, 1, *ld.deadline());
  ack(ld, kHandshake, Ack{{0, 1}}, at_ms(5000), visitor);
  EXPECT_TRUE(ld.peer_completed_address_validation());
  EXPECT_EQ(ld.pto_count(), 0u);
}

TEST(LossDetection, ApplicationSpaceIsProbedOnlyAfterConfirmation) {
  LossDetection ld(config_for(Role::Server));
  RecordingVisitor visitor;
  send(ld, kApplication, 0, at_ms(0));
  EXPECT_FALSE(ld.deadline().has_value());
  // With a Handshake packet outstanding, that one sets the timer.
  send(ld, kHandshake, 0, at_ms(5));
  EXPECT_EQ(ld.deadline(), at_ms(5 + 999));
  ack(ld, kHandshake, Ack{{0, 0}}, at_ms(10), visitor);
  EXPECT_FALSE(ld.deadline().has_value());

  ld.on_handshake_confirmed(at_ms(50));
  // The RTT sample of 5 ms: 5 + 4 * 2.5 + 25 ms max_ack_delay.
  EXPECT_EQ(ld.deadline(), at_ms(0) + ms(5) + ms(10) + ms(25));
  const LossTimeout probe = ld.on_timeout(at_ms(40), visitor);
  EXPECT_EQ(probe.action, LossTimeout::Action::Probe);
  EXPECT_EQ(probe.space, kApplication);
  // The backoff doubles max_ack_delay too.
  EXPECT_EQ(ld.deadline(), at_ms(0) + (ms(15) + ms(25)) * 2);
  ld.set_peer_max_ack_delay(ms(100));
  send(ld, kApplication, 1, at_ms(45));
  EXPECT_EQ(ld.deadline(), at_ms(45) + (ms(15) + ms(100)) * 2);
}

TEST(LossDetection, ClientProbesWithNothingInFlightUntilValidated) {
  LossDetection ld(config_for(Role::Client));
  RecordingVisitor visitor;
  send(ld, kInitial, 0, at_ms(0));
  ack(ld, kInitial, Ack{{0, 0}}, at_ms(100), visitor);
  // Nothing outstanding, but the server may be stuck at its amplification
  // limit: the timer runs from now (100 + 100 + 4 * 50).
  EXPECT_EQ(ld.deadline(), at_ms(400));
  // A repeated ACK does not push the probe back.
  ack(ld, kInitial, Ack{{0, 0}}, at_ms(300), visitor);
  EXPECT_EQ(ld.deadline(), at_ms(400));
  LossTimeout probe = ld.on_timeout(at_ms(400), visitor);
  EXPECT_EQ(probe.action, LossTimeout::Action::Probe);
  EXPECT_TRUE(probe.anti_deadlock);
  EXPECT_EQ(probe.space, kInitial);
  EXPECT_EQ(probe.probes, 1u);
  EXPECT_EQ(ld.deadline(), at_ms(400 + 600));

  ld.on_handshake_keys_available();
  probe = ld.on_timeout(at_ms(1000), visitor);
  EXPECT_TRUE(probe.anti_deadlock);
  EXPECT_EQ(probe.space, kHandshake);
  send(ld, kHandshake, 0, at_ms(1000));
  ack(ld, kHandshake, Ack{{0, 0}}, at_ms(1100), visitor);
  EXPECT_FALSE(ld.deadline().has_value());
}

TEST(LossDetection, ServerAtTheAmplificationLimitArmsNoTimer) {
  LossDetection ld(config_for(Role::Server));
  RecordingVisitor visitor;
  send(ld, kInitial, 0, at_ms(0));
  ld.set_amplification_limited(true, at_ms(10));
  EXPECT_FALSE(ld.deadline().has_value());
  EXPECT_EQ(ld.on_timeout(at_ms(2000), visitor).action, LossTimeout::Action::None);
  // A datagram from the client lifts the limit: the missed probe is due now.
  ld.set_amplification_limited(false, at_ms(2000));
  ASSERT_TRUE(ld.deadline().has_value());
  EXPECT_LE(*ld.deadline(), at_ms(2000));
  EXPECT_EQ(ld.on_timeout(at_ms(2000), visitor).action, LossTimeout::Action::Probe);
}

TEST(LossDetection, DiscardingASpaceRemovesItsBytesAndRearms) {
  LossDetection ld(config_for(Role::Server));
  RecordingVisitor visitor;
  send(ld, kInitial, 0, at_ms(0), 1200);
  send(ld, kHandshake, 0, at_ms(10), 1000);
  EXPECT_EQ(ld.congestion().bytes_in_flight(), 2200u);
  EXPECT_EQ(ld.deadline(), at_ms(999));
  ASSERT_EQ(ld.on_timeout(at_ms(999), visitor).space, kInitial);
  EXPECT_EQ(ld.pto_count(), 1u);

  ld.discard_space(kInitial, at_ms(1000), &visitor);
  EXPECT_TRUE(ld.discarded(kInitial));
  EXPECT_EQ(visitor.discarded, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(ld.congestion().bytes_in_flight(), 1000u);
  EXPECT_EQ(ld.pto_count(), 0u);
  EXPECT_EQ(ld.deadline(), at_ms(10 + 999));
  // An ACK for the dropped space is ignored.
  EXPECT_EQ(ack(ld, kInitial, Ack{{0, 0}}, at_ms(1001), visitor).acked.newly_acked, 0u);
}

// A path that is past the handshake: Application space only.
class ApplicationPath : public testing::Test {
 protected:
  explicit ApplicationPath(CongestionControlAlgorithm cc = CongestionControlAlgorithm::Cubic)
      : ld_(config_for(Role::Server, false, cc)) {}
  LossDetection ld_;
  RecordingVisitor visitor_;
};

TEST_F(ApplicationPath, TimeThresholdLossFiresTheTimer) {
  EXPECT_TRUE(ld_.discarded(kInitial));
  EXPECT_TRUE(ld_.handshake_confirmed());
  send(ld_, kApplication, 0, at_ms(0));
  send(ld_, kApplication, 1, at_ms(10));
  ack(ld_, kApplication, Ack{{1, 1}}, at_ms(100), visitor_);
  // RTT 90 ms: packet 0 is lost 9/8 * 90 = 101.25 ms after it was sent.
  const Instant loss_time = at_ms(0) + Duration::microseconds(101'250);
  EXPECT_EQ(ld_.deadline(), loss_time);
  EXPECT_EQ(ld_.on_timeout(loss_time - Duration::nanoseconds(1), visitor_).action,
            LossTimeout::Action::None);
  const LossTimeout timeout = ld_.on_timeout(loss_time, visitor_);
  EXPECT_EQ(timeout.action, LossTimeout::Action::PacketsLost);
  EXPECT_EQ(timeout.space, kApplication);
  EXPECT_EQ(timeout.lost, 1u);
  EXPECT_EQ(visitor_.lost, (std::vector<std::uint64_t>{0}));
  // Slow start took packet 1 (13200), the loss cut the window by 0.7.
  EXPECT_EQ(ld_.congestion().congestion_window(), 13200u * 7 / 10);
  EXPECT_EQ(ld_.congestion().bytes_in_flight(), 0u);
  EXPECT_FALSE(ld_.deadline().has_value());
}

// The persistent congestion example, seconds from t = 100 s: packets 1-9 per
// the table, an earlier packet 0 giving a 0.5 s sample before them all.
class PersistentCongestion : public ApplicationPath, public testing::WithParamInterface<bool> {};

Instant at_s(double s) {
  return at_ms(100'000) + Duration::microseconds(static_cast<std::int64_t>(s * 1e6));
}

TEST_P(PersistentCongestion, Example) {
  const bool packet_5_acked = GetParam();
  send(ld_, kApplication, 0, at_s(-1));
  ack(ld_, kApplication, Ack{{0, 0}}, at_s(-0.5), visitor_);
  const double sent_at[] = {0, 0, 1, 2, 3, 4, 5, 6, 8, 12};
  for (std::uint64_t pn = 1; pn <= 9; ++pn) {
    send(ld_, kApplication, pn, at_s(sent_at[pn]));
    if (pn == 2) ack(ld_, kApplication, Ack{{0, 1}}, at_s(1.2), visitor_);
  }
  const Ack last = packet_5_acked ? Ack{{9, 9}, {5, 5}, {0, 1}} : Ack{{9, 9}, {0, 1}};
  const AckOutcome outcome = ack(ld_, kApplication, last, at_s(12.2), visitor_);
  // Samples 0.5, 1.2 and 0.2 s leave srtt 0.539 s and rttvar 0.369 s: the
  // persistent congestion duration is 3 * (0.539 + 1.475 + 0.025) = 6.12 s.
  EXPECT_LT(ld_.rtt().persistent_congestion_duration(3), Duration::seconds(7));
  EXPECT_GT(ld_.rtt().persistent_congestion_duration(3), Duration::seconds(6));
  EXPECT_TRUE(outcome.congestion_event);
  if (packet_5_acked) {
    EXPECT_EQ(outcome.lost, 6u);
    EXPECT_FALSE(outcome.persistent_congestion);
    EXPECT_GT(ld_.congestion().congestion_window(), ld_.congestion().minimum_window());
  } else {
    // Lost from 1 s to 8 s with nothing delivered between: 7 s > 6.12 s.
    EXPECT_EQ(outcome.lost, 7u);
    EXPECT_TRUE(outcome.persistent_congestion);
    // Down to the minimum window, then slow start again with packet 9,
    // acknowledged in the same frame.
    EXPECT_EQ(ld_.congestion().congestion_window(), 2400u + 1200u);
    EXPECT_TRUE(ld_.congestion().in_slow_start());
    EXPECT_EQ(ld_.rtt().min_rtt(), ms(200));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PersistentCongestion, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Packet5Acked" : "AllLost";
                         });

TEST_F(ApplicationPath, EcnCongestionAndValidationFailure) {
  for (std::uint64_t pn = 0; pn < 3; ++pn) send(ld_, kApplication, pn, at_ms(0));
  EXPECT_EQ(ld_.ecn_codepoint(), EcnCodepoint::Ect0);
  AckOutcome outcome = ack(ld_, kApplication, Ack{{0, 2}}, at_ms(50), visitor_, EcnCounts{3, 0, 0});
  EXPECT_FALSE(outcome.ecn_congestion);
  EXPECT_EQ(ld_.space(kApplication).ecn_sent().ect0, 3u);

  for (std::uint64_t pn = 3; pn < 6; ++pn) send(ld_, kApplication, pn, at_ms(60));
  outcome = ack(ld_, kApplication, Ack{{0, 5}}, at_ms(110), visitor_, EcnCounts{5, 0, 1});
  EXPECT_TRUE(outcome.ecn_congestion);
  EXPECT_TRUE(outcome.congestion_event);
  EXPECT_EQ(outcome.lost, 0u);
  EXPECT_EQ(ld_.congestion().recovery_start_time(), at_ms(110));

  // Counts stop coming although marked packets are acknowledged.
  for (std::uint64_t pn = 6; pn < 8; ++pn) send(ld_, kApplication, pn, at_ms(120));
  outcome = ack(ld_, kApplication, Ack{{0, 7}}, at_ms(170), visitor_);
  EXPECT_FALSE(outcome.ecn_congestion);
  EXPECT_EQ(ld_.ecn().state(), EcnState::Failed);
  EXPECT_EQ(ld_.ecn_codepoint(), EcnCodepoint::NotEct);
}

class NewRenoPath : public ApplicationPath {
 protected:
  NewRenoPath() : ApplicationPath(CongestionControlAlgorithm::NewReno) {}
};

TEST_F(NewRenoPath, ResetPathKeepsOldPacketsOutOfTheNewEstimates) {
  for (std::uint64_t pn = 0; pn < 10; ++pn) send(ld_, kApplication, pn, at_ms(0));
  ld_.reset_path(at_ms(10));
  EXPECT_EQ(ld_.congestion().bytes_in_flight(), 0u);
  EXPECT_EQ(ld_.ecn().state(), EcnState::Testing);
  const AckOutcome outcome = ack(ld_, kApplication, Ack{{0, 9}}, at_ms(100), visitor_);
  EXPECT_EQ(outcome.acked.newly_acked, 10u);
  EXPECT_EQ(visitor_.acked.size(), 10u);  // the frames still get their answer
  EXPECT_FALSE(outcome.rtt_updated);
  EXPECT_FALSE(ld_.rtt().has_sample());
  EXPECT_EQ(ld_.congestion().congestion_window(), 12000u);
  EXPECT_EQ(ld_.congestion().bytes_in_flight(), 0u);

  send(ld_, kApplication, 10, at_ms(110));
  ack(ld_, kApplication, Ack{{0, 10}}, at_ms(150), visitor_);
  EXPECT_EQ(ld_.rtt().smoothed_rtt(), ms(40));
  EXPECT_EQ(ld_.congestion().congestion_window(), 13200u);
}

TEST(LossDetection, RetryStartsRecoveryOver) {
  LossDetection ld(config_for(Role::Client));
  RecordingVisitor visitor;
  send(ld, kInitial, 0, at_ms(0));
  send(ld, kInitial, 1, at_ms(1));
  send(ld, kApplication, 0, at_ms(2));  // 0-RTT
  ld.on_retry(at_ms(50), &visitor, ms(50));
  EXPECT_EQ(visitor.discarded, (std::vector<std::uint64_t>{0, 1, 0}));
  EXPECT_EQ(ld.congestion().bytes_in_flight(), 0u);
  EXPECT_EQ(ld.rtt().smoothed_rtt(), ms(50));
  EXPECT_FALSE(ld.discarded(kInitial));
  // Numbering goes on; the timer uses the new estimate: 50 + 4 * 25.
  send(ld, kInitial, 2, at_ms(60));
  EXPECT_EQ(ld.deadline(), at_ms(60 + 150));
}

TEST(LossDetection, AckOfAPacketNeverSentIsRefused) {
  LossDetection ld(config_for(Role::Server));
  RecordingVisitor visitor;
  send(ld, kInitial, 0, at_ms(0));
  const std::vector<AckRange> ranges = {{0, 5}};
  AckFrame frame;
  frame.ranges = AckRanges::from_intervals(ranges);
  frame.ack_delay = 100;
  frame.ecn = EcnCounts{};
  const ReceivedAck received = ReceivedAck::from_frame(frame, 3);
  EXPECT_EQ(received.ack_delay, Duration::microseconds(800));
  EXPECT_EQ(received.frame_type, frame_type::kAckEcn);
  auto outcome = ld.on_ack_received(kInitial, received, at_ms(10), visitor);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().kind(), TransportErrorCode::ProtocolViolation);
  EXPECT_EQ(outcome.error().frame_type(), frame_type::kAckEcn);
  EXPECT_EQ(ld.congestion().bytes_in_flight(), 1200u);
}

}  // namespace
}  // namespace varn::quic
