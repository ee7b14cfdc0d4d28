// The send buffer: what goes out next (lost ranges before new data, new data
// within the flow-control limit), release of acknowledged data, the FIN as
// data, and backpressure at its capacity.
#include "quic/streams/send_buffer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace varn::quic {
namespace stream_send_buffer_test {

// With 16-byte chunks, 64 bytes fill exactly four chunks, which the memory test counts on.
constexpr std::size_t kChunk = 16;

// Gives deterministic bytes where byte i is seed + 13 * i truncated to 8 bits: 1, 14, 27, ... for
// seed 1. Because the bytes differ by position, a span that views the wrong offset shows up when
// compared.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 13);
  return out;
}

// Sends the next range, cut to at most `max` bytes, and returns what was sent.
SendRange send(SendBuffer& buf, std::uint64_t max, std::uint64_t limit = kVarintMax) {
  // Asks for whatever the buffer would send next under `limit`. Every caller expects something to
  // be pending, so an empty result fails the test and yields a default range.
  auto r = buf.next_range(limit);
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  // Stands in for a packet too small for the whole range. The FIN is cleared because it may only
  // ride on a range that reaches the stream's end: {90, 10, true} cut to 5 becomes {90, 5, false}.
  if (r->length > max) {
    r->length = max;
    r->fin = false;
  }
  // Only the possibly shortened range is reported as sent, so the tail beyond `max` stays pending
  // for the next call.
  buf.on_sent(*r);
  return *r;
}

class SendBufferTest : public ::testing::Test {
 protected:
  // The pool is shared by every buffer in a test, so in_use() shows chunks being taken and
  // released.
  ChunkPool pool_{kChunk};
};

TEST_F(SendBufferTest, LostRangesGoFirstInOffsetOrder) {
  SendBuffer buf(pool_);
  ASSERT_EQ(buf.write(pattern(100)), 100u);
  buf.finish();
  EXPECT_EQ(send(buf, 30), (SendRange{0, 30, false}));
  EXPECT_EQ(send(buf, 30), (SendRange{30, 30, false}));
  EXPECT_EQ(send(buf, 30), (SendRange{60, 30, false}));
  // Only 10 bytes remain at offset 90. Since finish() came before any send, this last range also
  // carries the FIN.
  EXPECT_EQ(send(buf, 30), (SendRange{90, 10, true}));
  EXPECT_FALSE(buf.next_range(kVarintMax));

  // Losses are reported out of offset order (60 before 0), so the buffer must sort them rather
  // than replay them in report order.
  buf.on_lost(60, 30, false);
  buf.on_lost(0, 30, false);
  EXPECT_EQ(send(buf, 100), (SendRange{0, 30, false})) << "lowest offset first";
  // send() cuts the 30-byte lost range at 60 to 20 bytes, and the other 10 bytes at 80 stay queued
  // as lost.
  EXPECT_EQ(send(buf, 20), (SendRange{60, 20, false})) << "a lost range may be split";
  EXPECT_EQ(send(buf, 20), (SendRange{80, 10, false}));
  EXPECT_FALSE(buf.next_range(kVarintMax));
  // Retransmissions do not move sent_offset, which stays at the highest byte sent, 100.
  EXPECT_EQ(buf.sent_offset(), 100u);
}

TEST_F(SendBufferTest, RetransmissionsComeBeforeNewData) {
  SendBuffer buf(pool_);
  ASSERT_EQ(buf.write(pattern(50)), 50u);
  send(buf, 20);
  // Both the lost range [0,20) and the never-sent bytes [20,50) are pending here. The lost range
  // is picked first.
  buf.on_lost(0, 20, false);
  EXPECT_EQ(send(buf, 100), (SendRange{0, 20, false}));
  EXPECT_EQ(send(buf, 100), (SendRange{20, 30, false}));
}

TEST_F(SendBufferTest, LostFinIsSentAgainAloneOrWithItsData) {
  SendBuffer buf(pool_);
  ASSERT_EQ(buf.write(pattern(10)), 10u);
  EXPECT_EQ(send(buf, 100), (SendRange{0, 10, false}));
  buf.finish();
  // finish() comes after all 10 bytes went out, so no data is left and the next range is
  // zero-length at offset 10 with only the FIN.
  EXPECT_EQ(send(buf, 100), (SendRange{10, 0, true})) << "a FIN on its own";
  EXPECT_TRUE(buf.fin_sent());
  buf.on_acked(0, 10, false);
  // The data 0..10 is already acknowledged, so losing the FIN-only range queues just the FIN
  // again.
  buf.on_lost(10, 0, true);
  EXPECT_EQ(send(buf, 100), (SendRange{10, 0, true}));

  SendBuffer other(pool_);
  ASSERT_EQ(other.write(pattern(10)), 10u);
  other.finish();
  EXPECT_EQ(send(other, 100), (SendRange{0, 10, true}));
  other.on_lost(0, 10, true);
  EXPECT_EQ(send(other, 4), (SendRange{0, 4, false})) << "cut short: no FIN yet";
  // The remainder 4..10 of the lost range reaches the stream's end, so it takes the FIN back.
  EXPECT_EQ(send(other, 100), (SendRange{4, 6, true}));
}

