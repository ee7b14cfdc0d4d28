// Packet headers: writing and parsing each packet type, the invariant fields
// used for routing, coalesced datagrams, and stateless resets.
#include "quic/packet_header.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "quic/stateless_reset.hpp"
#include "tests/quic/hex.hpp"

namespace varn::quic {
namespace {

using test::from_hex;
using test::to_hex;

// A long header packet with `payload_size` bytes after the packet number
// (standing in for the sealed payload).
std::vector<std::uint8_t> long_packet(const LongHeaderSpec& spec, std::size_t payload_size,
                                      HeaderLayout* layout_out = nullptr) {
  // The 2048-byte buffer caps header plus payload; resizing to the writer's position drops the
  // unused tail, so the returned packet ends exactly where its Length field says.
  std::vector<std::uint8_t> packet(2048);
  WireWriter out(packet);
  auto layout = write_long_header(out, spec);
  EXPECT_TRUE(layout);
  EXPECT_TRUE(out.write_zeros(payload_size));
  packet.resize(out.position());
  // Length counts the packet number bytes plus the payload, e.g. 4 + 30 = 34; no tag is added
  // because the zero bytes already stand in for the sealed payload.
  EXPECT_TRUE(set_packet_length(packet, *layout, spec.packet_number_length + payload_size));
  if (layout_out != nullptr) *layout_out = *layout;
  return packet;
}

// One header shape to round-trip; the sizes become runs of filler bytes and the packet number
// length to write.
struct LongCase {
  PacketType type;
  std::size_t dcid_size, scid_size, token_size, pn_length;
};

// Covers empty and 20-byte connection IDs, empty and non-empty tokens, and each packet number
// length from 1 to 4, over the three long types a writer may produce.
TEST(LongHeader, WrittenHeadersParseBack) {
  const LongCase cases[] = {
      {PacketType::Initial, 8, 8, 0, 4},     {PacketType::Initial, 20, 0, 33, 1},
      {PacketType::Initial, 0, 20, 1, 2},    {PacketType::ZeroRtt, 8, 5, 0, 3},
      {PacketType::Handshake, 20, 20, 0, 2}, {PacketType::Handshake, 0, 0, 0, 1},
  };
  // SCOPED_TRACE tags each failure with the case that produced it.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << packet_type_name(c.type) << " dcid " << c.dcid_size
                                    << " scid " << c.scid_size << " token " << c.token_size);
    // Distinct fill bytes per field, so a parser that swaps DCID, SCID or token shows up as a hex
    // mismatch.
    const std::vector<std::uint8_t> dcid(c.dcid_size, 0xd1), scid(c.scid_size, 0x5c),
        token(c.token_size, 0x70);
    // Every case uses the same packet number; only its encoded length varies.
    LongHeaderSpec spec{.type = c.type,
                        .dcid = dcid,
                        .scid = scid,
                        .token = token,
                        .packet_number = 0x01020304,
                        .packet_number_length = c.pn_length};
    HeaderLayout layout;
    // The layout is kept so the parser's packet number offset can be checked against the writer's.
    const auto packet = long_packet(spec, 30, &layout);
    // Trailing bytes belong to the next coalesced packet, not this one.
    auto datagram = packet;
    // Seven trailing bytes make the datagram longer than the packet; the parser must stop where
    // Length ends.
    datagram.insert(datagram.end(), 7, 0xee);

    // Default options leave the fixed-bit check on.
    auto view = parse_packet(datagram, ParseOptions{});
    ASSERT_TRUE(view) << view.error().to_string();
    EXPECT_EQ(view->type, c.type);
    EXPECT_EQ(view->version, kVersion1);
    // Comparing hex strings makes failures print readable bytes instead of vector dumps.
    EXPECT_EQ(to_hex(view->dcid), to_hex(dcid));
    EXPECT_EQ(to_hex(view->scid), to_hex(scid));
    EXPECT_EQ(to_hex(view->token), to_hex(token));
    EXPECT_EQ(view->pn_offset, layout.pn_offset);
    // Length covers only the packet number and payload, e.g. 2 + 30 = 32 for the Handshake case
    // with a 2-byte number.
    EXPECT_EQ(view->length, c.pn_length + 30);
    // Equal to the unpadded packet, so the seven extra bytes are not counted.
    EXPECT_EQ(view->size(), packet.size());
    // The first byte is still protected on the wire, but here it is clear.
    EXPECT_EQ(packet_number_length_of(view->first_byte), c.pn_length);
    EXPECT_EQ(reserved_bits_of(view->first_byte), 0);
  }
}

