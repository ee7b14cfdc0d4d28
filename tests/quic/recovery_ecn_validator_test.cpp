// ECN validation: the testing period, and what an ACK frame's counts must
// show about the packets it newly acknowledges.
#include <gtest/gtest.h>

#include <optional>

#include "quic/recovery/ecn_validator.hpp"
#include "tests/quic/recovery_test_support.hpp"

namespace varn::quic {
namespace {

using test::at_ms;
using test::ms;

TEST(EcnValidator, TestingEndsAfterTenMarkedPacketsOrThreeProbeTimeouts) {
  EcnValidator by_count;
  EXPECT_EQ(by_count.state(), EcnState::Testing);
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(by_count.codepoint(), EcnCodepoint::Ect0);
    by_count.on_packet_sent(EcnCodepoint::Ect0, at_ms(i), ms(100));
  }
  EXPECT_EQ(by_count.state(), EcnState::Testing);
  by_count.on_packet_sent(EcnCodepoint::Ect0, at_ms(9), ms(100));
  EXPECT_EQ(by_count.state(), EcnState::Unknown);
  EXPECT_EQ(by_count.codepoint(), EcnCodepoint::NotEct);

  EcnValidator by_time;
  by_time.on_packet_sent(EcnCodepoint::Ect0, at_ms(0), ms(100));
  by_time.on_packet_sent(EcnCodepoint::Ect0, at_ms(299), ms(100));
  EXPECT_EQ(by_time.state(), EcnState::Testing);
  by_time.on_packet_sent(EcnCodepoint::Ect0, at_ms(300), ms(100));
  EXPECT_EQ(by_time.state(), EcnState::Unknown);