TEST_F(SendBufferTest, AcknowledgedBytesAreNeverResent) {
  SendBuffer buf(pool_);
  ASSERT_EQ(buf.write(pattern(40)), 40u);
  EXPECT_EQ(send(buf, 40), (SendRange{0, 40, false}));
  buf.on_lost(0, 40, false);
  EXPECT_EQ(send(buf, 10), (SendRange{0, 10, false}));
  EXPECT_EQ(send(buf, 30), (SendRange{10, 30, false}));
  // After 10..40 is acknowledged, both loss reports that follow overlap it. The buffer must drop
  // acknowledged bytes from them and merge the overlap at 0..10 so those bytes go out once.
  buf.on_acked(10, 30, false);
  buf.on_lost(0, 10, false);
  buf.on_lost(0, 40, false);  // the first copy reported lost again
  EXPECT_EQ(send(buf, 100), (SendRange{0, 10, false})) << "only the unacknowledged part";
  EXPECT_FALSE(buf.next_range(kVarintMax));
}

TEST_F(SendBufferTest, LateAckOfALostRangeCancelsItsRetransmission) {
  SendBuffer buf(pool_);
  ASSERT_EQ(buf.write(pattern(90)), 90u);
  send(buf, 30);
  send(buf, 30);
  send(buf, 30);
  buf.on_acked(30, 30, false);
  buf.on_lost(0, 30, false);
  buf.on_lost(60, 30, false);
  buf.on_acked(0, 30, false);  // the loss was spurious
  // 30..60 was acknowledged before the losses and 0..30 after them, so only 60..90 is left to
  // retransmit.
  EXPECT_EQ(send(buf, 100), (SendRange{60, 30, false}));
  EXPECT_FALSE(buf.next_range(kVarintMax));
}

TEST_F(SendBufferTest, MemoryIsReleasedOnceTheFrontIsAcknowledged) {
  SendBuffer buf(pool_);
  ASSERT_EQ(buf.write(pattern(64)), 64u);
  // 64 bytes in 16-byte chunks take four chunks.
  EXPECT_EQ(pool_.in_use(), 4u);
  for (int i = 0; i < 4; ++i) send(buf, 16);
  // on_acked returns the bytes it released. Acks at 16..48 leave a hole at 0..16, and memory is
  // freed only from the front, so each returns 0.
  EXPECT_EQ(buf.on_acked(16, 16, false), 0u);
  EXPECT_EQ(buf.on_acked(32, 16, false), 0u);
  EXPECT_EQ(buf.buffered(), 64u) << "a gap at the front holds everything";
  EXPECT_EQ(pool_.in_use(), 4u);
  // Acking 0..16 closes the hole, so the prefix 0..48 (48 bytes, three chunks) is released at
  // once, leaving one chunk for 48..64.
  EXPECT_EQ(buf.on_acked(0, 16, false), 48u);
  EXPECT_EQ(buf.buffered(), 16u);
  EXPECT_EQ(pool_.in_use(), 1u);
  EXPECT_EQ(buf.on_acked(0, 16, false), 0u) << "a duplicate ack releases nothing";
  EXPECT_EQ(buf.on_acked(48, 16, false), 16u);
  EXPECT_EQ(pool_.in_use(), 0u);
  EXPECT_FALSE(buf.all_acked()) << "not finished";
  buf.finish();
  // All data is acknowledged and freed, but the FIN at offset 64 must still be sent and
  // acknowledged before all_acked() holds.
  EXPECT_EQ(send(buf, 100), (SendRange{64, 0, true}));
  buf.on_acked(64, 0, true);
  EXPECT_TRUE(buf.all_acked());
}

