// The frame codec: every frame type's wire form, the receiver's checks, ACK
// range arithmetic, and the sizes used to fill packets.
#include "quic/frame_codec.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/quic/hex.hpp"

namespace varn::quic {
namespace {

using test::from_hex;
using test::to_hex;

// Views the characters of s as bytes without copying; the span is valid only while s's storage
// lives, which for the string literals used here is the whole run.
ByteSpan text(std::string_view s) {
  return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// A 16-byte token and a 4-byte connection ID, shared by the NEW_CONNECTION_ID cases.
const std::vector<std::uint8_t> kToken = from_hex("000102030405060708090a0b0c0d0e0f");
const std::vector<std::uint8_t> kCid = from_hex("0a0b0c0d");
// Each AckRange lists its lowest packet number and then its highest; the ranges run from the
// highest down, with unacknowledged packets between them (86 to 89 and 91 to 94 here).
constexpr AckRange kThreeRanges[] = {{95, 100}, {90, 90}, {80, 85}};
// A single range acknowledging only packet 0.
constexpr AckRange kOneRange[] = {{0, 0}};

// Keeps the ranges in the order given; delay is the raw ack_delay field, before any exponent
// scaling.
AckFrame ack(std::span<const AckRange> ranges, std::uint64_t delay,
             std::optional<EcnCounts> ecn = std::nullopt) {
  AckFrame frame;
  frame.ranges = AckRanges::from_intervals(ranges);
  frame.ack_delay = delay;
  frame.ecn = ecn;
  return frame;
}

// retire_prior_to may not exceed seq; new_cid(1, 2) is the case the encoder must refuse.
NewConnectionIdFrame new_cid(std::uint64_t seq, std::uint64_t retire_prior_to) {
  NewConnectionIdFrame frame;
  frame.sequence_number = seq;
  frame.retire_prior_to = retire_prior_to;
  frame.connection_id = *ConnectionId::from(kCid);
  frame.stateless_reset_token = *StatelessResetToken::from(kToken);
  return frame;
}

struct WireCase {
  const char* name;
  Frame frame;
  const char* hex;
};

// Every case fits in the 64-byte buffers used below and begins with a one-byte type, which the
// round trip compares against the first wire byte.
std::vector<WireCase> wire_cases() {
  return {
      {"PADDING run", PaddingFrame{3}, "000000"},
      {"PING", PingFrame{}, "01"},
      {"ACK three ranges", ack(kThreeRanges, 0x10), "02406410020503000305"},
      {"ACK with ECN", ack(kOneRange, 0, EcnCounts{1, 2, 3}), "0300000000010203"},
      {"RESET_STREAM", ResetStreamFrame{4, 0x100, 16384}, "0404410080004000"},
      {"STOP_SENDING", StopSendingFrame{5, 6}, "050506"},
      {"CRYPTO", CryptoFrame{64, text("abc")}, "06404003616263"},
      {"NEW_TOKEN", NewTokenFrame{text("tok")}, "0703746f6b"},
      {"STREAM len", StreamFrame{4, 0, text("hi"), false, true}, "0a04026869"},
      {"STREAM off len fin", StreamFrame{4, 10, text("hi"), true, true}, "0f040a026869"},
      {"STREAM empty fin to the end", StreamFrame{1, 0, {}, true, false}, "0901"},
      {"STREAM off to the end", StreamFrame{2, 7, text("x"), false, false}, "0c020778"},
      {"MAX_DATA", MaxDataFrame{kVarintMax}, "10ffffffffffffffff"},
      {"MAX_STREAM_DATA", MaxStreamDataFrame{8, 1000}, "110843e8"},
      {"MAX_STREAMS bidi", MaxStreamsFrame{true, kMaxStreamCount}, "12d000000000000000"},
      {"MAX_STREAMS uni", MaxStreamsFrame{false, 3}, "1303"},
      {"DATA_BLOCKED", DataBlockedFrame{1}, "1401"},
      {"STREAM_DATA_BLOCKED", StreamDataBlockedFrame{3, 4}, "150304"},
      {"STREAMS_BLOCKED bidi", StreamsBlockedFrame{true, 0}, "1600"},
      {"STREAMS_BLOCKED uni", StreamsBlockedFrame{false, 7}, "1707"},
      {"NEW_CONNECTION_ID", new_cid(2, 1), "180201040a0b0c0d000102030405060708090a0b0c0d0e0f"},
      {"RETIRE_CONNECTION_ID", RetireConnectionIdFrame{2}, "1902"},
      {"PATH_CHALLENGE", PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}}, "1a0102030405060708"},
      {"PATH_RESPONSE", PathResponseFrame{{1, 2, 3, 4, 5, 6, 7, 8}}, "1b0102030405060708"},
      {"CONNECTION_CLOSE transport", ConnectionCloseFrame{false, 0x0a, 0x08, text("bad")},
       "1c0a0803626164"},
      {"CONNECTION_CLOSE application", ConnectionCloseFrame{true, 0x1234, 0, {}}, "1d523400"},
      {"HANDSHAKE_DONE", HandshakeDoneFrame{}, "1e"},
      {"DATAGRAM with length", DatagramFrame{text("dg"), true}, "31026467"},
      {"DATAGRAM to the end", DatagramFrame{text("d"), false}, "3064"},
  };
}

TEST(FrameCodec, EveryFrameEncodesToItsWireFormAndBack) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> buf(64);
    WireWriter out(buf);
    // The returned size, the writer's position and encoded_size must all agree, so encoded_size
    // can stand in for a trial encoding when planning space.
    auto size = encode_frame(out, c.frame);
    ASSERT_TRUE(size) << size.error().to_string();
    EXPECT_EQ(to_hex(out.written()), c.hex);
    EXPECT_EQ(*size, out.position());
    EXPECT_EQ(encoded_size(c.frame), out.position());