// Each refused spec must also leave the writer untouched, so a caller can retry with another spec
// in the same buffer.
TEST(LongHeader, WriterRefusesWhatCannotBeSent) {
  std::vector<std::uint8_t> buf(256);
  const std::vector<std::uint8_t> long_id(21), token(4);
  struct Case {
    const char* what;
    LongHeaderSpec spec;
    EncodeErrorKind kind;
  };
  // Designated initializers set only the field under test; all other fields keep their defaults,
  // which succeed in the larger buffer.
  const Case cases[] = {
      {"21-byte dcid", {.dcid = long_id}, EncodeErrorKind::ValueTooLarge},
      {"token on Handshake",
       {.type = PacketType::Handshake, .token = token},
       EncodeErrorKind::InvalidValue},
      {"Retry type", {.type = PacketType::Retry}, EncodeErrorKind::InvalidValue},
      {"5-byte packet number", {.packet_number_length = 5}, EncodeErrorKind::InvalidValue},
      {"3-byte Length", {.length_field_size = 3}, EncodeErrorKind::InvalidValue},
  };
  // A fresh writer per case keeps position checks independent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WireWriter out(buf);
    auto layout = write_long_header(out, c.spec);
    ASSERT_FALSE(layout);
    EXPECT_EQ(layout.error().kind(), c.kind);
    // Position 0 shows the writer validates before emitting anything.
    EXPECT_EQ(out.position(), 0u);
  }
  // Ten bytes cannot hold the default header, so size is checked before writing, again with
  // nothing written.
  std::vector<std::uint8_t> small(10);
  WireWriter out(small);
  EXPECT_EQ(write_long_header(out, LongHeaderSpec{}).error().kind(),
            EncodeErrorKind::BufferTooSmall);
  EXPECT_EQ(out.position(), 0u);

  // The reserved Length field bounds the packet: 2 bytes reach 16383.
  HeaderLayout layout;
  // Twenty payload bytes give a real layout whose reserved Length field is then rewritten in
  // place.
  auto packet = long_packet(LongHeaderSpec{}, 20, &layout);
  // With a 2-byte variable-length integer the largest value is 2^14 - 1 = 16383; 16384 would need
  // 4 bytes and is refused, not widened.
  EXPECT_TRUE(set_packet_length(packet, layout, 16383));
  EXPECT_EQ(set_packet_length(packet, layout, 16384).error().kind(),
            EncodeErrorKind::ValueTooLarge);
}

// Each hex case breaks one rule of the long header format; the parser must name that rule in its
// error kind rather than only failing.
TEST(LongHeader, MalformedInputIsRejected) {
  struct Case {
    const char* what;
    const char* hex;
    PacketErrorKind kind;
  };
  const Case cases[] = {
      {"fixed bit clear", "80000000010000000100", PacketErrorKind::FixedBitZero},
      {"21-byte dcid", "c00000000115000000000000000000000000000000000000000000000000",
       PacketErrorKind::ConnectionIdTooLong},
      {"unknown version", "c0ff00001d00000100", PacketErrorKind::UnsupportedVersion},
      {"Length past the end", "e000000001000005000000", PacketErrorKind::LengthBeyondDatagram},
      {"Length zero", "e0000000010000000102", PacketErrorKind::Truncated},
      {"token length past the end", "c0000000010000050102", PacketErrorKind::Truncated},
      {"Retry without token",
       "f0000000010000"
       "00112233445566778899aabbccddeeff",
       PacketErrorKind::EmptyRetryToken},
      {"Retry shorter than its tag", "f000000001000000112233", PacketErrorKind::Truncated},
  };
  // The hex is decoded per case so a mistyped vector aborts inside that case's trace.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto bytes = from_hex(c.hex);
    auto view = parse_packet(bytes, ParseOptions{});
    // ASSERT stops the case before error() is read on a success.
    ASSERT_FALSE(view);
    EXPECT_EQ(view.error().kind(), c.kind);
  }
  // With grease_quic_bit advertised, a clear fixed bit is fine.
  const auto greased = from_hex("a00000000100000100");
  // The option lets a peer that negotiated greasing send packets with the fixed bit clear; the
  // same parser then accepts them.
  EXPECT_TRUE(parse_packet(greased, ParseOptions{.accept_zero_fixed_bit = true}));
}

