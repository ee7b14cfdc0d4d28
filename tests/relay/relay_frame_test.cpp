/*
 * Exercises the relay wire codec end to end. read_frame_type and write_frame_type handle the
 * variable-length tag that starts every frame. encode and encoded_len produce client and relay
 * messages, and decode_relay_to_client and decode_client_to_relay parse them back, each refusing
 * frame types that belong to the other direction or to the handshake. Relay-to-client decoding
 * takes the negotiated RelayProtocolVersion, because some frames are legal in only one version,
 * plus a KeyCache through which endpoint ids are validated. Later tests cover the size checks a
 * client applies before sending, Status texts, subprotocol tokens and Datagrams value semantics.
 */
#include "varn-relay/src/protos/relay.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/relay/frame_bytes.hpp"

namespace varn::relay {
namespace {

using testing::Bytes;
using testing::frame;
using testing::kNotAPoint;
using testing::test_key;
using M = RelayToClientMessage;
using C = ClientToRelayMessage;
using std::chrono::milliseconds;

// Two distinct valid keys, so a test can tell which id the decoder picked up from the frame.
const PublicKey kAlice = test_key(1);
const PublicKey kBob = test_key(2);
// Eight bytes, the exact body length Ping and Pong frames require; bodies of 7 or 9 bytes are
// refused further down.
constexpr PingData kPingData = {1, 2, 3, 4, 5, 6, 7, 8};

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The first two bits of the tag select a 1, 2, 4 or 8 byte big-endian field, and the remaining
// bits hold the value. For example, 0x40 0x09 is a two-byte field of value 9 (Ping), and 0x80 0x00
// 0x00 0x0d is a four-byte field of value 13 (Status). A field cut short yields UnexpectedEnd with
// tag 0. A complete field with no known type yields UnknownFrameType carrying the decoded value,
// even above 32 bits.
TEST(RelayFrameType, ReadsEveryLengthOfTheField) {
  struct Case {
    Bytes input;
    std::optional<FrameType> type;  // none: the error below
    FrameTypeErrorKind error = FrameTypeErrorKind::UnexpectedEnd;
    std::uint64_t tag = 0;
    // Number of bytes left after the tag, so 0x09 0xaa leaves the single byte 0xaa.
    std::size_t rest = 0;
  };
  // The nine-byte input is an eight-byte field of value 0 (ServerChallenge), which leaves its last
  // byte as rest.
  const Case cases[] = {
      {{0x09, 0xaa}, FrameType::Ping, {}, 0, 1},
      {{0x40, 0x09}, FrameType::Ping, {}, 0, 0},
      {{0x80, 0x00, 0x00, 0x0d}, FrameType::Status, {}, 0, 0},
      {{0xc0, 0, 0, 0, 0, 0, 0, 0x00, 0x01}, FrameType::ServerChallenge, {}, 0, 1},
      {{}, std::nullopt, FrameTypeErrorKind::UnexpectedEnd},
      {{0x40}, std::nullopt, FrameTypeErrorKind::UnexpectedEnd},
      {{0x80, 0x00, 0x00}, std::nullopt, FrameTypeErrorKind::UnexpectedEnd},
      {{0xc0, 0, 0, 0, 0, 0, 0}, std::nullopt, FrameTypeErrorKind::UnexpectedEnd},
      {{0x0e}, std::nullopt, FrameTypeErrorKind::UnknownFrameType, 14},
      {{0x3f}, std::nullopt, FrameTypeErrorKind::UnknownFrameType, 63},
      {{0x80, 0x01, 0x00, 0x00}, std::nullopt, FrameTypeErrorKind::UnknownFrameType, 0x10000},
      // Beyond 32 bits.
      {{0xc0, 0, 0, 0x01, 0, 0, 0, 0x09}, std::nullopt, FrameTypeErrorKind::UnknownFrameType,
       0x1'0000'0009},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    auto read = read_frame_type(c.input);
    if (c.type) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(read->type, *c.type);
      EXPECT_EQ(read->rest.size(), c.rest);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), c.error);
      // The tag is compared on every error, so an UnexpectedEnd must report 0 rather than a
      // partially read value.
      EXPECT_EQ(read.error().tag(), c.tag);
    }
  }
}

