// CRYPTO streams: in-order delivery to the TLS driver, the crypto buffer
// limit, retransmission of handshake bytes, and discarding a level.
#include "quic/streams/crypto_stream.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "quic/frame_codec.hpp"

namespace varn::quic {
namespace {

// Byte i is seed + 3·i truncated to 8 bits, so the pattern repeats every 256 bytes and any two
// nearby offsets hold different values.
std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 3);
  return out;
}

class CryptoStreamTest : public ::testing::Test {
 protected:
  ChunkPool pool_{1024};
};

// Frames arrive as [2000,3000) and [500,1500), both after a gap at 0, so nothing is readable yet.
// [0,600) joins the start to [500,1500), giving 1500 readable bytes. [1400,2100) then bridges the
// hole up to 2000, so all 3000 bytes come out in order.
TEST_F(CryptoStreamTest, DeliversHandshakeBytesInOrder) {
  CryptoStream cs(pool_);
  const auto data = bytes(3000);
  const ByteSpan all(data);
  ASSERT_TRUE(cs.on_crypto_frame({2000, all.subspan(2000)}));
  ASSERT_TRUE(cs.on_crypto_frame({500, all.subspan(500, 1000)}));
  EXPECT_EQ(cs.readable(), 0u);
  ASSERT_TRUE(cs.on_crypto_frame({0, all.first(600)}));
  EXPECT_EQ(cs.readable(), 1500u);
  ASSERT_TRUE(cs.on_crypto_frame({1400, all.subspan(1400, 700)}));
  std::vector<std::uint8_t> got(3000);
  EXPECT_EQ(cs.read(got), 3000u);
  EXPECT_EQ(got, data);
  // The duplicate lies wholly below the read offset, so it is accepted and adds nothing readable.
  ASSERT_TRUE(cs.on_crypto_frame({0, all.first(100)})) << "an old retransmission";
  EXPECT_EQ(cs.readable(), 0u);
}

struct LimitCase {
  const char* name;
  // offset and length describe the tested frame; accepted is whether it should be stored.
  std::uint64_t consumed;  // what the TLS driver has read first
  std::uint64_t offset;
  std::size_t length;
  bool accepted;
};

class CryptoBufferLimitTest : public ::testing::TestWithParam<LimitCase> {};

