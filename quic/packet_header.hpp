// QUIC packet headers: parsing what arrives, writing what leaves.
//
// Receiving happens in two steps. `parse_invariant_header` reads only the
// version-independent fields (form, version, connection IDs), which is all an
// endpoint needs to route a datagram or answer an unknown version. Then
// `parse_packet` reads one QUIC version 1 packet: its type, connection IDs,
// token, the Length field and where the protected packet number starts. The
// packet number, its length, the key phase and the reserved bits stay hidden
// until header protection is removed (see header_protection.hpp), so a
// `PacketView` reports the first byte exactly as it arrived.
//
// Writing: `write_long_header` and `write_short_header` put an unprotected
// header into a `WireWriter` and return a `HeaderLayout` saying where the
// Length and packet number fields are. The Length is reserved on a fixed
// number of bytes and filled by `set_packet_length` once the payload is known.
//
// Invariants: parsing never reads outside the given bytes; every span in a
// `PacketView` lies inside `PacketView::packet`; a long header packet with a
// packet number never claims more bytes than the datagram holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quic/version.hpp"
#include "quic/wire_buffer.hpp"
#include "runtime/error.hpp"
#include "runtime/result.hpp"

namespace varn::quic {

enum class PacketType : std::uint8_t {
  Initial,
  ZeroRtt,
  Handshake,
  Retry,
  VersionNegotiation,
  OneRtt,
};

std::string_view packet_type_name(PacketType type);

// Initial, 0-RTT, Handshake and 1-RTT packets carry a protected packet number
// and frames; Retry and Version Negotiation packets carry neither.
constexpr bool has_packet_number(PacketType type) {
  return type != PacketType::Retry && type != PacketType::VersionNegotiation;
}

// Why a packet cannot be parsed. Each of these means the packet (and, in a
// coalesced datagram, everything after it) is dropped; none is a connection
// error.
enum class PacketErrorKind {
  Truncated,             // the bytes end inside a header field
  FixedBitZero,          // the QUIC bit is 0 and the grease extension is not in use
  ConnectionIdTooLong,   // a version 1 connection ID longer than 20 bytes
  UnsupportedVersion,    // a long header of a version other than 1
  LengthBeyondDatagram,  // the Length field runs past the end of the datagram
  EmptyRetryToken,       // a Retry packet without a token
  InvalidVersionList,    // a Version Negotiation list that is empty or not whole versions
};

class PacketError : public ErrorRecord<PacketError, PacketErrorKind> {
 public:
  using ErrorRecord::ErrorRecord;
  static constexpr std::string_view kTypeName = "PacketError";
  static std::string_view kind_name(PacketErrorKind kind);
};

// First-byte bits.
inline constexpr std::uint8_t kHeaderFormBit = 0x80;
inline constexpr std::uint8_t kFixedBit = 0x40;
inline constexpr std::uint8_t kSpinBit = 0x20;
inline constexpr std::uint8_t kKeyPhaseBit = 0x04;
inline constexpr std::uint8_t kPacketNumberLengthMask = 0x03;
inline constexpr std::uint8_t kLongReservedBits = 0x0c;
inline constexpr std::uint8_t kShortReservedBits = 0x18;

constexpr bool is_long_header(std::uint8_t first_byte) {
  return (first_byte & kHeaderFormBit) != 0;
}

// These read bits that header protection hides: use them on the first byte
// after protection is removed.
constexpr std::size_t packet_number_length_of(std::uint8_t first_byte) {
  return (first_byte & kPacketNumberLengthMask) + std::size_t{1};
}
constexpr std::uint8_t reserved_bits_of(std::uint8_t first_byte) {
  return first_byte & (is_long_header(first_byte) ? kLongReservedBits : kShortReservedBits);
}
constexpr bool key_phase_of(std::uint8_t first_byte) { return (first_byte & kKeyPhaseBit) != 0; }
// Not protected; short headers only.
constexpr bool spin_bit_of(std::uint8_t first_byte) { return (first_byte & kSpinBit) != 0; }

// The version-independent fields of the packet at the start of a datagram.
struct InvariantHeader {
  bool long_header = false;
  std::uint32_t version = 0;  // 0 for short headers, which carry none
  ByteSpan dcid{};            // up to 255 bytes in a long header of another version
  ByteSpan scid{};            // empty for short headers
};

// Reads the invariant fields. `short_dcid_length` is the length of the
// connection IDs this endpoint issues (short headers do not encode it).
Result<InvariantHeader, PacketError> parse_invariant_header(ByteSpan datagram,
                                                            std::size_t short_dcid_length);

struct ParseOptions {
  // The length of the connection IDs this endpoint issues.
  std::size_t short_dcid_length = 0;
  // Accept packets whose QUIC bit is 0: true once this endpoint advertised
  // grease_quic_bit.
  bool accept_zero_fixed_bit = false;
};

// One parsed packet; every span points into the bytes given to the parser.
struct PacketView {
  PacketType type = PacketType::OneRtt;
  // As received: for packets with a packet number, the low bits are still
  // header-protected.
  std::uint8_t first_byte = 0;
  std::uint32_t version = 0;  // kVersion1 for short headers
  ByteSpan dcid{};
  ByteSpan scid{};
  // Initial: the Token field. Retry: the Retry Token.
  ByteSpan token{};
  // Packets with a packet number: the offset of the packet number from the
  // start of the packet, and the bytes from there to the end of the packet
  // (the Length field of a long header).
  std::size_t pn_offset = 0;
  std::uint64_t length = 0;
  // Retry only.
  ByteSpan retry_integrity_tag{};
  // Version Negotiation only: the raw list, 4 bytes per version.
  ByteSpan supported_versions{};
  // The whole packet.
  ByteSpan packet{};
  // Where the packet starts in its datagram (set by CoalescedPackets).
  std::size_t datagram_offset = 0;