    const auto wire = from_hex(c.hex);
    WireReader in(wire);
    auto decoded = decode_frame(in);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    // Decoding must give back an equal frame and consume exactly the bytes of the wire form.
    EXPECT_TRUE(*decoded == c.frame);
    EXPECT_TRUE(in.empty());
    EXPECT_EQ(frame_type_of(*decoded), wire[0]);
  }
}

TEST(FrameCodec, EveryTruncationOfAFrameWithLengthsIsAnEncodingError) {
  for (const auto& c : wire_cases()) {
    // These end where the packet ends, so any prefix is itself a valid frame.
    const auto type = frame_type_of(c.frame);
    // Skips PADDING, the kDatagram type and STREAM types up to 0x0f whose kStreamLen bit is clear;
    // every other case has lengths or a fixed size, so a cut must be detected.
    if (type == frame_type::kPadding || type == frame_type::kDatagram ||
        (type >= frame_type::kStream && type <= 0x0f && !(type & frame_type::kStreamLen))) {
      continue;
    }
    const auto wire = from_hex(c.hex);
    for (std::size_t n = 0; n < wire.size(); ++n) {
      SCOPED_TRACE(testing::Message() << c.name << " cut to " << n);
      WireReader in{ByteSpan(wire).first(n)};
      // Empty input fails too, but with no type byte there is no frame type to report, so only the
      // failure is checked.
      if (n == 0) {
        EXPECT_FALSE(decode_frame(in));
        continue;
      }
      auto decoded = decode_frame(in);
      ASSERT_FALSE(decoded);
      // Every non-empty prefix fails the same way and names the type read from the first byte.
      EXPECT_EQ(decoded.error().kind(), TransportErrorCode::FrameEncodingError);
      EXPECT_EQ(decoded.error().frame_type(), wire[0]);
    }
  }
}

TEST(FrameCodec, ConsecutivePaddingIsOneFrame) {
  const auto wire = from_hex("0000000001");
  WireReader in(wire);
  // A run of zero bytes decodes as one PaddingFrame whose length counts them, here 4, and stops at
  // the first byte that is not padding.
  EXPECT_EQ(std::get<PaddingFrame>(*decode_frame(in)).length, 4u);
  EXPECT_TRUE(std::holds_alternative<PingFrame>(*decode_frame(in)));
  EXPECT_TRUE(in.empty());
}

// frame_type is the value the error must report: the decoded type varint, so a two-byte type
// reports its full value.
struct ErrorCase {
  const char* what;
  const char* hex;
  TransportErrorCode code;
  std::uint64_t frame_type;
};