TEST_F(SendBufferTest, WritesStopAtCapacityUntilAcknowledgmentsMakeRoom) {
  // Capacity 100: write takes only a prefix of its input, up to the room left, and returns how
  // many bytes it took.
  SendBuffer buf(pool_, 100);
  EXPECT_EQ(buf.write(pattern(150)), 100u);
  EXPECT_EQ(buf.write(pattern(1)), 0u);
  send(buf, 60);
  EXPECT_EQ(buf.write(pattern(10)), 0u) << "sent but unacknowledged data still counts";
  // Acking 0..60 frees 60 bytes of room, so an 80-byte write takes 60 and the buffer is full again
  // at 100.
  buf.on_acked(0, 60, false);
  EXPECT_EQ(buf.write(pattern(80)), 60u);
  EXPECT_EQ(buf.buffered(), 100u);
}

TEST_F(SendBufferTest, NewDataStopsAtTheFlowLimitRetransmissionsDoNot) {
  SendBuffer buf(pool_);
  ASSERT_EQ(buf.write(pattern(100)), 100u);
  // Flow limit 40 caps new data at offset 40 even though send() would allow 100 bytes.
  EXPECT_EQ(send(buf, 100, 40), (SendRange{0, 40, false}));
  EXPECT_FALSE(buf.next_range(40));
  // 60 bytes wait past the limit. The test expects blocked_at to be true only at 40, the offset
  // where sending stopped, and false at 41.
  EXPECT_TRUE(buf.blocked_at(40));
  EXPECT_FALSE(buf.blocked_at(41));
  buf.on_lost(0, 40, false);
  // Lost bytes 0..40 are resent under the same limit of 40 that just blocked new data.
  EXPECT_EQ(send(buf, 100, 40), (SendRange{0, 40, false}));
  // Raising the limit to 100 lets the remaining 60 new bytes out in one range.
  EXPECT_EQ(send(buf, 100, 100), (SendRange{40, 60, false}));
  EXPECT_FALSE(buf.blocked_at(100)) << "nothing waits";
}

TEST_F(SendBufferTest, FinNeedsNoFlowCredit) {
  SendBuffer buf(pool_);
  buf.finish();
  // A limit of 0 allows no new bytes, yet the empty stream's zero-length FIN-only range still goes
  // out.
  EXPECT_EQ(send(buf, 100, 0), (SendRange{0, 0, true}));
  buf.on_acked(0, 0, true);
  EXPECT_TRUE(buf.all_acked());
}

TEST_F(SendBufferTest, SpansViewTheDataAcrossChunks) {
  SendBuffer buf(pool_);
  const auto data = pattern(50);
  ASSERT_EQ(buf.write(data), 50u);
  EXPECT_EQ(buf.span_limit(5), 11u + 3 * kChunk);
  // Bytes 5..45 straddle the chunks 0..16, 16..32 and 32..48, giving three spans of 11 + 16 + 13 =
  // 40 bytes.
  const SpanList spans = buf.spans(5, 40);
  EXPECT_EQ(spans.count, 3u);
  std::vector<std::uint8_t> joined;
  for (ByteSpan s : spans) joined.insert(joined.end(), s.begin(), s.end());
  EXPECT_EQ(joined, std::vector<std::uint8_t>(data.begin() + 5, data.begin() + 45));

  std::vector<std::uint8_t> out(40);
  WireWriter w(out);
  // copy_to writes the spans' bytes into the writer in offset order.
  ASSERT_TRUE(spans.copy_to(w));
  EXPECT_EQ(out, joined);
  std::vector<std::uint8_t> small(39);
  WireWriter too_small(small);
  // One byte short, copy_to fails and the writer's position stays 0, so no partial copy is left
  // behind.
  EXPECT_FALSE(spans.copy_to(too_small));
  EXPECT_EQ(too_small.position(), 0u);
}

TEST_F(SendBufferTest, ResetDropsEverything) {
  SendBuffer buf(pool_);
  ASSERT_EQ(buf.write(pattern(64)), 64u);
  send(buf, 20);
  buf.on_lost(0, 20, false);
  // reset() discards all 64 buffered bytes, including the queued lost range, and returns how many
  // it dropped.
  EXPECT_EQ(buf.reset(), 64u);
  EXPECT_EQ(pool_.in_use(), 0u);
  // sent_offset keeps the 20 bytes that went out; the 44 bytes never sent do not count.
  EXPECT_EQ(buf.sent_offset(), 20u) << "the final size of the reset";
  EXPECT_FALSE(buf.next_range(kVarintMax));
  // After a reset, writes are refused and acknowledgments release nothing.
  EXPECT_EQ(buf.write(pattern(1)), 0u);
  EXPECT_EQ(buf.on_acked(0, 20, false), 0u);
  EXPECT_EQ(buf.buffered(), 0u);
}

}  // namespace stream_send_buffer_test
}  // namespace varn::quic
