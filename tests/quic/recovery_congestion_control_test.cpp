// Congestion control: window trajectories of NewReno and CUBIC through slow
// start, recovery and congestion avoidance, checked against hand-computed
// numbers, and the rules both share.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "quic/recovery/congestion_controller.hpp"
#include "quic/recovery/cubic.hpp"
#include "quic/recovery/new_reno.hpp"
#include "quic/recovery/rtt_estimator.hpp"
#include "tests/quic/recovery_test_support.hpp"

namespace varn::quic {
namespace {

using test::at_ms;
using test::data_packet;
using test::ms;

// Sends `count` full packets at `sent` and acknowledges them at `acked`.
void send_and_ack(CongestionController& cc, const RttEstimator& rtt, int count, Instant sent,
                  Instant acked, std::uint32_t size = 1200) {
  for (int i = 0; i < count; ++i) cc.on_packet_sent(size, sent);
  for (int i = 0; i < count; ++i) cc.on_packet_acked(data_packet(0, sent, size), acked, rtt);
}

TEST(CongestionController, InitialAndMinimumWindows) {
  struct Case {
    std::size_t datagram;
    std::uint64_t initial;
  };
  for (const Case c :
       {Case{1200, 12000}, Case{1472, 14720}, Case{1500, 14720}, Case{9000, 18000}}) {
    NewReno cc(c.datagram);
    EXPECT_EQ(cc.congestion_window(), c.initial) << c.datagram;
    EXPECT_EQ(cc.initial_window(), c.initial) << c.datagram;
    EXPECT_EQ(cc.minimum_window(), 2 * c.datagram) << c.datagram;
    EXPECT_TRUE(cc.in_slow_start());
  }
  EXPECT_EQ(make_congestion_controller(CongestionControlAlgorithm::Cubic)->name(), "cubic");
  EXPECT_EQ(make_congestion_controller(CongestionControlAlgorithm::NewReno)->name(), "newreno");
}

TEST(CongestionController, WindowFollowsTheDatagramSizeUntilUsed) {
  NewReno cc;
  cc.set_max_datagram_size(1400);
  EXPECT_EQ(cc.congestion_window(), 14000u);
  RttEstimator rtt;
  send_and_ack(cc, rtt, 1, at_ms(0), at_ms(10), 1400);
  EXPECT_EQ(cc.congestion_window(), 15400u);
  // Once acknowledgments have grown it, a new size changes only the floor.
  cc.set_max_datagram_size(1500);
  EXPECT_EQ(cc.congestion_window(), 15400u);
  EXPECT_EQ(cc.minimum_window(), 3000u);
}

TEST(NewReno, SlowStartRecoveryAndCongestionAvoidance) {
  NewReno cc;
  RttEstimator rtt;
  // Slow start: a full initial window acknowledged doubles it.
  for (int i = 0; i < 10; ++i) cc.on_packet_sent(1200, at_ms(0));
  EXPECT_EQ(cc.bytes_in_flight(), 12000u);
  EXPECT_FALSE(cc.can_send(1200));
  for (int i = 0; i < 10; ++i) cc.on_packet_acked(data_packet(i, at_ms(0)), at_ms(100), rtt);
  EXPECT_EQ(cc.congestion_window(), 24000u);
  EXPECT_EQ(cc.bytes_in_flight(), 0u);

  // 20 packets out; one of them lost: recovery, window halved.
  for (int i = 0; i < 20; ++i) cc.on_packet_sent(1200, at_ms(100));
  cc.on_packets_removed(1200);
  cc.on_congestion_event(at_ms(100), at_ms(200));
  EXPECT_EQ(cc.ssthresh(), 12000u);
  EXPECT_EQ(cc.congestion_window(), 12000u);
  EXPECT_EQ(cc.recovery_start_time(), at_ms(200));
  EXPECT_FALSE(cc.in_slow_start());
  // Far over the window, yet one packet may leave to carry the retransmission.
  EXPECT_EQ(cc.bytes_in_flight(), 22800u);
  EXPECT_TRUE(cc.can_send(1200));
  cc.on_packet_sent(1200, at_ms(200));
  EXPECT_FALSE(cc.can_send(1200));

  // More losses and acks of packets sent before recovery began change nothing.
  cc.on_congestion_event(at_ms(150), at_ms(210));
  for (int i = 0; i < 19; ++i) cc.on_packet_acked(data_packet(i, at_ms(100)), at_ms(220), rtt);
  EXPECT_EQ(cc.congestion_window(), 12000u);
  EXPECT_EQ(cc.recovery_start_time(), at_ms(200));

  // Congestion avoidance: one datagram per window acknowledged.
  for (int i = 0; i < 9; ++i) cc.on_packet_acked(data_packet(i, at_ms(250)), at_ms(350), rtt);
  EXPECT_EQ(cc.congestion_window(), 12000u);
  cc.on_packet_acked(data_packet(9, at_ms(250)), at_ms(350), rtt);
  EXPECT_EQ(cc.congestion_window(), 13200u);
  for (int i = 0; i < 10; ++i) cc.on_packet_acked(data_packet(i, at_ms(250)), at_ms(360), rtt);
  EXPECT_EQ(cc.congestion_window(), 13200u);  // 12000 of the 13200 needed
  cc.on_packet_acked(data_packet(10, at_ms(250)), at_ms(360), rtt);
  EXPECT_EQ(cc.congestion_window(), 14400u);

  // A new loss of a packet sent after recovery began: a new recovery period.
  cc.on_congestion_event(at_ms(250), at_ms(400));
  EXPECT_EQ(cc.congestion_window(), 7200u);
  EXPECT_EQ(cc.recovery_start_time(), at_ms(400));
}

TEST(NewReno, PersistentCongestionAndTheMinimumWindow) {
  NewReno cc;
  RttEstimator rtt;
  cc.on_congestion_event(at_ms(0), at_ms(10));
  EXPECT_EQ(cc.congestion_window(), 6000u);
  cc.on_persistent_congestion(at_ms(20));
  EXPECT_EQ(cc.congestion_window(), 2400u);
  EXPECT_FALSE(cc.recovery_start_time().has_value());
  // Below ssthresh again: slow start, even for packets sent before.
  EXPECT_TRUE(cc.in_slow_start());
  send_and_ack(cc, rtt, 1, at_ms(5), at_ms(30));
  EXPECT_EQ(cc.congestion_window(), 3600u);
  // A cut never goes below two datagrams.
  cc.on_congestion_event(at_ms(30), at_ms(40));
  EXPECT_EQ(cc.ssthresh(), 1800u);
  EXPECT_EQ(cc.congestion_window(), 2400u);
}

TEST(CongestionController, NoGrowthWhileApplicationLimited) {
  for (const auto algorithm :
       {CongestionControlAlgorithm::NewReno, CongestionControlAlgorithm::Cubic}) {
    auto cc = make_congestion_controller(algorithm);
    RttEstimator rtt;
    cc->set_app_limited(true);
    send_and_ack(*cc, rtt, 5, at_ms(0), at_ms(50));
    EXPECT_EQ(cc->congestion_window(), 12000u) << cc->name();
    EXPECT_EQ(cc->bytes_in_flight(), 0u) << cc->name();
    cc->set_app_limited(false);
    send_and_ack(*cc, rtt, 5, at_ms(60), at_ms(110));
    EXPECT_EQ(cc->congestion_window(), 18000u) << cc->name();
  }
}

TEST(CongestionController, ResetStartsOver) {
  Cubic cc;
  RttEstimator rtt;
  send_and_ack(cc, rtt, 10, at_ms(0), at_ms(10));
  cc.on_packet_sent(1200, at_ms(20));
  cc.on_congestion_event(at_ms(20), at_ms(30));
  cc.reset();
  EXPECT_EQ(cc.congestion_window(), 12000u);
  EXPECT_EQ(cc.ssthresh(), CongestionController::kInfiniteWindow);
  EXPECT_EQ(cc.bytes_in_flight(), 0u);
  EXPECT_FALSE(cc.recovery_start_time().has_value());
  EXPECT_EQ(cc.w_max(), 0.0);
}

// CUBIC after growing to 100 datagrams (120000 bytes) in slow start and
// losing a packet at t = 1 s: W_max = 120000, cwnd = ssthresh = 84000, and
// K = cbrt((120000 - 84000) / (0.4 * 1200)) = cbrt(75) = 4.2172 s.
class CubicAfterLoss : public testing::Test {
 protected:
  void SetUp() override {
    rtt_.on_sample(ms(100), Duration::zero(), at_ms(0));
    send_and_ack(cc_, rtt_, 90, at_ms(0), at_ms(100));
    EXPECT_EQ(cc_.congestion_window(), 120000u);
    cc_.on_congestion_event(at_ms(500), at_ms(1000));
  }
  // Acknowledges one full packet sent after recovery began.
  void ack_at(Instant now) { cc_.on_packet_acked(data_packet(0, at_ms(1500)), now, rtt_); }