// Cutting a valid packet at every length from 0 to size - 1 must always fail with one of two
// kinds: Truncated when a field is cut off, LengthBeyondDatagram once Length is read but points
// past the end.
TEST(LongHeader, EveryTruncationFailsCleanly) {
  const std::vector<std::uint8_t> dcid(8, 1), scid(8, 2), token(5, 3);
  const auto packet = long_packet({.dcid = dcid, .scid = scid, .token = token}, 30);
  for (std::size_t n = 0; n < packet.size(); ++n) {
    // The span keeps the original bytes; only the view shrinks.
    auto view = parse_packet(std::span(packet).first(n), ParseOptions{});
    ASSERT_FALSE(view) << n;
    EXPECT_TRUE(view.error().kind() == PacketErrorKind::Truncated ||
                view.error().kind() == PacketErrorKind::LengthBeyondDatagram)
        << n;
  }
}

// All four combinations of spin and key phase bits must survive a write and parse.
TEST(ShortHeader, BitsAndConnectionId) {
  const auto dcid = from_hex("a1a2a3a4a5");
  for (const bool spin : {false, true}) {
    for (const bool key_phase : {false, true}) {
      std::vector<std::uint8_t> packet(64);
      WireWriter out(packet);
      auto layout = write_short_header(out, {.dcid = dcid,
                                             .packet_number = 0xabcdef,
                                             .packet_number_length = 3,
                                             .spin = spin,
                                             .key_phase = key_phase});
      ASSERT_TRUE(layout);
      // Offset 6 is one first byte plus the 5-byte connection ID; header_size 9 adds the 3 packet
      // number bytes.
      EXPECT_EQ(layout->pn_offset, 6u);
      EXPECT_EQ(layout->header_size(), 9u);
      EXPECT_EQ(to_hex(std::span(packet).subspan(6, 3)), "abcdef");

      // A short header carries no connection ID length, so the receiver supplies the length it
      // issued.
      auto view = parse_packet(packet, ParseOptions{.short_dcid_length = 5});
      ASSERT_TRUE(view);
      EXPECT_EQ(view->type, PacketType::OneRtt);
      EXPECT_EQ(to_hex(view->dcid), "a1a2a3a4a5");
      EXPECT_EQ(view->pn_offset, 6u);
      // A short header has no Length field, so the packet runs to the end of the 64-byte buffer.
      EXPECT_EQ(view->size(), packet.size());
      EXPECT_EQ(spin_bit_of(view->first_byte), spin);
      EXPECT_EQ(key_phase_of(view->first_byte), key_phase);
      EXPECT_EQ(packet_number_length_of(view->first_byte), 3u);
    }
  }
  // The connection ID length comes from the receiver; nothing may follow it.
  const auto header_only = from_hex("40a1a2a3a4a5");
  // At least one byte must follow the connection ID, so a packet ending right after it is
  // truncated.
  EXPECT_EQ(parse_packet(header_only, {.short_dcid_length = 5}).error().kind(),
            PacketErrorKind::Truncated);
  // Same shape but the first byte lacks the fixed bit, which is reported before anything else.
  EXPECT_EQ(parse_packet(from_hex("00a1a2a3a4a5ff"), {.short_dcid_length = 5}).error().kind(),
            PacketErrorKind::FixedBitZero);
}

