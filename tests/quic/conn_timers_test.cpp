// Each deadline slot fires at its deadline and not a tick before.
#include <gtest/gtest.h>

#include <vector>

#include "quic/connection/connection.hpp"
#include "tests/quic/conn_harness.hpp"

namespace varn::quic {
namespace {

using test::Pair;

// One nanosecond is the smallest step, so `deadline - kTick` is the last instant before a
// deadline.
constexpr Duration kTick = Duration::nanoseconds(1);

class ConnTimers : public ::testing::Test {
 protected:
  // After the handshake, one idle second lets acknowledgments settle so nothing is in flight.
  // Other timer slots then cannot fire during a test.
  void SetUp() override { quiet(pair); }

  // A confirmed connection with nothing in flight and nothing owed.
  static void quiet(Pair& p) {
    ASSERT_TRUE(p.handshake());
    p.run_until([] { return false; }, Duration::seconds(1));
    ASSERT_EQ(p.in_flight(), 0u);
  }

  bool sends(Connection& conn, Instant at) {
    std::vector<std::uint8_t> buffer(15000);
    // True only when the connection produced a datagram at `at`.
    return conn.poll_transmit(at, buffer).has_value();
  }

  Pair pair;
};

TEST_F(ConnTimers, AckDelayHoldsALoneAcknowledgmentForMaxAckDelay) {
  ASSERT_TRUE(pair.c().send_datagram(std::vector<std::uint8_t>(20, 1)));
  std::vector<std::uint8_t> buffer(15000);
  auto t = pair.c().poll_transmit(pair.now, buffer);
  ASSERT_TRUE(t);
  buffer.resize(t->size);
  Connection& s = pair.s();
  // Delivers the packet straight to the server at `pair.now`, outside the harness loop, so the
  // acknowledgment timer starts at a known instant: 25 ms later.
  s.handle_datagram(pair.now, PathAddress{pair.server_addr, pair.client_addr}, EcnCodepoint::NotEct, buffer);
  const Instant deadline = s.timer(TimerSlot::AckDelay);
  EXPECT_EQ(deadline, pair.now + Duration::milliseconds(25));
  EXPECT_FALSE(sends(s, pair.now));
  s.on_timeout(deadline - kTick);
  EXPECT_FALSE(sends(s, deadline - kTick));
  s.on_timeout(deadline);
  EXPECT_TRUE(sends(s, deadline));
  // Sending the delayed acknowledgment disarms the slot.
  EXPECT_TRUE(s.timer(TimerSlot::AckDelay).is_infinite());
}

TEST_F(ConnTimers, ClosingPeriodEndsAtItsDeadline) {
  Connection& c = pair.c();
  c.close(pair.now, 1, "done");
  const Instant deadline = c.timer(TimerSlot::Close);
  ASSERT_FALSE(deadline.is_infinite());
  EXPECT_GT(deadline, pair.now);
  c.on_timeout(deadline - kTick);
  EXPECT_FALSE(c.is_drained());
  // Draining happens exactly at the close deadline and is reported by a `Drained` endpoint event.
  c.on_timeout(deadline);
  EXPECT_TRUE(c.is_drained());
  bool drained = false;
  while (auto e = c.poll_endpoint_event()) drained |= std::holds_alternative<endpoint_event::Drained>(*e);
  EXPECT_TRUE(drained);
  // A drained connection has no timer left, so its next timeout is infinite.
  EXPECT_EQ(c.next_timeout(), Instant::infinite());
}

TEST(ConnTimersKeepAlive, KeepAliveSendsAtItsDeadline) {
  TransportConfig keep;
  keep.keep_alive_interval = Duration::seconds(5);
  Pair pair(test::raw_key_client_options(), test::raw_key_server_options(), keep, TransportConfig{});
  ASSERT_TRUE(pair.handshake());
  pair.run_until([] { return false; }, Duration::seconds(1));
  Connection& c = pair.c();
  const Instant deadline = c.timer(TimerSlot::KeepAlive);
  ASSERT_FALSE(deadline.is_infinite());
  std::vector<std::uint8_t> buffer(15000);
  c.on_timeout(deadline - kTick);
  // Nothing is sent one tick early, even though the keep-alive deadline is set.
  EXPECT_FALSE(c.poll_transmit(deadline - kTick, buffer));
  c.on_timeout(deadline);
  EXPECT_TRUE(c.poll_transmit(deadline, buffer));
  // Sending the keep-alive rearms the slot to a later deadline.
  EXPECT_GT(c.timer(TimerSlot::KeepAlive), deadline);
}

TEST_F(ConnTimers, NextTimeoutIsTheEarliestSlot) {
  Connection& c = pair.c();
  Instant earliest = Instant::infinite();
  for (std::size_t i = 0; i < kTimerSlotCount; ++i) {
    // `next_timeout` must equal the minimum over every slot. On a quiet connection that minimum is
    // the idle timer.
    earliest = std::min(earliest, c.timer(static_cast<TimerSlot>(i)));
  }
  EXPECT_EQ(c.next_timeout(), earliest);
  EXPECT_EQ(c.next_timeout(), c.timer(TimerSlot::Idle));
}

}  // namespace
}  // namespace varn::quic