TEST(FrameCodec, ReceiverChecks) {
  constexpr auto kEncoding = TransportErrorCode::FrameEncodingError;
  // Most bad input is FrameEncodingError; a type written in more bytes than its value needs is
  // ProtocolViolation instead.
  const ErrorCase cases[] = {
      {"PING on two bytes", "4001", TransportErrorCode::ProtocolViolation, 0x01},
      {"unknown type", "21", kEncoding, 0x21},
      {"unknown two-byte type", "4100", kEncoding, 0x100},
      {"an extension type not enabled", "7e75", kEncoding, 0x3e75},
      {"empty NEW_TOKEN", "0700", kEncoding, 0x07},
      {"connection ID of 0 bytes", "18010000", kEncoding, 0x18},
      {"connection ID of 21 bytes",
       "18010015000102030405060708090a0b0c0d0e0f101112131415000102030405060708090a0b0c0d0e0f",
       kEncoding, 0x18},
      {"retire_prior_to above sequence", "180102040a0b0c0d000102030405060708090a0b0c0d0e0f",
       kEncoding, 0x18},
      {"MAX_STREAMS above 2^60", "12d000000000000001", kEncoding, 0x12},
      {"STREAMS_BLOCKED above 2^60", "17d000000000000001", kEncoding, 0x17},
      {"STREAM past 2^62-1", "0e00ffffffffffffffff0100", kEncoding, 0x0e},
      {"CRYPTO past 2^62-1", "06ffffffffffffffff0100", kEncoding, 0x06},
      {"STREAM data shorter than its length", "0a000568", kEncoding, 0x0a},
      {"DATAGRAM data shorter than its length", "310564", kEncoding, 0x31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto wire = from_hex(c.hex);
    WireReader in(wire);
    auto decoded = decode_frame(in);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().kind(), c.code);
    EXPECT_EQ(decoded.error().frame_type(), c.frame_type);
  }
  // The last byte a stream can carry is 2^62-2: an empty frame at 2^62-1 is fine.
  const auto at_limit = from_hex("0e00ffffffffffffffff00");
  WireReader in(at_limit);
  EXPECT_TRUE(decode_frame(in));

  const auto unknown_type = from_hex("21");
  WireReader unknown(unknown_type);
  // The message joins the error name, the reason and the frame type in hex.
  EXPECT_EQ(decode_frame(unknown).error().to_string(),
            "FRAME_ENCODING_ERROR: unknown frame type (frame type 0x21)");
}

struct AckWireCase {
  const char* what;
  const char* hex;
  std::vector<AckRange> ranges;  // empty: must be rejected
};

// Walking down from the largest acknowledged packet by each range length and gap, any step below
// packet 0, and any range missing from the bytes, must be rejected rather than wrap.
TEST(AckFrame, RangesAreCheckedAgainstPacketNumberZero) {
  const AckWireCase cases[] = {
      {"first range reaching 0", "0205000005", {{0, 5}}},
      {"first range below 0", "0205000006", {}},
      {"gap landing on 0", "020a0001000800", {{10, 10}, {0, 0}}},
      {"gap below 0", "020a0001000900", {}},
      {"range reaching 0", "020a0001000701", {{10, 10}, {0, 1}}},
      {"range below 0", "020a0001000702", {}},
      {"fewer ranges than counted", "020a0002000701", {}},
      {"huge range count", "020a00bfffffff000701", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto wire = from_hex(c.hex);
    WireReader in(wire);
    auto decoded = decode_frame(in);
    // An empty expected list marks a case that must fail with FrameEncodingError.
    if (c.ranges.empty()) {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().kind(), TransportErrorCode::FrameEncodingError);
      continue;
    }
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    const auto& frame = std::get<AckFrame>(*decoded);
    // largest_acknowledged is the top of the first range, and iteration yields the ranges highest
    // first.
    EXPECT_EQ(frame.largest_acknowledged(), c.ranges.front().largest);
    EXPECT_EQ(std::vector<AckRange>(frame.ranges.begin(), frame.ranges.end()), c.ranges);
  }
}

TEST(AckFrame, DecodedRangesIterateLikeTheIntervalsTheyCameFrom) {
  // 1, 199 and 489 missing packets between the ranges, a 4000-wide first range and a range
  // reaching 0 put values of several varint widths through the codec.
  const AckRange ranges[] = {{1000, 5000}, {700, 998}, {500, 500}, {0, 10}};
  std::vector<std::uint8_t> buf(64);
  WireWriter out(buf);
  ASSERT_TRUE(encode_frame(out, ack(ranges, 7)));
  WireReader in(out.written());
  auto decoded = decode_frame(in);
  ASSERT_TRUE(decoded);
  const auto& frame = std::get<AckFrame>(*decoded);
  EXPECT_EQ(frame.ranges.size(), 4u);
  EXPECT_EQ(std::vector<AckRange>(frame.ranges.begin(), frame.ranges.end()),
            std::vector<AckRange>(std::begin(ranges), std::end(ranges)));
  // The raw delay is scaled by 2 to the exponent: 7 × 2^3 = 56 microseconds.
  EXPECT_EQ(frame.ack_delay_duration(3), Duration::microseconds(56));
  // kVarintMax scaled by 2^20 cannot be held, so the duration comes back infinite instead of
  // overflowing.
  EXPECT_TRUE(AckFrame{.ack_delay = kVarintMax}.ack_delay_duration(20).is_infinite());
}

