// RTT estimation: the first sample, the smoothing arithmetic, and how the
// peer's acknowledgment delay is capped and refused.
#include <gtest/gtest.h>

#include "quic/recovery/rtt_estimator.hpp"
#include "tests/quic/recovery_test_support.hpp"

namespace varn::quic {
namespace {

using test::at_ms;
using test::ms;

TEST(RttEstimator, BeforeAnySampleUsesTheInitialRtt) {
  RttEstimator rtt;
  EXPECT_FALSE(rtt.has_sample());
  EXPECT_EQ(rtt.smoothed_rtt(), ms(333));
  EXPECT_EQ(rtt.rttvar(), Duration::microseconds(166'500));
  // 333 + 4 * 166.5 = 999 ms: the one-second first probe timeout.
  EXPECT_EQ(rtt.pto_base(false), ms(999));
  EXPECT_EQ(rtt.pto_base(true), ms(999) + kDefaultPeerMaxAckDelay);

  rtt.set_initial_rtt(ms(100));
  EXPECT_EQ(rtt.smoothed_rtt(), ms(100));
  EXPECT_EQ(rtt.rttvar(), ms(50));
}

TEST(RttEstimator, FirstSampleReplacesHistoryAndIgnoresAckDelay) {
  RttEstimator rtt;
  rtt.on_sample(ms(100), ms(50), at_ms(7));
  EXPECT_TRUE(rtt.has_sample());
  EXPECT_EQ(rtt.first_sample_time(), at_ms(7));
  EXPECT_EQ(rtt.latest_rtt(), ms(100));
  EXPECT_EQ(rtt.min_rtt(), ms(100));
  EXPECT_EQ(rtt.smoothed_rtt(), ms(100));
  EXPECT_EQ(rtt.rttvar(), ms(50));
  // A later initial RTT no longer matters.
  rtt.set_initial_rtt(ms(10));
  EXPECT_EQ(rtt.smoothed_rtt(), ms(100));
}

// After a first sample of 100 ms (srtt 100, rttvar 50, min_rtt 100), one more
// sample. rttvar uses the smoothed RTT from before this sample.
struct SecondSample {
  const char* name;
  bool handshake_confirmed;
  Duration latest;
  Duration ack_delay;
  Duration min_rtt;
  Duration smoothed;
  Duration rttvar;
};

class RttSecondSample : public testing::TestWithParam<SecondSample> {};

TEST_P(RttSecondSample, Arithmetic) {
  const SecondSample& c = GetParam();
  RttEstimator rtt;
  rtt.set_max_ack_delay(ms(25));
  if (c.handshake_confirmed) rtt.on_handshake_confirmed();
  rtt.on_sample(ms(100), Duration::zero(), at_ms(0));
  rtt.on_sample(c.latest, c.ack_delay, at_ms(200));
  EXPECT_EQ(rtt.latest_rtt(), c.latest);
  EXPECT_EQ(rtt.min_rtt(), c.min_rtt);
  EXPECT_EQ(rtt.smoothed_rtt(), c.smoothed);
  EXPECT_EQ(rtt.rttvar(), c.rttvar);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RttSecondSample,
    testing::Values(
        // 150 - 30 = 120: srtt (700 + 120) / 8, rttvar (150 + 20) / 4.
        SecondSample{"DelaySubtracted", false, ms(150), ms(30), ms(100),
                     Duration::microseconds(102'500), Duration::microseconds(42'500)},
        // Before confirmation a delay above max_ack_delay counts in full.
        SecondSample{"LargeDelayBeforeConfirmation", false, ms(150), ms(40), ms(100),
                     Duration::microseconds(101'250), Duration::microseconds(40'000)},
        // After confirmation the same delay counts for max_ack_delay only.
        SecondSample{"DelayCappedAfterConfirmation", true, ms(150), ms(40), ms(100),
                     Duration::microseconds(103'125), Duration::microseconds(43'750)},
        // 150 - 80 would fall below min_rtt: the raw sample is used.
        SecondSample{"DelayRefusedBelowMinRtt", false, ms(150), ms(80), ms(100),
                     Duration::microseconds(106'250), Duration::microseconds(50'000)},
        // Capped to 25, the delay is plausible again: 125 is used.
        SecondSample{"CapMakesDelayPlausible", true, ms(150), ms(80), ms(100),
                     Duration::microseconds(103'125), Duration::microseconds(43'750)},
        // A new minimum: no delay can be subtracted from it.
        SecondSample{"NewMinimum", false, ms(80), ms(10), ms(80), Duration::microseconds(97'500),
                     Duration::microseconds(42'500)}),
    [](const testing::TestParamInfo<SecondSample>& info) { return info.param.name; });

TEST(RttEstimator, DerivedTimeouts) {
  RttEstimator rtt;
  rtt.set_max_ack_delay(ms(25));
  rtt.on_sample(ms(100), Duration::zero(), at_ms(0));
  // srtt 100, rttvar 50.
  EXPECT_EQ(rtt.pto_base(false), ms(300));
  EXPECT_EQ(rtt.pto_base(true), ms(325));
  EXPECT_EQ(rtt.persistent_congestion_duration(3), ms(975));
  // 9/8 of max(srtt, latest).
  EXPECT_EQ(rtt.loss_delay(9, 8), Duration::microseconds(112'500));
  rtt.on_sample(ms(200), Duration::zero(), at_ms(300));
  // latest 200 > srtt 112.5.
  EXPECT_EQ(rtt.loss_delay(9, 8), ms(225));

  // A tiny RTT still leaves the granularity.
  RttEstimator lan;
  lan.on_sample(Duration::microseconds(100), Duration::zero(), at_ms(0));
  EXPECT_EQ(lan.loss_delay(9, 8), kTimerGranularity);
  EXPECT_EQ(lan.pto_base(false), Duration::microseconds(100) + kTimerGranularity);
}

TEST(RttEstimator, ResetAndPersistentCongestion) {
  RttEstimator rtt(ms(200));
  rtt.set_max_ack_delay(ms(40));
  rtt.on_handshake_confirmed();
  rtt.on_sample(ms(50), Duration::zero(), at_ms(0));
  rtt.on_sample(ms(90), Duration::zero(), at_ms(100));
  EXPECT_EQ(rtt.min_rtt(), ms(50));
  rtt.on_persistent_congestion();
  EXPECT_EQ(rtt.min_rtt(), ms(90));

  rtt.reset();
  EXPECT_FALSE(rtt.has_sample());
  EXPECT_EQ(rtt.smoothed_rtt(), ms(200));
  EXPECT_EQ(rtt.rttvar(), ms(100));
  EXPECT_EQ(rtt.latest_rtt(), Duration::zero());
  // Settings survive a reset.
  EXPECT_EQ(rtt.max_ack_delay(), ms(40));
  rtt.on_sample(ms(60), Duration::zero(), at_ms(500));
  rtt.on_sample(ms(150), ms(100), at_ms(600));
  // Still capped at 40: 150 - 40 = 110.
  EXPECT_EQ(rtt.smoothed_rtt(), Duration::microseconds((7 * 60'000 + 110'000) / 8));
}

}  // namespace
}  // namespace varn::quic