  Cubic cc_;
  RttEstimator rtt_;
};

TEST_F(CubicAfterLoss, ReductionAndK) {
  EXPECT_EQ(cc_.w_max(), 120000.0);
  EXPECT_EQ(cc_.ssthresh(), 84000u);
  EXPECT_EQ(cc_.congestion_window(), 84000u);
  ack_at(at_ms(2000));
  EXPECT_EQ(cc_.epoch_start(), at_ms(2000));
  EXPECT_NEAR(cc_.k_seconds(), std::cbrt(75.0), 1e-9);
}

TEST_F(CubicAfterLoss, WindowFollowsTheCubicCurve) {
  // At the epoch start W_cubic(0) = 84000 equals the window, and the
  // Reno-friendly estimate, already one step ahead (84000 + 0.529 * 1200 *
  // 1200 / 84000 = 84009.07), wins.
  ack_at(at_ms(2000));
  EXPECT_EQ(cc_.congestion_window(), 84009u);
  // At t = K the curve is back at W_max: the target is W_cubic(K + 0.1) =
  // 120000.48 and the window grows by (120000.48 - 84009) / 84009 * 1200.
  const Instant at_k =
      at_ms(2000) + Duration::nanoseconds(static_cast<std::int64_t>(std::cbrt(75.0) * 1e9));
  ack_at(at_k);
  EXPECT_EQ(cc_.congestion_window(), 84523u);
}

TEST_F(CubicAfterLoss, GrowthIsClampedToHalfAWindowPerRoundTrip) {
  ack_at(at_ms(2000));
  ack_at(at_ms(22000));
  // W_cubic(20.1) is far above 1.5 * cwnd: the target is clamped there and
  // one acknowledged datagram adds half a datagram.
  EXPECT_EQ(cc_.congestion_window(), 84009u + 600u);
}

TEST_F(CubicAfterLoss, FastConvergence) {
  // A second loss below the previous W_max: give up bandwidth faster by
  // remembering W_max = 84000 * (1 + 0.7) / 2 = 71400.
  ack_at(at_ms(2000));
  cc_.on_congestion_event(at_ms(1500), at_ms(2100));
  EXPECT_DOUBLE_EQ(cc_.w_max(), 84009.0 * 0.85);
  EXPECT_EQ(cc_.ssthresh(), 58806u);  // 84009 * 7 / 10
  EXPECT_EQ(cc_.congestion_window(), 58806u);
  EXPECT_FALSE(cc_.epoch_start().has_value());
}

TEST(Cubic, RenoFriendlyRegion) {
  // A loss at the initial window: W_max = 12000, cwnd = 8400, K = cbrt(7.5).
  // With a 10 ms RTT the curve barely moves over ten acknowledgments at the
  // epoch start, so the window follows the Reno estimate, which grows by
  // alpha * 1200 * 1200 / cwnd per datagram (alpha = 3 * 0.3 / 1.7).
  Cubic cc;
  RttEstimator rtt;
  rtt.on_sample(ms(10), Duration::zero(), at_ms(0));
  cc.on_congestion_event(at_ms(0), at_ms(10));
  EXPECT_EQ(cc.congestion_window(), 8400u);
  const std::uint64_t expected[] = {8490, 8581, 8669, 8758, 8844, 8930, 9016, 9101, 9184, 9267};
  for (const std::uint64_t cwnd : expected) {
    cc.on_packet_acked(data_packet(0, at_ms(20)), at_ms(30), rtt);
    EXPECT_EQ(cc.congestion_window(), cwnd);
  }
  // Hand check of the first step: 8400 + 0.5294 * 1200 * 1200 / 8400 = 8490.76.
  EXPECT_NEAR(8400 + Cubic::kAlpha * 1200 * 1200 / 8400, 8490.76, 0.01);
}

TEST(Cubic, ApplicationLimitedPeriodRestartsTheEpoch) {
  Cubic cc;
  RttEstimator rtt;
  rtt.on_sample(ms(50), Duration::zero(), at_ms(0));
  cc.on_congestion_event(at_ms(0), at_ms(10));
  cc.on_packet_acked(data_packet(0, at_ms(20)), at_ms(100), rtt);
  EXPECT_EQ(cc.epoch_start(), at_ms(100));
  cc.set_app_limited(true);
  EXPECT_FALSE(cc.epoch_start().has_value());
  cc.set_app_limited(false);
  cc.on_packet_acked(data_packet(0, at_ms(20)), at_ms(9000), rtt);
  // Idle time is no growth time: the new epoch starts now.
  EXPECT_EQ(cc.epoch_start(), at_ms(9000));
}

}  // namespace
}  // namespace varn::quic
