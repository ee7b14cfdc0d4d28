// Pacing: the token bucket's rate, its burst allowance for GSO batches, and
// when the next packet may leave.
#include <gtest/gtest.h>

#include "quic/recovery/pacer.hpp"
#include "tests/quic/recovery_test_support.hpp"

namespace varn::quic {
namespace {

using test::at_ms;
using test::ms;

TEST(Pacer, UnpacedUntilARateIsKnown) {
  Pacer pacer;
  EXPECT_FALSE(pacer.rate_bytes_per_second().has_value());
  for (int i = 0; i < 50; ++i) pacer.on_packet_sent(1200, at_ms(0));
  EXPECT_EQ(pacer.next_send_time(at_ms(0), 1200), at_ms(0));
  EXPECT_EQ(pacer.burst_allowance(at_ms(0)), 10u);
  // A zero RTT (no estimate) leaves it unpaced too.
  pacer.set_rate(12000, Duration::zero(), at_ms(0));
  EXPECT_FALSE(pacer.rate_bytes_per_second().has_value());
}

TEST(Pacer, BurstThenOnePacketPerInterval) {
  Pacer pacer;
  // 1.25 * 12000 bytes / 100 ms = 150,000 bytes/s: one 1200-byte packet per 8 ms.
  pacer.set_rate(12000, ms(100), at_ms(0));
  ASSERT_TRUE(pacer.rate_bytes_per_second().has_value());
  EXPECT_DOUBLE_EQ(*pacer.rate_bytes_per_second(), 150000.0);
  EXPECT_EQ(pacer.capacity(), 12000u);

  // The bucket starts full: the whole initial window goes as one batch.
  EXPECT_EQ(pacer.burst_allowance(at_ms(0)), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(pacer.next_send_time(at_ms(0), 1200), at_ms(0));
    pacer.on_packet_sent(1200, at_ms(0));
  }
  EXPECT_EQ(pacer.burst_allowance(at_ms(0)), 0u);
  EXPECT_EQ(pacer.next_send_time(at_ms(0), 1200), at_ms(8));
  EXPECT_EQ(pacer.next_send_time(at_ms(4), 1200), at_ms(8));
  // A smaller packet needs fewer tokens.
  EXPECT_EQ(pacer.next_send_time(at_ms(0), 600), at_ms(4));

  EXPECT_EQ(pacer.burst_allowance(at_ms(8)), 1u);
  pacer.on_packet_sent(1200, at_ms(8));
  EXPECT_EQ(pacer.next_send_time(at_ms(8), 1200), at_ms(16));
  // After a long pause the bucket holds one burst, no more.
  EXPECT_EQ(pacer.burst_allowance(at_ms(5000)), 10u);
  EXPECT_DOUBLE_EQ(pacer.tokens(at_ms(5000)), 12000.0);
}

TEST(Pacer, RateChangeCreditsTheTimeAtTheOldRate) {
  Pacer pacer;
  pacer.set_rate(12000, ms(100), at_ms(0));
  for (int i = 0; i < 10; ++i) pacer.on_packet_sent(1200, at_ms(0));
  // 4 ms at 150 bytes/ms = 600 tokens; then 300 bytes/ms fills the other 600
  // in 2 ms.
  pacer.set_rate(24000, ms(100), at_ms(4));
  EXPECT_DOUBLE_EQ(pacer.tokens(at_ms(4)), 600.0);
  EXPECT_EQ(pacer.next_send_time(at_ms(4), 1200), at_ms(6));
}

TEST(Pacer, GsoBatchesAtHighRates) {
  // 1.2 MB window over 10 ms: 150 bytes/us, so a batch of ten 1200-byte
  // datagrams is earned back in 80 us.
  Pacer pacer;
  pacer.set_rate(1'200'000, ms(10), at_ms(0));
  for (int i = 0; i < 10; ++i) pacer.on_packet_sent(1200, at_ms(0));
  EXPECT_EQ(pacer.burst_allowance(at_ms(0) + Duration::microseconds(40)), 5u);
  EXPECT_EQ(pacer.burst_allowance(at_ms(0) + Duration::microseconds(80)), 10u);
  EXPECT_EQ(pacer.next_send_time(at_ms(0), 1200), at_ms(0) + Duration::microseconds(8));

  Pacer small(1200, PacerConfig{5, 4, 4});
  small.set_rate(1'200'000, ms(10), at_ms(0));
  EXPECT_EQ(small.capacity(), 4800u);
  EXPECT_EQ(small.burst_allowance(at_ms(100)), 4u);
}

TEST(Pacer, DatagramSizeAndReset) {
  Pacer pacer;
  pacer.set_rate(12000, ms(100), at_ms(0));
  pacer.on_packet_sent(6000, at_ms(0));
  pacer.set_max_datagram_size(1500);
  EXPECT_EQ(pacer.capacity(), 15000u);
  EXPECT_EQ(pacer.burst_allowance(at_ms(0)), 4u);  // 6000 tokens left
  pacer.reset();
  EXPECT_FALSE(pacer.rate_bytes_per_second().has_value());
  EXPECT_EQ(pacer.burst_allowance(at_ms(0)), 10u);
}

}  // namespace
}  // namespace varn::quic