TEST(FrameCodec, EncoderRefusesFramesAReceiverWouldReject) {
  const AckRange overlapping[] = {{5, 10}, {3, 5}};
  const AckRange adjacent[] = {{5, 10}, {1, 4}};  // no unacknowledged packet between
  const AckRange inverted[] = {{10, 5}};
  struct Case {
    const char* what;
    Frame frame;
    EncodeErrorKind kind;
  };
  // Values beyond the varint range are ValueTooLarge; the rest fit the wire form but would be
  // rejected by a receiver, and are InvalidValue.
  const Case cases[] = {
      {"ACK without ranges", AckFrame{}, EncodeErrorKind::InvalidValue},
      {"ACK overlapping", ack(overlapping, 0), EncodeErrorKind::InvalidValue},
      {"ACK adjacent", ack(adjacent, 0), EncodeErrorKind::InvalidValue},
      {"ACK inverted", ack(inverted, 0), EncodeErrorKind::InvalidValue},
      {"empty NEW_TOKEN", NewTokenFrame{}, EncodeErrorKind::InvalidValue},
      {"empty connection ID", NewConnectionIdFrame{}, EncodeErrorKind::InvalidValue},
      {"retire_prior_to above sequence", new_cid(1, 2), EncodeErrorKind::InvalidValue},
      {"MAX_STREAMS above 2^60", MaxStreamsFrame{true, kMaxStreamCount + 1},
       EncodeErrorKind::InvalidValue},
      {"MAX_DATA above 2^62-1", MaxDataFrame{kVarintMax + 1}, EncodeErrorKind::ValueTooLarge},
      {"STREAM past 2^62-1", StreamFrame{0, kVarintMax, text("x"), false, true},
       EncodeErrorKind::InvalidValue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> buf(64);
    WireWriter out(buf);
    auto size = encode_frame(out, c.frame);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().kind(), c.kind);
    EXPECT_EQ(out.position(), 0u);
  }
  // Between 3 and 5 only packet 4 is unacknowledged: the smallest gap the encoder accepts.
  const AckRange gap_of_one[] = {{5, 10}, {1, 3}};
  std::vector<std::uint8_t> buf(64);
  WireWriter out(buf);
  EXPECT_TRUE(encode_frame(out, ack(gap_of_one, 0)));
}

TEST(FrameCodec, FramesThatDoNotFitWriteNothing) {
  for (const auto& c : wire_cases()) {
    SCOPED_TRACE(c.name);
    const std::size_t size = encoded_size(c.frame);
    // One byte short of the exact size; each case encodes to at least one byte, so size - 1 cannot
    // wrap.
    std::vector<std::uint8_t> buf(size - 1);
    WireWriter out(buf);
    auto written = encode_frame(out, c.frame);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), EncodeErrorKind::BufferTooSmall);
    // A frame that does not fit leaves nothing partial in the buffer.
    EXPECT_EQ(out.position(), 0u);
  }
}

TEST(FrameCodec, MaxDataFillsTheSpaceExactlyOrAsCloseAsVarintsAllow) {
  const std::vector<std::uint8_t> data(20000, 0x61);
  // IDs 0, 64 and 16384 take 1, 2 and 4 varint bytes; offset 0 is left out of the frame, while
  // offsets 1 and 70000 take 1 and 4 bytes.
  for (const std::uint64_t id : {std::uint64_t{0}, std::uint64_t{64}, std::uint64_t{16384}}) {
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{70000}}) {
      for (const bool has_length : {true, false}) {
        for (std::size_t space = 0; space < 80; ++space) {
          SCOPED_TRACE(testing::Message() << "id " << id << " offset " << offset << " length "
                                          << has_length << " space " << space);
          // The largest payload whose whole frame fits in space, or nothing when even an empty
          // frame does not fit.
          const auto n = max_stream_data(space, id, offset, has_length);
          const auto frame = [&](std::size_t k) {
            return Frame(StreamFrame{id, offset, ByteSpan(data).first(k), false, has_length});
          };
          if (!n) {
            EXPECT_GT(encoded_size(frame(0)), space);
            continue;
          }
          EXPECT_LE(encoded_size(frame(*n)), space);
          // One byte more must overflow, so n is the maximum; because the Length varint can widen,
          // the frame with n bytes may still fall a byte short of space.
          EXPECT_GT(encoded_size(frame(*n + 1)), space);
        }
      }
    }
    // Around the point where the Length field grows from one byte to two.
    for (std::size_t space = 60; space < 80; ++space) {
      // Here the loop variable serves as the CRYPTO offset.
      const auto n = max_crypto_data(space, id);
      ASSERT_TRUE(n);
      EXPECT_LE(encoded_size(Frame(CryptoFrame{id, ByteSpan(data).first(*n)})), space);
      EXPECT_GT(encoded_size(Frame(CryptoFrame{id, ByteSpan(data).first(*n + 1)})), space);
    }
  }
  // 1 type byte and 1 ID byte leave 16398; a payload of 16394 needs a 4-byte Length because 2-byte
  // varints stop at 16383, hence 16400 - 2 - 4.
  EXPECT_EQ(max_stream_data(16400, 0, 0, true), 16400u - 2 - 4);
}