// Restarting (12) is written as one byte rather than a longer form. FrameTypeError texts do not
// include the tag, so 14 is absent from the message.
TEST(RelayFrameType, WritesOneByteAndNamesEachType) {
  Bytes out;
  write_frame_type(FrameType::Restarting, out);
  EXPECT_EQ(out, Bytes{0x0c});
  EXPECT_EQ(to_string(FrameType::ClientToRelayDatagramBatch), "ClientToRelayDatagramBatch");
  EXPECT_EQ(FrameTypeError(FrameTypeErrorKind::UnexpectedEnd).to_string(),
            "not enough bytes to parse frame type");
  EXPECT_EQ(FrameTypeError(FrameTypeErrorKind::UnknownFrameType, 14).to_string(),
            "frame type unknown");
}

// Every frame starts with its type byte. Datagram frames then carry the 32-byte key, one ECN byte
// (0 none, 1 ECT(1), 2 ECT(0), 3 CE, as the cases show), a big-endian two-byte segment size only
// for batch type 0x05, and then the raw contents. So 1200 is written 0x04 0xb0, while a segment
// size of zero falls back to a plain 0x04 datagram.
TEST(ClientToRelayFrame, EncodesTheWireLayout) {
  const Bytes contents = text_bytes("abc");
  struct Case {
    const char* name;
    C message;
    Bytes expected;
  };
  const Case cases[] = {
      {"ping", C{C::Ping{kPingData}}, frame({0x09, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"pong", C{C::Pong{kPingData}}, frame({0x0a, 1, 2, 3, 4, 5, 6, 7, 8})},
      {"plain datagram", C{C::Datagrams{kAlice, Datagrams(contents)}},
       frame({0x04}).raw(kAlice.bytes()).u8(0x00).text("abc")},
      {"ECT(1)", C{C::Datagrams{kAlice, Datagrams(contents, std::nullopt, EcnCodepoint::Ect1)}},
       frame({0x04}).raw(kAlice.bytes()).u8(0x01).text("abc")},
      {"batch with ECT(0)",
       C{C::Datagrams{kBob, Datagrams(contents, std::uint16_t{1200}, EcnCodepoint::Ect0)}},
       frame({0x05}).raw(kBob.bytes()).u8(0x02).u8(0x04).u8(0xb0).text("abc")},
      {"batch with CE and a two-byte segment size",
       C{C::Datagrams{kBob, Datagrams(contents, std::uint16_t{0xfffe}, EcnCodepoint::Ce)}},
       frame({0x05}).raw(kBob.bytes()).u8(0x03).u8(0xff).u8(0xfe).text("abc")},
      {"segment size zero is none", C{C::Datagrams{kAlice, Datagrams(contents, std::uint16_t{0})}},
       frame({0x04}).raw(kAlice.bytes()).u8(0x00).text("abc")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {0xee};  // appends, keeping what was there
    encode(c.message, out);
    Bytes expected = {0xee};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(out, expected);
    // encoded_len must equal the bytes appended, not counting the 0xee already there, and
    // frame_type_of must agree with the first byte written.
    EXPECT_EQ(encoded_len(c.message), c.expected.size());
    EXPECT_EQ(frame_type_of(c.message), static_cast<FrameType>(c.expected[0]));
  }
}

// Relay-to-client datagrams use types 0x06 and 0x07 with the client-side layout. Only the low two
// ECN bits count, so 0x06 reads as 2, ECT(0). A body of just the 32 key bytes and the ECN byte
// decodes with empty contents, as does a 35-byte batch body. Restarting holds two big-endian
// 32-bit millisecond counts (0x03e8 = 1000, 0xea60 = 60000), and Status reads one code byte and
// ignores the rest.
TEST(RelayToClientFrame, DecodesEveryMessage) {
  // A 3000-byte body, twice the 1500 segment size it is paired with, shows that batch contents
  // come back whole.
  Bytes batch(3000, 0x5a);
  struct Case {
    const char* name;
    Bytes input;
    RelayProtocolVersion version;
    M expected;
  };
  const Case cases[] = {
      {"datagram", frame({0x06}).raw(kAlice.bytes()).u8(0x00).text("hello"),
       RelayProtocolVersion::V1, M{M::Datagrams{kAlice, Datagrams(text_bytes("hello"))}}},
      {"ECN uses only the low bits", frame({0x06}).raw(kAlice.bytes()).u8(0x06).text("x"),
       RelayProtocolVersion::V1,
       M{M::Datagrams{kAlice, Datagrams(text_bytes("x"), std::nullopt, EcnCodepoint::Ect0)}}},
      {"33 bytes: empty contents", frame({0x06}).raw(kAlice.bytes()).u8(0x00),
       RelayProtocolVersion::V2, M{M::Datagrams{kAlice, Datagrams(Bytes{})}}},
      {"batch", frame({0x07}).raw(kBob.bytes()).u8(0x03).u8(0x05).u8(0xdc).raw(batch),
       RelayProtocolVersion::V2,
       M{M::Datagrams{kBob, Datagrams(batch, std::uint16_t{1500}, EcnCodepoint::Ce)}}},
      {"batch of 35 bytes: empty contents",
       frame({0x07}).raw(kBob.bytes()).u8(0x01).u8(0x00).u8(0x10), RelayProtocolVersion::V2,
       M{M::Datagrams{kBob, Datagrams(Bytes{}, std::uint16_t{16}, EcnCodepoint::Ect1)}}},
      {"batch with segment size zero",
       frame({0x07}).raw(kBob.bytes()).u8(0x00).u8(0x00).u8(0x00).text("ab"),
       RelayProtocolVersion::V2, M{M::Datagrams{kBob, Datagrams(text_bytes("ab"))}}},
      {"endpoint gone", frame({0x08}).raw(kBob.bytes()), RelayProtocolVersion::V1,
       M{M::EndpointGone{kBob}}},
      {"ping", frame({0x09, 1, 2, 3, 4, 5, 6, 7, 8}), RelayProtocolVersion::V1,
       M{M::Ping{kPingData}}},
      {"ping with a two-byte type", frame({0x40, 0x09, 1, 2, 3, 4, 5, 6, 7, 8}),
       RelayProtocolVersion::V1, M{M::Ping{kPingData}}},
      {"pong", frame({0x0a, 1, 2, 3, 4, 5, 6, 7, 8}), RelayProtocolVersion::V2,
       M{M::Pong{kPingData}}},
      {"health", frame({0x0b}).text("relay overloaded \xc3\xa9"), RelayProtocolVersion::V1,
       M{M::Health{"relay overloaded \xc3\xa9"}}},
      {"health without text", frame({0x0b}), RelayProtocolVersion::V1, M{M::Health{""}}},
      {"restarting", frame({0x0c, 0x00, 0x00, 0x03, 0xe8, 0x00, 0x00, 0xea, 0x60}),
       RelayProtocolVersion::V1, M{M::Restarting{milliseconds(1000), milliseconds(60000)}}},
      {"restarting at the largest values", frame({0x0c}).repeat(8, 0xff), RelayProtocolVersion::V2,
       M{M::Restarting{milliseconds(0xffffffff), milliseconds(0xffffffff)}}},
      {"status healthy", frame({0x0d, 0x00}), RelayProtocolVersion::V2,
       M{M::Status{Status::healthy()}}},
      {"status same endpoint", frame({0x0d, 0x01}), RelayProtocolVersion::V2,
       M{M::Status{Status::same_endpoint_id_connected()}}},
      {"status unknown, extra bytes ignored", frame({0x0d, 0x07, 0xff, 0xff}),
       RelayProtocolVersion::V2, M{M::Status{Status::from_code(7)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh default KeyCache per case keeps the cases independent; alternate() prints the error
    // together with its cause.
    auto decoded = decode_relay_to_client(c.input, KeyCache(), c.version);
    ASSERT_TRUE(decoded) << decoded.error().alternate();
    EXPECT_EQ(*decoded, c.expected);
  }
}

// The limit counts the bytes after the type tag. A body of exactly kMaxPacketSize (32 key bytes,
// the ECN byte and kMaxPacketSize - 33 bytes of contents) is accepted, and one byte more is
// refused in the next test.
TEST(RelayToClientFrame, PayloadLimitIsInclusive) {
  const Bytes contents(kMaxPacketSize - 33, 0x11);
  const Bytes at_limit = frame({0x06}).raw(kAlice.bytes()).u8(0x00).raw(contents);
  ASSERT_EQ(at_limit.size(), 1 + kMaxPacketSize);
  auto decoded = decode_relay_to_client(at_limit, KeyCache(), RelayProtocolVersion::V2);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(std::get<M::Datagrams>(decoded->value).datagrams.contents().size(), contents.size());
}

// One expected decoding failure: the error kind, its display text and, optionally, the text of the
// wrapped cause.
struct DecodeErrorCase {
  const char* name;
  Bytes input;
  RelayProtocolVersion version;
  ErrorKind kind;
  std::string text;
  // The display text of the cause; empty when there is none.
  std::string cause = {};
};

// An empty cause in the case demands that the error carries no cause at all, so kinds that never
// wrap one are checked too.
void expect_decode_error(const DecodeErrorCase& c, const Result<RelayToClientMessage, Error>& got) {
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), c.kind);
  EXPECT_EQ(got.error().to_string(), c.text);
  if (c.cause.empty()) {
    EXPECT_EQ(got.error().cause(), nullptr);
  } else {
    ASSERT_NE(got.error().cause(), nullptr);
    EXPECT_EQ(got.error().cause()->to_string(), c.cause);
  }
}

// Size is checked before the tag is validated, so an oversized frame of client-to-relay type 0x04
// reports FrameTooLarge, where 65537 is the byte count after the tag. Handshake and
// client-to-relay types are refused, Health is allowed only under V1 and Status only under V2.
// Fixed-length bodies must match exactly: 32 bytes for EndpointGone, 8 for Ping and Restarting.
// Key and UTF-8 failures keep their underlying error as the cause.
TEST(RelayToClientFrame, RefusesMalformedFrames) {
  const auto v1 = RelayProtocolVersion::V1;
  const auto v2 = RelayProtocolVersion::V2;
  const DecodeErrorCase cases[] = {
      {"empty message", {}, v1, ErrorKind::FrameTypeError, "Error::FrameTypeError",
       "not enough bytes to parse frame type"},
      {"cut inside the type", {0x40}, v1, ErrorKind::FrameTypeError, "Error::FrameTypeError",
       "not enough bytes to parse frame type"},
      {"type 14", {0x0e}, v1, ErrorKind::FrameTypeError, "Error::FrameTypeError",
       "frame type unknown"},
      {"payload over the limit", frame({0x06}).repeat(kMaxPacketSize + 1, 0), v2,
       ErrorKind::FrameTooLarge, "Frame is too large, has 65537 bytes"},
      {"size is checked before the type", frame({0x04}).repeat(kMaxPacketSize + 1, 0), v2,
       ErrorKind::FrameTooLarge, "Frame is too large, has 65537 bytes"},
      {"client-to-relay type", frame({0x04}).raw(kAlice.bytes()).u8(0).text("x"), v1,
       ErrorKind::InvalidFrameType, "Invalid frame type: ClientToRelayDatagram"},
      {"handshake type after the handshake", frame({0x00}).repeat(16, 7), v2,
       ErrorKind::InvalidFrameType, "Invalid frame type: ServerChallenge"},
      {"confirm after the handshake", {0x02}, v2, ErrorKind::InvalidFrameType,
       "Invalid frame type: ServerConfirmsAuth"},
      {"datagram shorter than an id", frame({0x06}).repeat(31, 1), v1, ErrorKind::InvalidFrame,
       "Invalid frame encoding"},
      {"datagram without ECN byte", frame({0x06}).raw(kAlice.bytes()), v1,
       ErrorKind::InvalidFrame, "Invalid frame encoding"},
      {"batch of 34 bytes", frame({0x07}).raw(kAlice.bytes()).u8(0).u8(5), v2,
       ErrorKind::InvalidFrame, "Invalid frame encoding"},
      {"datagram from an invalid key", frame({0x06}).raw(kNotAPoint).u8(0).text("x"), v1,
       ErrorKind::InvalidPublicKey, "Invalid public key", "data is not a valid public key"},
      {"endpoint gone with an extra byte", frame({0x08}).raw(kAlice.bytes()).u8(0), v1,
       ErrorKind::InvalidFrame, "Invalid frame encoding"},
      {"endpoint gone too short", frame({0x08}).repeat(31, 1), v1, ErrorKind::InvalidFrame,
       "Invalid frame encoding"},
      {"endpoint gone with an invalid key", frame({0x08}).raw(kNotAPoint), v1,
       ErrorKind::InvalidPublicKey, "Invalid public key", "data is not a valid public key"},
      {"ping of 7 bytes", frame({0x09}).repeat(7, 0), v1, ErrorKind::InvalidFrame,
       "Invalid frame encoding"},
      {"ping of 9 bytes", frame({0x09}).repeat(9, 0), v1, ErrorKind::InvalidFrame,
       "Invalid frame encoding"},
      {"pong of 0 bytes", {0x0a}, v2, ErrorKind::InvalidFrame, "Invalid frame encoding"},
      {"health under V2", frame({0x0b}).text("x"), v2, ErrorKind::FrameNotAllowedInVersion,
       "Received a frame not allowed in this protocol version."},
      {"health that is not UTF-8", frame({0x0b, 0x61, 0xff, 0xfe}), v1,
       ErrorKind::InvalidProtocolMessageEncoding, "Invalid protocol message encoding",
       "invalid utf-8 sequence"},
      {"restarting of 7 bytes", frame({0x0c}).repeat(7, 0), v1, ErrorKind::InvalidFrame,
       "Invalid frame encoding"},
      {"restarting of 9 bytes", frame({0x0c}).repeat(9, 0), v1, ErrorKind::InvalidFrame,
       "Invalid frame encoding"},
      {"status under V1", {0x0d, 0x00}, v1, ErrorKind::FrameNotAllowedInVersion,
       "Received a frame not allowed in this protocol version."},
      {"status without a byte", {0x0d}, v2, ErrorKind::InvalidFrame, "Invalid frame encoding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_decode_error(c, decode_relay_to_client(c.input, KeyCache(), c.version));
  }
}

// The FrameTypeError wrapped in the decode error keeps the decoded tag, 14, which
// cause()->as<FrameTypeError>() recovers.
TEST(RelayToClientFrame, FrameTypeErrorKeepsTheTagAsCause) {
  auto got = decode_relay_to_client(Bytes{0x0e}, KeyCache(), RelayProtocolVersion::V2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().alternate(), "Error::FrameTypeError: frame type unknown");
  const auto* cause = got.error().cause()->as<FrameTypeError>();
  ASSERT_NE(cause, nullptr);
  EXPECT_EQ(cause->kind(), FrameTypeErrorKind::UnknownFrameType);
  EXPECT_EQ(cause->tag(), 14u);
}

// After a valid id is decoded, its bytes are in the supplied cache. A disabled cache still yields
// the message and still rejects kNotAPoint with InvalidPublicKey.
TEST(RelayToClientFrame, EndpointIdsGoThroughTheKeyCache) {
  KeyCache keys(4);
  const Bytes input = frame({0x06}).raw(kBob.bytes()).u8(0).text("x");
  ASSERT_TRUE(decode_relay_to_client(input, keys, RelayProtocolVersion::V2));
  EXPECT_TRUE(keys.contains(kBob.bytes()));
  // A disabled cache still parses, and still refuses a bad point.
  EXPECT_TRUE(decode_relay_to_client(input, KeyCache::disabled(), RelayProtocolVersion::V2));
  const Bytes bad = frame({0x08}).raw(kNotAPoint);
  auto refused = decode_relay_to_client(bad, KeyCache::disabled(), RelayProtocolVersion::V2);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidPublicKey);
}

// Whatever encode writes must decode to an equal message. Client messages go through
// decode_client_to_relay, which takes no version. Relay messages are paired with a version that
// permits them: Health with V1, Status with V2.
TEST(RelayFrames, RoundTripBothDirections) {
  const Bytes contents(1300, 0x42);
  const C client_messages[] = {
      C{C::Ping{kPingData}},
      C{C::Pong{{0, 0, 0, 0, 0, 0, 0, 0}}},
      C{C::Datagrams{kAlice, Datagrams(contents)}},
      C{C::Datagrams{kBob, Datagrams(contents, std::uint16_t{500}, EcnCodepoint::Ce)}},
  };
  for (const auto& message : client_messages) {
    Bytes wire;
    encode(message, wire);
    auto back = decode_client_to_relay(wire, KeyCache());
    ASSERT_TRUE(back) << back.error().alternate();
    EXPECT_EQ(*back, message) << ::testing::PrintToString(wire);
  }

  struct RelayCase {
    M message;
    RelayProtocolVersion version;
  };
  const RelayCase relay_messages[] = {
      {M{M::Datagrams{kAlice, Datagrams(contents, std::nullopt, EcnCodepoint::Ect1)}},
       RelayProtocolVersion::V1},
      {M{M::Datagrams{kBob, Datagrams(contents, std::uint16_t{1200}, EcnCodepoint::Ect0)}},
       RelayProtocolVersion::V2},
      {M{M::EndpointGone{kAlice}}, RelayProtocolVersion::V1},
      {M{M::Ping{kPingData}}, RelayProtocolVersion::V2},
      {M{M::Pong{kPingData}}, RelayProtocolVersion::V2},
      {M{M::Health{"disk full"}}, RelayProtocolVersion::V1},
      {M{M::Restarting{milliseconds(250), milliseconds(30000)}}, RelayProtocolVersion::V2},
      {M{M::Status{Status::from_code(200)}}, RelayProtocolVersion::V2},
  };
  for (const auto& c : relay_messages) {
    Bytes wire;
    encode(c.message, wire);
    EXPECT_EQ(wire.size(), encoded_len(c.message));
    EXPECT_EQ(wire[0], static_cast<std::uint8_t>(frame_type_of(c.message)));
    auto back = decode_relay_to_client(wire, KeyCache(), c.version);
    ASSERT_TRUE(back) << back.error().alternate();
    EXPECT_EQ(*back, c.message) << ::testing::PrintToString(wire);
  }
}

// Restarting durations are clamped to the 32-bit wire range. -5 ms is written as 0 and 2^40 ms as
// 0xffffffff, each in four big-endian bytes.
TEST(RelayFrames, RestartingSaturatesAtTheLargestWireValue) {
  Bytes wire;
  encode(M{M::Restarting{milliseconds(-5), milliseconds(1LL << 40)}}, wire);
  EXPECT_EQ(wire, Bytes(frame({0x0c, 0, 0, 0, 0}).repeat(4, 0xff)));
}

// The relay-side decoder mirrors the client one: relay-to-client and handshake types are refused,
// a batch needs both segment-size bytes, and oversized bodies fail with FrameTooLarge.
TEST(ClientToRelayFrame, RelaySideRefusesWhatAClientMayNotSend) {
  const auto v = RelayProtocolVersion::V2;
  const DecodeErrorCase cases[] = {
      {"relay-to-client type", frame({0x06}).raw(kAlice.bytes()).u8(0), v,
       ErrorKind::InvalidFrameType, "Invalid frame type: RelayToClientDatagram"},
      {"client auth after the handshake", frame({0x01}).repeat(97, 0), v,
       ErrorKind::InvalidFrameType, "Invalid frame type: ClientAuth"},
      {"batch of 34 bytes", frame({0x05}).raw(kAlice.bytes()).u8(0).u8(1), v,
       ErrorKind::InvalidFrame, "Invalid frame encoding"},
      {"to an invalid key", frame({0x04}).raw(kNotAPoint).u8(0).text("x"), v,
       ErrorKind::InvalidPublicKey, "Invalid public key", "data is not a valid public key"},
      {"ping of 9 bytes", frame({0x09}).repeat(9, 0), v, ErrorKind::InvalidFrame,
       "Invalid frame encoding"},
      {"over the limit", frame({0x04}).repeat(kMaxPacketSize + 1, 0), v, ErrorKind::FrameTooLarge,
       "Frame is too large, has 65537 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = decode_client_to_relay(c.input, KeyCache());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), c.kind);
    EXPECT_EQ(got.error().to_string(), c.text);
  }
}

// Unlike decoding, check_send measures the whole encoded frame, type byte included, against 65536.
// A plain datagram carries 34 bytes of framing, so 65502 bytes of contents make exactly 65536 and
// 65503 make 65537. A batch adds two segment-size bytes, lowering its contents limit to 65500.
// Empty contents are refused, and a Ping passes.
TEST(ClientToRelayFrame, SendChecks) {
  auto datagrams = [](std::size_t n, std::optional<std::uint16_t> segment = std::nullopt) {
    return C{C::Datagrams{kAlice, Datagrams(Bytes(n, 0x33), segment)}};
  };
  struct Case {
    const char* name;
    C message;
    std::optional<SendErrorKind> error;
    std::string text = {};
    std::size_t size = 0;
  };
  const Case cases[] = {
      {"exactly the limit", datagrams(65502), std::nullopt},
      {"one byte over", datagrams(65503), SendErrorKind::ExceedsMaxPacketSize,
       "Exceeds max packet size (65536): 65537", 65537},
      {"batch at the limit", datagrams(65500, 1200), std::nullopt},
      {"batch one byte over", datagrams(65501, 1200), SendErrorKind::ExceedsMaxPacketSize,
       "Exceeds max packet size (65536): 65537", 65537},
      {"empty contents", datagrams(0), SendErrorKind::EmptyPacket,
       "Attempted to send empty packet"},
      {"ping", C{C::Ping{kPingData}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_send(c.message);
    if (!c.error) {
      EXPECT_TRUE(checked) << checked.error().to_string();
      continue;
    }
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().kind(), *c.error);
    EXPECT_EQ(checked.error().to_string(), c.text);
    EXPECT_EQ(checked.error().size(), c.size);
  }
  EXPECT_EQ(SendError(SendErrorKind::StreamError).to_string(), "SendError::StreamError");
}

// Codes 0 and 1 map to named kinds. Any other code becomes Unknown, keeps its value through code()
// and shows it in the text.
TEST(RelayStatus, TextsForEveryKind) {
  EXPECT_EQ(Status::from_code(0).kind(), Status::Kind::Healthy);
  EXPECT_EQ(Status::from_code(0).to_string(),
            "The connection is healthy and has recovered from previous problems");
  EXPECT_EQ(Status::from_code(1).kind(), Status::Kind::SameEndpointIdConnected);
  EXPECT_EQ(Status::from_code(1).to_string(),
            "Another endpoint connected with the same endpoint id. No more messages will be "
            "received.");
  EXPECT_EQ(Status::from_code(7).kind(), Status::Kind::Unknown);
  EXPECT_EQ(Status::from_code(7).code(), 7);
  EXPECT_EQ(Status::from_code(7).to_string(), "Unsupported health message (7)");
}

// parse_subprotocol matches tokens exactly, with no case folding or trimming, and to_subprotocol
// round-trips every supported version. Versions are ordered, so V1 < V2.
TEST(RelayProtocolVersions, TokensMatchExactly) {
  const std::pair<std::string_view, std::optional<RelayProtocolVersion>> cases[] = {
      {"varn-relay-v1", RelayProtocolVersion::V1}, {"varn-relay-v2", RelayProtocolVersion::V2},
      {"VARN-RELAY-V1", std::nullopt},             {"varn-relay-v3", std::nullopt},
      {"varn-relay-v1 ", std::nullopt},            {"", std::nullopt},
  };
  for (const auto& [token, version] : cases) EXPECT_EQ(parse_subprotocol(token), version) << token;
  for (const auto version : kSupportedRelayProtocolVersions) {
    EXPECT_EQ(parse_subprotocol(to_subprotocol(version)), version);
  }
  EXPECT_LT(RelayProtocolVersion::V1, RelayProtocolVersion::V2);
}

// A zero segment size becomes none at construction, so it equals one built with nullopt. Copies
// share one contents buffer, yet equality compares contents, ECN and segment size by value.
TEST(RelayDatagrams, ZeroSegmentSizeIsNoneAndContentsAreShared) {
  const Datagrams a(Bytes{1, 2, 3}, std::uint16_t{0}, EcnCodepoint::Ce);
  EXPECT_EQ(a.segment_size(), std::nullopt);
  const Datagrams copy = a;
  EXPECT_EQ(copy.shared_contents().get(), a.shared_contents().get());
  EXPECT_EQ(copy, Datagrams(Bytes{1, 2, 3}, std::nullopt, EcnCodepoint::Ce));
  EXPECT_NE(copy, Datagrams(Bytes{1, 2, 3}, std::nullopt, EcnCodepoint::Ect0));
  EXPECT_NE(copy, Datagrams(Bytes{1, 2, 4}, std::nullopt, EcnCodepoint::Ce));
  EXPECT_NE(copy, Datagrams(Bytes{1, 2, 3}, std::uint16_t{2}, EcnCodepoint::Ce));
}

}  // namespace
}  // namespace varn::relay