  std::size_t size() const { return packet.size(); }
  std::size_t supported_version_count() const { return supported_versions.size() / 4; }
  std::uint32_t supported_version(std::size_t index) const;
};

// Parses the QUIC version 1 (or Version Negotiation) packet at the start of
// `bytes`. For long headers with a Length field the packet ends where that
// field says; Retry, Version Negotiation and short header packets take all
// the bytes.
Result<PacketView, PacketError> parse_packet(ByteSpan bytes, const ParseOptions& options);

// Long header packets that carry a packet number: Initial, 0-RTT, Handshake.
struct LongHeaderSpec {
  PacketType type = PacketType::Initial;
  std::uint32_t version = kVersion1;
  ByteSpan dcid{};
  ByteSpan scid{};
  ByteSpan token{};  // Initial only; must be empty otherwise
  std::uint64_t packet_number = 0;
  std::size_t packet_number_length = 4;  // 1 to 4
  // Bytes reserved for the Length field: 1, 2, 4 or 8. Two bytes cover
  // every packet up to 16383 bytes.
  std::size_t length_field_size = 2;
  bool fixed_bit = true;
};

struct ShortHeaderSpec {
  ByteSpan dcid{};
  std::uint64_t packet_number = 0;
  std::size_t packet_number_length = 4;  // 1 to 4
  bool spin = false;
  bool key_phase = false;
  bool fixed_bit = true;
};

// Where the fields of a header just written are. Offsets count from the
// start of the packet; `start` is the writer position the packet began at.
struct HeaderLayout {
  std::size_t start = 0;
  std::size_t length_offset = 0;      // long headers
  std::size_t length_field_size = 0;  // 0 for short headers
  std::size_t pn_offset = 0;
  std::size_t pn_length = 0;

  // The header length, which is where the payload begins.
  std::size_t header_size() const { return pn_offset + pn_length; }
};

// Errors: BufferTooSmall; ValueTooLarge for connection IDs over 20 bytes or
// an oversized token; InvalidValue for a wrong packet type, a token on a
// packet other than Initial, or a bad field length.
Result<HeaderLayout, EncodeError> write_long_header(WireWriter& out, const LongHeaderSpec& spec);
Result<HeaderLayout, EncodeError> write_short_header(WireWriter& out, const ShortHeaderSpec& spec);

// Fills the Length field of a long header written at `layout.start` of
// `buffer`: `length` counts the packet number, the payload and the AEAD tag.
// ValueTooLarge when it does not fit the reserved field.
Result<void, EncodeError> set_packet_length(MutableByteSpan buffer, const HeaderLayout& layout,
                                            std::uint64_t length);

// A Version Negotiation packet listing `versions`. `unused_bits` supplies the
// seven arbitrary low bits of the first byte (the caller's random choice); the
// 0x40 bit is always set so the packet looks like QUIC to demultiplexers.
Result<std::size_t, EncodeError> write_version_negotiation(WireWriter& out, ByteSpan dcid,
                                                           ByteSpan scid,
                                                           std::span<const std::uint32_t> versions,
                                                           std::uint8_t unused_bits);

// Splits a datagram into the packets coalesced in it.
//
// Packets after the first whose Destination Connection ID differs from the
// first one's are skipped (and counted). A packet that cannot be parsed ends
// the iteration and is kept in error(); packets already returned stay valid.
class CoalescedPackets {
 public:
  CoalescedPackets(ByteSpan datagram, const ParseOptions& options)
      : datagram_(datagram), options_(options) {}

  // The next packet, or nullopt when none is left.
  std::optional<PacketView> next();

  const std::optional<PacketError>& error() const { return error_; }
  std::size_t skipped() const { return skipped_; }

 private:
  ByteSpan datagram_{};
  ParseOptions options_;
  std::size_t offset_ = 0;
  ByteSpan first_dcid_{};
  bool started_ = false;
  std::size_t skipped_ = 0;
  std::optional<PacketError> error_;
};

}  // namespace varn::quic