// The invariant parse reads only fields that hold across versions, so routing works for packets
// the full parser refuses.
TEST(InvariantHeader, ReadsAnyVersionForRouting) {
  // A long header of an unknown version with 30-byte connection IDs: too
  // long for version 1, but it must be answered with Version Negotiation.
  std::vector<std::uint8_t> packet = from_hex("c01a2a3a4a1e");
  packet.insert(packet.end(), 30, 0xd0);
  packet.push_back(30);
  packet.insert(packet.end(), 30, 0x5c);
  packet.insert(packet.end(), 1200 - packet.size(), 0);
  // The second argument is the short-header connection ID length; a long header carries its own
  // lengths.
  auto invariant = parse_invariant_header(packet, 8);
  ASSERT_TRUE(invariant);
  EXPECT_TRUE(invariant->long_header);
  EXPECT_EQ(invariant->version, 0x1a2a3a4au);
  EXPECT_EQ(invariant->dcid.size(), 30u);
  EXPECT_EQ(invariant->scid.size(), 30u);
  EXPECT_TRUE(is_reserved_version(invariant->version));
  // The full parse rejects the same bytes, because it applies version-1 rules the invariant parse
  // skips.
  EXPECT_EQ(parse_packet(packet, ParseOptions{}).error().kind(),
            PacketErrorKind::UnsupportedVersion);

  // Eleven bytes in all: a first byte, then ten more.
  const auto short_packet = from_hex("4401020304050607080900");
  auto routed = parse_invariant_header(short_packet, 8);
  ASSERT_TRUE(routed);
  EXPECT_FALSE(routed->long_header);
  EXPECT_EQ(to_hex(routed->dcid), "0102030405060708");
  // A claimed 11-byte connection ID needs 12 bytes, one more than the packet has.
  EXPECT_EQ(parse_invariant_header(short_packet, 11).error().kind(), PacketErrorKind::Truncated);
  EXPECT_FALSE(parse_invariant_header(from_hex("c0000000010801"), 0));
}

// Written then parsed back, so writer and parser must agree on the list layout.
TEST(VersionNegotiation, WriteAndParse) {
  std::vector<std::uint8_t> buf(128);
  WireWriter out(buf);
  const auto dcid = from_hex("0102"), scid = from_hex("030405");
  const std::uint32_t versions[] = {kVersion1, 0x6a7a8a9a};
  // On success it returns the number of bytes written; the trailing argument goes into the first
  // byte.
  auto size = write_version_negotiation(out, dcid, scid, versions, 0x15);
  ASSERT_TRUE(size);
  EXPECT_EQ(to_hex(out.written()), "d50000000002010203030405000000016a7a8a9a");

  auto view = parse_packet(out.written(), ParseOptions{});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->type, PacketType::VersionNegotiation);
  // Version 0 is what marks the packet as Version Negotiation.
  EXPECT_EQ(view->version, 0u);
  // The count comes from the bytes after the connection IDs, four per version.
  ASSERT_EQ(view->supported_version_count(), 2u);
  EXPECT_EQ(view->supported_version(0), kVersion1);
  EXPECT_EQ(view->supported_version(1), 0x6a7a8a9au);

  // An empty list or a partial version is not a valid answer; the fixed bit
  // does not matter here.
  EXPECT_EQ(parse_packet(from_hex("80000000000000"), {}).error().kind(),
            PacketErrorKind::InvalidVersionList);
  // Trailing bytes that are not a whole number of 4-byte versions are refused like an empty list.
  EXPECT_EQ(parse_packet(from_hex("80000000000000000001"), {}).error().kind(),
            PacketErrorKind::InvalidVersionList);
  // The writer likewise refuses to send an empty list.
  EXPECT_EQ(write_version_negotiation(out, dcid, scid, {}, 0).error().kind(),
            EncodeErrorKind::InvalidValue);
}