TEST(FrameRules, WhereEachFrameTypeMayAppear) {
  struct Case {
    std::uint64_t type;
    bool initial, zero_rtt, handshake, one_rtt;
  };
  namespace ft = frame_type;
  // Each row says whether the type may appear in Initial, 0-RTT, Handshake and 1-RTT packets; the
  // unknown type 0x21 may appear in none.
  const Case cases[] = {
      {ft::kPadding, true, true, true, true},
      {ft::kPing, true, true, true, true},
      {ft::kAck, true, false, true, true},
      {ft::kAckEcn, true, false, true, true},
      {ft::kCrypto, true, false, true, true},
      {ft::kConnectionCloseTransport, true, true, true, true},
      {ft::kConnectionCloseApplication, false, true, false, true},
      {ft::kStream | 0x07, false, true, false, true},
      {ft::kResetStream, false, true, false, true},
      {ft::kMaxStreamsUni, false, true, false, true},
      {ft::kNewConnectionId, false, true, false, true},
      {ft::kPathChallenge, false, true, false, true},
      {ft::kNewToken, false, false, false, true},
      {ft::kRetireConnectionId, false, false, false, true},
      {ft::kPathResponse, false, false, false, true},
      {ft::kHandshakeDone, false, false, false, true},
      {ft::kDatagram, false, true, false, true},
      {0x21, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << frame_type_name(c.type) << " 0x" << std::hex << c.type);
    // Expands one row into its four packet types, in the order of the Case fields.
    const std::pair<PacketType, bool> expected[] = {{PacketType::Initial, c.initial},
                                                    {PacketType::ZeroRtt, c.zero_rtt},
                                                    {PacketType::Handshake, c.handshake},
                                                    {PacketType::OneRtt, c.one_rtt}};
    for (const auto& [packet, allowed] : expected) {
      auto check = check_frame_allowed(c.type, packet);
      EXPECT_EQ(check.has_value(), allowed) << packet_type_name(packet);
      if (!allowed) {
        // A type in the wrong packet is ProtocolViolation naming that type.
        EXPECT_EQ(check.error().kind(), TransportErrorCode::ProtocolViolation);
        EXPECT_EQ(check.error().frame_type(), c.type);
      }
    }
  }
}

TEST(FrameRules, AckElicitingAndProbingFrames) {
  // Walks every type up to 0x31, checking each one frame_traits knows against the two lists below.
  for (std::uint64_t type = 0; type <= 0x31; ++type) {
    const FrameTraits traits = frame_traits(type);
    if (!traits.known) continue;
    SCOPED_TRACE(frame_type_name(type));
    // Only PADDING, the ACK types and the CONNECTION_CLOSE types fail to elicit an acknowledgment.
    const bool not_eliciting = type == frame_type::kPadding || type == frame_type::kAck ||
                               type == frame_type::kAckEcn ||
                               type == frame_type::kConnectionCloseTransport ||
                               type == frame_type::kConnectionCloseApplication;
    // Exactly these four types count as probing; every other known type does not.
    const bool probing = type == frame_type::kPadding || type == frame_type::kNewConnectionId ||
                         type == frame_type::kPathChallenge || type == frame_type::kPathResponse;
    EXPECT_EQ(traits.ack_eliciting, !not_eliciting);
    EXPECT_EQ(traits.probing, probing);
  }
  // 0x1f and 0x2f lie inside the walked range yet are unknown, so the known check above does skip
  // real values.
  EXPECT_FALSE(frame_traits(0x1f).known);
  EXPECT_FALSE(frame_traits(0x2f).known);
}

}  // namespace
}  // namespace varn::quic