  EcnValidator disabled(false);
  EXPECT_EQ(disabled.state(), EcnState::Failed);
  EXPECT_EQ(disabled.codepoint(), EcnCodepoint::NotEct);
}

// Ten packets were sent marked ECT(0) (so testing is over), the last
// accepted counts are ECT(0) 4, CE 1, and one ACK frame arrives.
struct AckCase {
  const char* name;
  std::uint64_t newly_acked_ect0;
  bool largest_increased;
  std::optional<EcnCounts> reported;
  EcnState state;
  bool congestion;
  EcnCounts accepted;
};

class EcnAck : public testing::TestWithParam<AckCase> {};

TEST_P(EcnAck, Validation) {
  const AckCase& c = GetParam();
  EcnValidator ecn;
  for (int i = 0; i < 10; ++i) ecn.on_packet_sent(EcnCodepoint::Ect0, at_ms(i), ms(100));
  ASSERT_EQ(ecn.state(), EcnState::Unknown);
  const EcnCounts sent{10, 0, 0};
  EcnCounts accepted{4, 0, 1};
  const bool congestion = ecn.on_ack(
      EcnAckInput{c.newly_acked_ect0, 0, c.largest_increased, c.reported}, sent, accepted);
  EXPECT_EQ(ecn.state(), c.state) << to_string(ecn.state());
  EXPECT_EQ(congestion, c.congestion);
  EXPECT_EQ(accepted, c.accepted);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EcnAck,
    testing::Values(
        AckCase{
            "ConsistentCounts", 3, true, EcnCounts{7, 0, 1}, EcnState::Capable, false, {7, 0, 1}},
        // More counted than newly acknowledged: earlier ACKs were lost.
        AckCase{
            "CountsAheadOfAcks", 1, true, EcnCounts{7, 0, 1}, EcnState::Capable, false, {7, 0, 1}},
        // Marked packets arrived CE: valid, and a congestion signal.
        AckCase{"CeRise", 3, true, EcnCounts{5, 0, 3}, EcnState::Capable, true, {5, 0, 3}},
        // Nothing marked newly acknowledged: valid, but proves nothing.
        AckCase{"NoMarkedPacketAcked",
                0,
                true,
                EcnCounts{4, 0, 1},
                EcnState::Unknown,
                false,
                {4, 0, 1}},
        // Marks erased on the way: two of three packets unaccounted for.
        AckCase{"Bleached", 3, true, EcnCounts{5, 0, 1}, EcnState::Failed, false, {4, 0, 1}},
        AckCase{"CountsMissing", 3, true, std::nullopt, EcnState::Failed, false, {4, 0, 1}},
        AckCase{"Ect1NeverSent", 3, true, EcnCounts{7, 1, 1}, EcnState::Failed, false, {4, 0, 1}},
        AckCase{"MoreThanSent", 3, true, EcnCounts{11, 0, 1}, EcnState::Failed, false, {4, 0, 1}},
        AckCase{"CountsWentDown", 3, true, EcnCounts{3, 0, 1}, EcnState::Failed, false, {4, 0, 1}},
        // A frame that does not raise the largest acknowledged may be an old
        // one overtaken by newer frames: never a failure.
        AckCase{
            "ReorderedMissingCounts", 3, false, std::nullopt, EcnState::Unknown, false, {4, 0, 1}},
        AckCase{"ReorderedLowerCounts",
                3,
                false,
                EcnCounts{3, 0, 1},
                EcnState::Unknown,
                false,
                {4, 0, 1}},
        // ...but consistent counts in it are still taken.
        AckCase{"ReorderedButConsistent",
                3,
                false,
                EcnCounts{7, 0, 1},
                EcnState::Capable,
                false,
                {7, 0, 1}}),
    [](const testing::TestParamInfo<AckCase>& info) { return info.param.name; });

TEST(EcnValidator, CapableStaysCheckedAndFailureIsFinal) {
  EcnValidator ecn;
  const EcnCounts sent{10, 0, 0};
  EcnCounts accepted{};
  for (int i = 0; i < 10; ++i) ecn.on_packet_sent(EcnCodepoint::Ect0, at_ms(i), ms(100));
  EXPECT_FALSE(ecn.on_ack(EcnAckInput{5, 0, true, EcnCounts{5, 0, 0}}, sent, accepted));
  EXPECT_EQ(ecn.state(), EcnState::Capable);
  EXPECT_EQ(ecn.codepoint(), EcnCodepoint::Ect0);
  // Later the path starts erasing marks.
  EXPECT_FALSE(ecn.on_ack(EcnAckInput{5, 0, true, EcnCounts{5, 0, 0}}, sent, accepted));
  EXPECT_EQ(ecn.state(), EcnState::Failed);
  EXPECT_EQ(ecn.codepoint(), EcnCodepoint::NotEct);
  // A CE rise after failure is not acted on.
  EXPECT_FALSE(ecn.on_ack(EcnAckInput{0, 0, true, EcnCounts{5, 0, 9}}, sent, accepted));
  EXPECT_EQ(ecn.state(), EcnState::Failed);
  ecn.restart();
  EXPECT_EQ(ecn.state(), EcnState::Testing);
}

TEST(EcnValidator, AllMarkedPacketsLost) {
  EcnValidator ecn;
  for (int i = 0; i < 10; ++i) ecn.on_packet_sent(EcnCodepoint::Ect0, at_ms(i), ms(100));
  ecn.on_marked_lost(9);
  EXPECT_EQ(ecn.state(), EcnState::Unknown);
  ecn.on_marked_lost(1);
  EXPECT_EQ(ecn.state(), EcnState::Failed);

  // One marked packet got through: losing the others proves nothing.
  EcnValidator some;
  EcnCounts accepted{};
  for (int i = 0; i < 10; ++i) some.on_packet_sent(EcnCodepoint::Ect0, at_ms(i), ms(100));
  EXPECT_FALSE(some.on_ack(EcnAckInput{0, 0, true, EcnCounts{}}, EcnCounts{10, 0, 0}, accepted));
  some.on_marked_lost(9);
  EXPECT_NE(some.state(), EcnState::Failed);
}

}  // namespace
}  // namespace varn::quic