// A datagram of four packets where one carries a connection ID that is not ours; the iterator must
// step over it using its Length and report only the other three.
TEST(CoalescedPackets, SplitsByLengthAndSkipsForeignConnectionIds) {
  const auto dcid = from_hex("0011223344556677"), other = from_hex("8899aabbccddeeff");
  const auto initial = long_packet({.type = PacketType::Initial, .dcid = dcid}, 40);
  const auto foreign = long_packet({.type = PacketType::Handshake, .dcid = other}, 20);
  const auto handshake = long_packet({.type = PacketType::Handshake, .dcid = dcid}, 25);
  // A short header packet is built by hand: it has no Length field and so consumes the rest of the
  // datagram, which is why it comes last.
  std::vector<std::uint8_t> one_rtt = from_hex("41");
  one_rtt.insert(one_rtt.end(), dcid.begin(), dcid.end());
  one_rtt.insert(one_rtt.end(), 30, 0xaa);

  std::vector<std::uint8_t> datagram;
  for (const ByteSpan p :
       {ByteSpan(initial), ByteSpan(foreign), ByteSpan(handshake), ByteSpan(one_rtt)}) {
    datagram.insert(datagram.end(), p.begin(), p.end());
  }
  // Eight matches the connection ID of this connection; the foreign packet has the same length but
  // other bytes.
  CoalescedPackets packets(datagram, {.short_dcid_length = 8});
  const struct {
    PacketType type;
    std::size_t offset, size;
  } expected[] = {
      {PacketType::Initial, 0, initial.size()},
      {PacketType::Handshake, initial.size() + foreign.size(), handshake.size()},
      {PacketType::OneRtt, initial.size() + foreign.size() + handshake.size(), one_rtt.size()},
  };
  for (const auto& e : expected) {
    auto view = packets.next();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->type, e.type);
    EXPECT_EQ(view->datagram_offset, e.offset);
    EXPECT_EQ(view->size(), e.size);
  }
  // The end of the datagram ends iteration without an error; skipping a foreign packet is not one
  // either.
  EXPECT_FALSE(packets.next());
  EXPECT_FALSE(packets.error());
  EXPECT_EQ(packets.skipped(), 1u);
}

TEST(CoalescedPackets, StopsAtTheFirstUnparseablePacket) {
  const auto initial = long_packet({.dcid = from_hex("01")}, 40);
  auto datagram = initial;
  // Twelve zero bytes after the packet are read as the start of another packet whose fixed bit is
  // clear.
  datagram.insert(datagram.end(), 12, 0x00);  // zero padding after the packet
  CoalescedPackets packets(datagram, {});
  ASSERT_TRUE(packets.next());
  // The first packet is still delivered; iteration ends at the padding.
  EXPECT_FALSE(packets.next());
  ASSERT_TRUE(packets.error());
  EXPECT_EQ(packets.error()->kind(), PacketErrorKind::FixedBitZero);
  // After an error the iterator stays stopped rather than resyncing.
  EXPECT_FALSE(packets.next());
}

// A reset is recognised only by comparing the datagram's last 16 bytes with the token.
TEST(StatelessReset, WrittenResetsAreRecognisedByTheirToken) {
  const auto token = *StatelessResetToken::from(from_hex("00112233445566778899aabbccddeeff"));
  const auto other = *StatelessResetToken::from(from_hex("00112233445566778899aabbccddeefe"));
  // Twenty-five unpredictable bytes precede the token, so the reset is 25 + 16 = 41 bytes.
  const std::vector<std::uint8_t> random(25, 0xff);
  std::vector<std::uint8_t> buf(64);
  WireWriter out(buf);
  auto size = write_stateless_reset(out, random, token);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, 41u);
  const ByteSpan reset = out.written();
  // Top bits 01: fixed bit set, long-header bit clear, as in a 1-RTT packet.
  EXPECT_EQ(reset[0] & 0xc0, 0x40);  // looks like a short header
  EXPECT_TRUE(is_stateless_reset(reset, token));
  EXPECT_FALSE(is_stateless_reset(reset, other));
  EXPECT_EQ(stateless_reset_token_of(reset), token);

  // 21 bytes is the smallest reset; a shorter datagram is never one.
  std::vector<std::uint8_t> small(5, 0x41);
  small.insert(small.end(), token.bytes().begin(), token.bytes().end());
  EXPECT_TRUE(is_stateless_reset(small, token));
  EXPECT_FALSE(is_stateless_reset(std::span(small).subspan(1), token));
  WireWriter out2(buf);
  // Four random bytes would give a 20-byte reset, below the minimum, so the writer refuses it.
  EXPECT_EQ(write_stateless_reset(out2, std::span(random).first(4), token).error().kind(),
            EncodeErrorKind::InvalidValue);
  // A token must be exactly 16 bytes; two are refused.
  EXPECT_FALSE(StatelessResetToken::from(from_hex("0011")));
}

}  // namespace
}  // namespace varn::quic
