// Transport parameters: the published client parameters, round trips, and
// every rule a receiver enforces.
#include "quic/transport_parameters.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/quic/hex.hpp"

namespace varn::quic {
namespace {

using test::from_hex;
using test::to_hex;

// Encodes into a buffer sized by encoded_size and checks the encoder fills it exactly, so any
// mismatch between size estimate and output fails the caller's test.
std::vector<std::uint8_t> encode(const TransportParameters& params) {
  std::vector<std::uint8_t> buf(encoded_size(params));
  WireWriter out(buf);
  auto size = encode_transport_parameters(out, params);
  EXPECT_TRUE(size) << size.error().to_string();
  EXPECT_EQ(out.position(), buf.size());
  return buf;
}

TEST(TransportParameters, PublishedClientParametersDecode) {
  // From the sample client Initial's ClientHello.
  const auto bytes = from_hex(
      "0408ffffffffffffffff05048000ffff07048000ffff0801100104800075300901100f088394c8f03e515708"
      "06048000ffff");
  // The role is that of the sender. As the rejection cases show, decoding as Role::Client makes
  // server-only parameters an error.
  auto params = decode_transport_parameters(bytes, Role::Client);
  ASSERT_TRUE(params) << params.error().to_string();
  EXPECT_EQ(params->initial_max_data, kVarintMax);
  EXPECT_EQ(params->initial_max_stream_data_bidi_local, 0xffffu);
  EXPECT_EQ(params->initial_max_stream_data_bidi_remote, 0xffffu);
  EXPECT_EQ(params->initial_max_stream_data_uni, 0xffffu);
  EXPECT_EQ(params->initial_max_streams_bidi, 16u);
  EXPECT_EQ(params->initial_max_streams_uni, 16u);
  // max_idle_timeout() gives the millisecond field as a Duration.
  EXPECT_EQ(params->max_idle_timeout(), Duration::seconds(30));
  EXPECT_EQ(params->initial_source_connection_id->to_hex(), "8394c8f03e515708");
  // Absent parameters keep their defaults.
  EXPECT_EQ(params->max_udp_payload_size, 65527u);
  EXPECT_EQ(params->ack_delay_exponent, 3u);
  EXPECT_EQ(params->max_ack_delay(), Duration::milliseconds(25));
  EXPECT_EQ(params->active_connection_id_limit, 2u);
  EXPECT_FALSE(params->max_datagram_frame_size);
  EXPECT_FALSE(params->grease_quic_bit);
}

// Builds a set with every known parameter at a non-default value, several at their upper limits
// (ack_delay_exponent 20, max_ack_delay kMaxMaxAckDelayMs, initial_max_streams_uni 2^60). It adds
// one unknown extension with a value and one without, so a round trip exercises each field.
TransportParameters full_server_parameters() {
  TransportParameters p;
  p.original_destination_connection_id = ConnectionId::from(from_hex("8394c8f03e515708"));
  p.max_idle_timeout_ms = 30000;
  p.stateless_reset_token = StatelessResetToken::from(from_hex("00112233445566778899aabbccddeeff"));
  p.max_udp_payload_size = 1472;
  p.initial_max_data = 1 << 20;
  p.initial_max_stream_data_bidi_local = 1 << 18;
  p.initial_max_stream_data_bidi_remote = 1 << 17;
  p.initial_max_stream_data_uni = 1 << 16;
  p.initial_max_streams_bidi = 100;
  p.initial_max_streams_uni = std::uint64_t{1} << 60;
  p.ack_delay_exponent = 20;
  p.max_ack_delay_ms = kMaxMaxAckDelayMs;
  p.disable_active_migration = true;
  PreferredAddress address;
  address.ipv4_address = {192, 0, 2, 1};
  address.ipv4_port = 443;
  address.ipv6_address[0] = 0x20;
  address.ipv6_address[15] = 1;
  address.ipv6_port = 4433;
  address.connection_id = *ConnectionId::from(from_hex("0a0b0c0d"));
  address.stateless_reset_token =
      *StatelessResetToken::from(from_hex("ffeeddccbbaa99887766554433221100"));
  p.preferred_address = address;
  p.active_connection_id_limit = 8;
  p.initial_source_connection_id = ConnectionId::from(from_hex("f067a5502a4262b5"));
  p.retry_source_connection_id = ConnectionId::from(from_hex("01"));
  p.max_datagram_frame_size = 1200;
  p.grease_quic_bit = true;
  p.extensions.push_back({0x0f739bbc1b666d0d, {0x05}});
  p.extensions.push_back({0xff04de1b, {}});
  return p;
}

TEST(TransportParameters, EverythingRoundTrips) {
  const TransportParameters server = full_server_parameters();
  // Decoding as Role::Server permits the server-only fields set above. Equality compares every
  // field, extensions included.
  auto decoded = decode_transport_parameters(encode(server), Role::Server);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(*decoded, server);
  EXPECT_EQ(decoded->find_extension(0x0f739bbc1b666d0d)->value, std::vector<std::uint8_t>{0x05});
  // find_extension returns nullptr for an id that is not present.
  EXPECT_EQ(decoded->find_extension(0x1234), nullptr);

  TransportParameters client;
  // A client set needs initial_source_connection_id, and an empty ID counts as present.
  // max_datagram_frame_size 0 must read back as present, not absent.
  client.initial_source_connection_id = ConnectionId();
  client.max_datagram_frame_size = 0;
  client.initial_max_data = 1;
  auto client_decoded = decode_transport_parameters(encode(client), Role::Client);
  ASSERT_TRUE(client_decoded);
  EXPECT_EQ(*client_decoded, client);
}

TEST(TransportParameters, DefaultsAreNotSent) {
  TransportParameters p;
  p.initial_source_connection_id = ConnectionId();
  // Only the required empty initial_source_connection_id is written; every field left at its
  // default adds no bytes.
  EXPECT_EQ(to_hex(encode(p)), "0f00");
  p.max_datagram_frame_size = 0;  // present even at zero: it announces support
  p.grease_quic_bit = true;
  // Both fields are now written even though one is zero and the other is a flag with no value.
  EXPECT_EQ(to_hex(encode(p)), "0f002001006ab200");
}

// Each case holds a label for SCOPED_TRACE, the sender's role, and the encoded parameters in hex.
struct Rejected {
  const char* what;
  Role sender;
  const char* hex;
};

TEST(TransportParameters, ReceiverRejectsWithTransportParameterError) {
  // "0f00" is an empty initial_source_connection_id, "0000" an empty
  // original_destination_connection_id: the least a valid set holds.
  const Rejected cases[] = {
      {"duplicate known parameter", Role::Client, "0f000f00"},
      {"duplicate unknown parameter", Role::Client, "0f00404100404100"},
      {"duplicate reserved parameter", Role::Client, "0f001b001b00"},
      {"truncated id", Role::Client, "0f0040"},
      {"truncated length", Role::Client, "0f0004"},
      {"value shorter than its length", Role::Client, "0f00040201"},
      {"integer with a trailing byte", Role::Client, "0f0004020100"},
      {"integer with no bytes", Role::Client, "0f000400"},
      {"max_udp_payload_size 1199", Role::Client, "0f00030244af"},
      {"ack_delay_exponent 21", Role::Client, "0f000a0115"},
      {"max_ack_delay 2^14", Role::Client, "0f000b0480004000"},
      {"active_connection_id_limit 1", Role::Client, "0f000e0101"},
      {"initial_max_streams_bidi above 2^60", Role::Client, "0f000808d000000000000001"},
      {"initial_max_streams_uni above 2^60", Role::Client, "0f000908d000000000000001"},
      {"disable_active_migration with a value", Role::Client, "0f000c0100"},
      {"grease_quic_bit with a value", Role::Client, "0f006ab20100"},
      {"21-byte connection ID", Role::Client, "0f15000102030405060708090a0b0c0d0e0f1011121314"},
      {"15-byte stateless_reset_token", Role::Server, "0f000000020f000102030405060708090a0b0c0d0e"},
      {"preferred_address with an empty connection ID", Role::Server,
       "0f0000000d29c000020101bb2001000000000000000000000000000101bb00"
       "000102030405060708090a0b0c0d0e0f"},
      {"preferred_address shorter than its connection ID", Role::Server,
       "0f0000000d2cc000020101bb2001000000000000000000000000000101bb040a0b0c0d"
       "000102030405060708090a0b0c0d0e"},
      {"original_destination_connection_id from a client", Role::Client, "0f000000"},
      {"stateless_reset_token from a client", Role::Client,
       "0f000210000102030405060708090a0b0c0d0e0f"},
      {"preferred_address from a client", Role::Client,
       "0f000d2dc000020101bb2001000000000000000000000000000101bb040a0b0c0d"
       "000102030405060708090a0b0c0d0e0f"},
      {"retry_source_connection_id from a client", Role::Client, "0f001000"},
      {"no initial_source_connection_id", Role::Client, ""},
      {"server without original_destination_connection_id", Role::Server, "0f00"},
  };
  // Each case must fail, and with TransportParameterError specifically.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto params = decode_transport_parameters(from_hex(c.hex), c.sender);
    // ASSERT_FALSE stops the test at the first case that decodes, and SCOPED_TRACE names it.
    ASSERT_FALSE(params);
    EXPECT_EQ(params.error().kind(), TransportErrorCode::TransportParameterError);
  }
}

TEST(TransportParameters, LimitsThemselvesAreAccepted) {
  const char* cases[] = {
      "0f00030244b0",              // max_udp_payload_size 1200
      "0f000a0114",                // ack_delay_exponent 20
      "0f000b027fff",              // max_ack_delay 16383
      "0f000e0102",                // active_connection_id_limit 2
      "0f000808d000000000000000",  // initial_max_streams_bidi 2^60
      "0f000b0480000019",          // max_ack_delay 25 on four bytes
  };
  // Each value sits exactly at a limit whose next step is rejected above: 1200 vs 1199, 20 vs 21,
  // 16383 vs 2^14, 2 vs 1, 2^60 vs just above it. An integer in a longer encoding than needed is
  // also accepted.
  for (const char* hex : cases) {
    SCOPED_TRACE(hex);
    auto params = decode_transport_parameters(from_hex(hex), Role::Client);
    EXPECT_TRUE(params) << params.error().to_string();
  }
  // A preferred address is valid from a server.
  auto server = decode_transport_parameters(
      from_hex("0f0000000d2dc000020101bb2001000000000000000000000000000101bb040a0b0c0d"
               "000102030405060708090a0b0c0d0e0f"),
      Role::Server);
  ASSERT_TRUE(server) << server.error().to_string();
  // The expectations check fields read from inside the preferred address: IPv4 port 443 and
  // connection ID 0a0b0c0d.
  EXPECT_EQ(server->preferred_address->ipv4_port, 443u);
  EXPECT_EQ(server->preferred_address->connection_id.to_hex(), "0a0b0c0d");
}

TEST(TransportParameters, ReservedIdsAreDroppedAndUnknownOnesKept) {
  // 27 and 58 are reserved (31 * N + 27); the multipath id is unknown here.
  const auto bytes = from_hex("1b036162630f003a00cf739bbc1b666d0d0105");
  auto params = decode_transport_parameters(bytes, Role::Client);
  ASSERT_TRUE(params);
  // Reserved ids are parsed and dropped, so extensions holds only the unknown id with its one-byte
  // value.
  ASSERT_EQ(params->extensions.size(), 1u);
  EXPECT_EQ(params->extensions[0].id, 0x0f739bbc1b666d0du);
  EXPECT_EQ(params->extensions[0].value, std::vector<std::uint8_t>{0x05});
}

TEST(TransportParameters, EncoderRefusesParametersThatCannotBeSent) {
  struct Case {
    const char* what;
    TransportParameters params;
    EncodeErrorKind kind;
  };
  std::vector<Case> cases;
  {
    TransportParameters p;
    // Duplicate ids fail decoding, so the encoder refuses anything that would produce one: an
    // extension with a known id, or the same extension twice.
    p.extensions.push_back({transport_parameter_id::kMaxIdleTimeout, {0x01}});
    cases.push_back({"extension with a known id", p, EncodeErrorKind::InvalidValue});
  }
  {
    TransportParameters p;
    p.extensions = {{0x99, {}}, {0x99, {}}};
    cases.push_back({"repeated extension", p, EncodeErrorKind::InvalidValue});
  }
  {
    TransportParameters p;
    // kVarintMax + 1 does not fit a variable-length integer, hence ValueTooLarge.
    p.initial_max_data = kVarintMax + 1;
    cases.push_back({"integer above 2^62-1", p, EncodeErrorKind::ValueTooLarge});
  }
  {
    TransportParameters p;
    // A default PreferredAddress has no connection ID, which decoding rejects, so the encoder
    // refuses it too.
    p.preferred_address = PreferredAddress{};
    cases.push_back({"preferred address without connection ID", p, EncodeErrorKind::InvalidValue});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> buf(256);
    WireWriter out(buf);
    auto size = encode_transport_parameters(out, c.params);
    ASSERT_FALSE(size);
    EXPECT_EQ(size.error().kind(), c.kind);
    // On each failure the writer's position is still 0, so no partial output is left.
    EXPECT_EQ(out.position(), 0u);
  }
  const TransportParameters full = full_server_parameters();
  // One byte less than encoded_size is enough to fail with BufferTooSmall, again with nothing
  // written.
  std::vector<std::uint8_t> small(encoded_size(full) - 1);
  WireWriter out(small);
  EXPECT_EQ(encode_transport_parameters(out, full).error().kind(), EncodeErrorKind::BufferTooSmall);
  EXPECT_EQ(out.position(), 0u);
}

}  // namespace
}  // namespace varn::quic