// A frame is refused when its end minus the bytes already consumed exceeds the 16384-byte limit.
// With nothing consumed, 16000+384 ends at 16384 and passes, while 385 ends one byte past. With
// 1000 consumed, the bound moves to 17384, so 17000+384 passes and 17000+385 does not.
TEST_P(CryptoBufferLimitTest, DataFarBeyondTheReaderIsRefused) {
  const LimitCase& c = GetParam();
  ChunkPool pool(1024);
  CryptoStream cs(pool);  // 16384 bytes
  // Sized so every case's subspan stays in range; the largest ends at 17385, below 21000.
  const auto data = bytes(c.consumed + 20000);
  const ByteSpan all(data);
  if (c.consumed > 0) {
    ASSERT_TRUE(cs.on_crypto_frame({0, all.first(c.consumed)}));
    cs.consume(c.consumed);
  }
  // Pool usage is taken before the frame, so a refused frame can be shown to have stored nothing.
  const std::size_t chunks_before = pool.in_use();
  auto r = cs.on_crypto_frame({c.offset, all.subspan(c.offset, c.length)});
  EXPECT_EQ(r.has_value(), c.accepted) << c.name;
  if (!r) {
    EXPECT_EQ(r.error().kind(), TransportErrorCode::CryptoBufferExceeded);
    EXPECT_EQ(r.error().frame_type(), frame_type::kCrypto);
    EXPECT_EQ(pool.in_use(), chunks_before) << "nothing stored";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CryptoBufferLimitTest,
    ::testing::Values(LimitCase{"up to the limit", 0, 16000, 384, true},
                      LimitCase{"one byte past", 0, 16000, 385, false},
                      LimitCase{"in order but too big", 0, 0, 16385, false},
                      LimitCase{"limit moves with reading", 1000, 17000, 384, true},
                      LimitCase{"past the moved limit", 1000, 17000, 385, false}),
    [](const auto& info) {
      // gtest parameter names may hold only letters, digits and underscores, so every other
      // character becomes '_'.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

// The constructor sets a 4096-byte limit, so a frame ending at 5000 is refused. After widening to
// 8192, the same frame is accepted, showing that a refusal leaves no state behind.
TEST_F(CryptoStreamTest, BufferCanBeWidenedForALargeHandshake) {
  CryptoStream cs(pool_, 4096);
  const auto data = bytes(5000);
  EXPECT_FALSE(cs.on_crypto_frame({4000, ByteSpan(data).subspan(4000, 1000)}));
  cs.set_buffer_limit(8192);
  EXPECT_TRUE(cs.on_crypto_frame({4000, ByteSpan(data).subspan(4000, 1000)}));
}

// Encodes and decodes one outgoing frame, checking it is what was written.
void check_frame(const OutgoingCryptoFrame& f, const std::vector<std::uint8_t>& written) {
  // The buffer is exactly encoded_size(), so a successful encode also shows that size covers the
  // frame. The decoded payload is compared with the written bytes at the frame's own offset.
  std::vector<std::uint8_t> buf(f.encoded_size());
  WireWriter out(buf);
  ASSERT_TRUE(f.encode(out));
  WireReader in(buf);
  auto decoded = decode_frame(in);
  ASSERT_TRUE(decoded);
  const auto& cf = std::get<CryptoFrame>(*decoded);
  EXPECT_EQ(cf.offset, f.offset);
  EXPECT_TRUE(bytes_equal(cf.data, ByteSpan(written).subspan(f.offset, f.length())));
}

// Frame b must start where a ends. After b is acknowledged and a is lost, the next frame must
// repeat a's record exactly before any unsent byte goes. rest then starts after a and b. Only when
// both the resent and the new frame are acknowledged does all_acked hold.
TEST_F(CryptoStreamTest, SendsLostRangesBeforeNewBytes) {
  CryptoStream cs(pool_);
  const auto data = bytes(3000, 9);
  cs.write(data);
  auto a = cs.next_frame(1200);
  auto b = cs.next_frame(1200);
  ASSERT_TRUE(a && b);
  check_frame(*a, data);
  check_frame(*b, data);
  EXPECT_LE(a->encoded_size(), 1200u);
  EXPECT_EQ(b->offset, a->length());
  const SentCryptoData lost = a->record();
  cs.on_acked(b->record());
  cs.on_lost(lost);
  auto again = cs.next_frame(1200);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record(), lost);
  check_frame(*again, data);
  auto rest = cs.next_frame(5000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->offset, a->length() + b->length());
  EXPECT_FALSE(cs.next_frame(5000));
  EXPECT_FALSE(cs.all_acked());
  cs.on_acked(again->record());
  cs.on_acked(rest->record());
  EXPECT_TRUE(cs.all_acked());
  EXPECT_FALSE(cs.has_data_to_send());
}

// Only b is unacknowledged when resend_unacked runs, so the one frame it yields carries exactly
// b's range. The final check expects a and b together to have covered all 2000 bytes.
TEST_F(CryptoStreamTest, ResendUnackedQueuesEverythingNotAcknowledged) {
  CryptoStream cs(pool_);
  const auto data = bytes(2000);
  cs.write(data);
  auto a = cs.next_frame(1000);
  auto b = cs.next_frame(1200);
  ASSERT_TRUE(a && b);
  cs.on_acked(a->record());
  cs.resend_unacked();
  auto again = cs.next_frame(2000);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record(), b->record());
  EXPECT_FALSE(cs.next_frame(2000));
}

// Before the discard, one 1000-space frame is in flight and 50 out-of-order bytes sit at offset
// 100. Afterwards every chunk is back in the pool. A frame far past the buffer limit is accepted
// but stores nothing.
TEST_F(CryptoStreamTest, DiscardDropsBothDirections) {
  CryptoStream cs(pool_);
  cs.write(bytes(2000));
  ASSERT_TRUE(cs.next_frame(1000));
  ASSERT_TRUE(cs.on_crypto_frame({100, ByteSpan(bytes(50))}));
  cs.discard();
  EXPECT_EQ(pool_.in_use(), 0u);
  EXPECT_FALSE(cs.has_data_to_send());
  EXPECT_FALSE(cs.next_frame(1000));
  EXPECT_TRUE(cs.on_crypto_frame({100000, ByteSpan(bytes(50))})) << "ignored, not refused";
  EXPECT_EQ(cs.readable(), 0u);
}

// With 10 bytes queued, 2 bytes cannot hold the header and 3 would leave an empty frame, so 4 is
// the first space that yields a frame, carrying one byte.
TEST_F(CryptoStreamTest, TooSmallASpaceGivesNoFrame) {
  CryptoStream cs(pool_);
  cs.write(bytes(10));
  EXPECT_FALSE(cs.next_frame(2)) << "type, offset and length need 3 bytes";
  EXPECT_FALSE(cs.next_frame(3)) << "and no empty frames";
  auto f = cs.next_frame(4);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->length(), 1u);
}

}  // namespace
}  // namespace varn::quic
