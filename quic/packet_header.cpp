/*
 * Parses QUIC packet headers from received bytes and writes unprotected headers for sending. On
 * receive, parse_invariant_header reads only the form, version and connection IDs. parse_packet
 * reads the first byte and hands off to parse_long, which passes Version Negotiation on to its own
 * routine, or to parse_short; each fills a PacketView whose spans point into the input. On send,
 * write_long_header and write_short_header check the spec and the writer's room before writing,
 * then return a HeaderLayout. For long headers the caller later passes that layout to
 * set_packet_length to fill the zeroed Length field. CoalescedPackets calls parse_packet on the
 * rest of a datagram and advances by each packet's size.
 */
#include "quic/packet_header.hpp"

#include "quic/connection_id.hpp"
#include "quic/packet_number.hpp"

namespace varn::quic {

namespace {

// The two long-header type bits are 0x30 of the first byte, so shifting right by 4 and masking
// with 0x03 yields a value from 0 to 3.
constexpr std::uint8_t kLongTypeShift = 4;

// Version Negotiation and 1-RTT map to 0xff. write_long_header rejects any result above 2, so
// those two and Retry (3) can never be written through it.
constexpr std::uint8_t long_type_bits(PacketType type) {
  switch (type) {
    case PacketType::Initial:
      return 0;
    case PacketType::ZeroRtt:
      return 1;
    case PacketType::Handshake:
      return 2;
    case PacketType::Retry:
      return 3;
    default:
      return 0xff;
  }
}

// The defaulted argument is evaluated at each call site, so every error records the line in this
// file that raised it rather than this helper.
PacketError error(PacketErrorKind kind,
                  std::source_location where = std::source_location::current()) {
  return PacketError(kind, where);
}

}  // namespace

std::string_view packet_type_name(PacketType type) {
  switch (type) {
    case PacketType::Initial:
      return "Initial";
    case PacketType::ZeroRtt:
      return "0-RTT";
    case PacketType::Handshake:
      return "Handshake";
    case PacketType::Retry:
      return "Retry";
    case PacketType::VersionNegotiation:
      return "VersionNegotiation";
    case PacketType::OneRtt:
      return "1-RTT";
  }
  return "?";
}

std::string_view PacketError::kind_name(PacketErrorKind kind) {
  switch (kind) {
    case PacketErrorKind::Truncated:
      return "Truncated";
    case PacketErrorKind::FixedBitZero:
      return "FixedBitZero";
    case PacketErrorKind::ConnectionIdTooLong:
      return "ConnectionIdTooLong";
    case PacketErrorKind::UnsupportedVersion:
      return "UnsupportedVersion";
    case PacketErrorKind::LengthBeyondDatagram:
      return "LengthBeyondDatagram";
    case PacketErrorKind::EmptyRetryToken:
      return "EmptyRetryToken";
    case PacketErrorKind::InvalidVersionList:
      return "InvalidVersionList";
  }
  return "?";
}

// Decodes entry `index` as big-endian, so bytes 00 00 00 01 give 1. Callers keep index below
// supported_version_count(), and parsing guarantees the list is a whole number of 4-byte entries.
std::uint32_t PacketView::supported_version(std::size_t index) const {
  const ByteSpan v = supported_versions.subspan(index * 4, 4);
  return (std::uint32_t{v[0]} << 24) | (std::uint32_t{v[1]} << 16) | (std::uint32_t{v[2]} << 8) |
         std::uint32_t{v[3]};
}

Result<InvariantHeader, PacketError> parse_invariant_header(ByteSpan datagram,
                                                            std::size_t short_dcid_length) {
  WireReader in(datagram);
  const auto first = in.read_u8();
  if (!first) return fail(error(PacketErrorKind::Truncated));
  InvariantHeader header;
  // Short headers do not encode the DCID length, so the caller's length is used; version stays 0
  // and scid stays empty.
  if (!is_long_header(*first)) {
    const auto dcid = in.read_bytes(short_dcid_length);
    if (!dcid) return fail(error(PacketErrorKind::Truncated));
    header.dcid = *dcid;
    return header;
  }
  header.long_header = true;
  const auto version = in.read_u32();
  // Each read runs only if the previous one succeeded, so the single check below reports
  // truncation at any field. No 20-byte cap applies here, because invariant fields allow up to 255
  // bytes in any version.
  const auto dcid_length = version ? in.read_u8() : std::nullopt;
  const auto dcid = dcid_length ? in.read_bytes(*dcid_length) : std::nullopt;
  const auto scid_length = dcid ? in.read_u8() : std::nullopt;
  const auto scid = scid_length ? in.read_bytes(*scid_length) : std::nullopt;
  if (!scid) return fail(error(PacketErrorKind::Truncated));
  header.version = *version;
  header.dcid = *dcid;
  header.scid = *scid;
  return header;
}

namespace {

// Everything after the SCID is the version list, which must be non-empty and whole: 8 bytes give
// two versions, while 10 bytes fail. The packet spans all the input because Version Negotiation
// has no Length field.
Result<PacketView, PacketError> parse_version_negotiation(WireReader& in, PacketView view) {
  const ByteSpan list = in.rest();
  if (list.empty() || list.size() % 4 != 0) {
    return fail(error(PacketErrorKind::InvalidVersionList));
  }
  view.type = PacketType::VersionNegotiation;
  view.supported_versions = list;
  view.packet = in.whole();
  return view;
}

Result<PacketView, PacketError> parse_long(WireReader& in, std::uint8_t first,
                                           const ParseOptions& options) {
  PacketView view;
  view.first_byte = first;
  const auto version = in.read_u32();
  if (!version) return fail(error(PacketErrorKind::Truncated));
  view.version = *version;

  // Connection IDs of any length are legal in Version Negotiation; version 1
  // caps them at 20 bytes.
  const auto dcid_length = in.read_u8();
  if (!dcid_length) return fail(error(PacketErrorKind::Truncated));
  const bool negotiation = *version == kVersionNegotiationVersion;
  // The cap applies only to supported versions other than Version Negotiation. An unknown version
  // with a 30-byte ID passes here and, if not truncated, fails later as UnsupportedVersion.
  if (!negotiation && *dcid_length > ConnectionId::kMaxSize && is_supported_version(*version)) {
    return fail(error(PacketErrorKind::ConnectionIdTooLong));
  }
  const auto dcid = in.read_bytes(*dcid_length);
  const auto scid_length = dcid ? in.read_u8() : std::nullopt;
  if (!scid_length) return fail(error(PacketErrorKind::Truncated));
  if (!negotiation && *scid_length > ConnectionId::kMaxSize && is_supported_version(*version)) {
    return fail(error(PacketErrorKind::ConnectionIdTooLong));
  }
  const auto scid = in.read_bytes(*scid_length);
  if (!scid) return fail(error(PacketErrorKind::Truncated));
  view.dcid = *dcid;
  view.scid = *scid;

  // Version Negotiation is recognised by its version alone; its fixed bit and type bits are never
  // examined.
  if (negotiation) return parse_version_negotiation(in, view);
  if (!is_supported_version(*version)) return fail(error(PacketErrorKind::UnsupportedVersion));
  // This check runs after the version check, so a packet of an unknown version reports
  // UnsupportedVersion even when its QUIC bit is 0.
  if ((first & kFixedBit) == 0 && !options.accept_zero_fixed_bit) {
    return fail(error(PacketErrorKind::FixedBitZero));
  }

  switch ((first >> kLongTypeShift) & 0x03) {
    case 0:
      view.type = PacketType::Initial;
      break;
    case 1:
      view.type = PacketType::ZeroRtt;
      break;
    case 2:
      view.type = PacketType::Handshake;
      break;
    default: {
      view.type = PacketType::Retry;
      // Retry is token plus a 16-byte integrity tag. With 40 bytes left, the token is 24 bytes;
      // exactly 16 gives EmptyRetryToken and fewer gives Truncated. The remaining check makes both
      // reads succeed.
      constexpr std::size_t kTagSize = 16;
      if (in.remaining() < kTagSize) return fail(error(PacketErrorKind::Truncated));
      if (in.remaining() == kTagSize) return fail(error(PacketErrorKind::EmptyRetryToken));
      view.token = *in.read_bytes(in.remaining() - kTagSize);
      view.retry_integrity_tag = *in.read_bytes(kTagSize);
      view.packet = in.whole();
      return view;
    }
  }

  // Only Initial carries a Token field; 0-RTT and Handshake go straight to Length.
  if (view.type == PacketType::Initial) {
    const auto token_length = in.read_varint();
    const auto token = token_length ? in.read_bytes(*token_length) : std::nullopt;
    if (!token) return fail(error(PacketErrorKind::Truncated));
    view.token = *token;
  }
  // Length counts from the packet number onward. With 100 bytes left and Length 60, the packet
  // ends 60 bytes past pn_offset and 40 bytes remain for a coalesced packet; Length 120 gives
  // LengthBeyondDatagram.
  const auto length = in.read_varint();
  if (!length) return fail(error(PacketErrorKind::Truncated));
  // A packet number takes at least one byte.
  if (*length == 0) return fail(error(PacketErrorKind::Truncated));
  if (*length > in.remaining()) return fail(error(PacketErrorKind::LengthBeyondDatagram));
  view.pn_offset = in.position();
  view.length = *length;
  // Cutting packet at the Length boundary makes size() the step CoalescedPackets advances by.
  view.packet = in.whole().first(in.position() + static_cast<std::size_t>(*length));
  return view;
}

Result<PacketView, PacketError> parse_short(WireReader& in, std::uint8_t first,
                                            const ParseOptions& options) {
  if ((first & kFixedBit) == 0 && !options.accept_zero_fixed_bit) {
    return fail(error(PacketErrorKind::FixedBitZero));
  }
  PacketView view;
  view.type = PacketType::OneRtt;
  view.first_byte = first;
  // Short headers carry no version, so version 1 is assumed.
  view.version = kVersion1;
  const auto dcid = in.read_bytes(options.short_dcid_length);
  // At least one byte must follow the DCID for the packet number; the packet then runs to the end
  // of the input.
  if (!dcid || in.empty()) return fail(error(PacketErrorKind::Truncated));
  view.dcid = *dcid;
  view.pn_offset = in.position();
  view.length = in.remaining();
  view.packet = in.whole();
  return view;
}

}  // namespace

Result<PacketView, PacketError> parse_packet(ByteSpan bytes, const ParseOptions& options) {
  WireReader in(bytes);
  const auto first = in.read_u8();
  if (!first) return fail(error(PacketErrorKind::Truncated));
  // The form bit alone selects the parser; the short path never reads a version.
  return is_long_header(*first) ? parse_long(in, *first, options)
                                : parse_short(in, *first, options);
}

namespace {

// The packet number length is encoded as length minus 1 in the low two first-byte bits, so only 1
// to 4 fit.
bool valid_pn_length(std::size_t n) { return n >= 1 && n <= 4; }

}  // namespace

Result<HeaderLayout, EncodeError> write_long_header(WireWriter& out, const LongHeaderSpec& spec) {
  const std::uint8_t type_bits = long_type_bits(spec.type);
  // All validation and the size check happen before any write, so a rejected spec leaves the
  // writer unchanged. A zero from varint_max_for_length marks a Length size the varint encoding
  // cannot use.
  if (type_bits > 2 || !valid_pn_length(spec.packet_number_length) ||
      varint_max_for_length(spec.length_field_size) == 0 ||
      (spec.type != PacketType::Initial && !spec.token.empty())) {
    return fail(EncodeError(EncodeErrorKind::InvalidValue));
  }
  if (spec.dcid.size() > ConnectionId::kMaxSize || spec.scid.size() > ConnectionId::kMaxSize ||
      spec.token.size() > kVarintMax) {
    return fail(EncodeError(EncodeErrorKind::ValueTooLarge));
  }
  const std::size_t token_field =
      spec.type == PacketType::Initial ? varint_size(spec.token.size()) + spec.token.size() : 0;
  // Example: 8-byte DCID and SCID, an Initial with an empty token, a 2-byte Length and a 4-byte
  // packet number need 1+4+1+8+1+8+1+2+4 = 30 bytes.
  const std::size_t size = 1 + 4 + 1 + spec.dcid.size() + 1 + spec.scid.size() + token_field +
                           spec.length_field_size + spec.packet_number_length;
  if (out.remaining() < size) return fail(EncodeError(EncodeErrorKind::BufferTooSmall));

  HeaderLayout layout;
  layout.start = out.position();
  // Example: a Handshake packet (type 2) with the fixed bit and a 4-byte packet number gives
  // 0x80|0x40|0x20|0x03 = 0xE3.
  const auto first =
      static_cast<std::uint8_t>(kHeaderFormBit | (spec.fixed_bit ? kFixedBit : 0) |
                                (type_bits << kLongTypeShift) | (spec.packet_number_length - 1));
  bool ok = out.write_u8(first) && out.write_u32(spec.version) &&
            out.write_u8(static_cast<std::uint8_t>(spec.dcid.size())) &&
            out.write_bytes(spec.dcid) &&
            out.write_u8(static_cast<std::uint8_t>(spec.scid.size())) && out.write_bytes(spec.scid);
  if (ok && spec.type == PacketType::Initial) {
    ok = out.write_varint(spec.token.size()) && out.write_bytes(spec.token);
  }
  // Offsets are relative to layout.start, so set_packet_length adds start back to locate the field
  // in the whole buffer.
  layout.length_offset = out.position() - layout.start;
  layout.length_field_size = spec.length_field_size;
  // Reserved as a zero of the chosen size until set_packet_length fills it.
  ok = ok && out.write_varint(0, spec.length_field_size);
  layout.pn_offset = out.position() - layout.start;
  layout.pn_length = spec.packet_number_length;
  // Only the low bytes go on the wire: number 0x12345 with length 2 writes 0x2345.
  ok = ok && out.write_uint(truncate_packet_number(spec.packet_number, spec.packet_number_length),
                            spec.packet_number_length);
  if (!ok) return fail(EncodeError(EncodeErrorKind::BufferTooSmall));  // unreachable: size checked
  return layout;
}

Result<HeaderLayout, EncodeError> write_short_header(WireWriter& out, const ShortHeaderSpec& spec) {
  if (!valid_pn_length(spec.packet_number_length)) {
    return fail(EncodeError(EncodeErrorKind::InvalidValue));
  }
  if (spec.dcid.size() > ConnectionId::kMaxSize) {
    return fail(EncodeError(EncodeErrorKind::ValueTooLarge));
  }
  if (out.remaining() < 1 + spec.dcid.size() + spec.packet_number_length) {
    return fail(EncodeError(EncodeErrorKind::BufferTooSmall));
  }
  HeaderLayout layout;
  layout.start = out.position();
  // The form bit stays clear to mark a short header. Example: fixed bit, key phase and a 1-byte
  // packet number give 0x44.
  const auto first = static_cast<std::uint8_t>(
      (spec.fixed_bit ? kFixedBit : 0) | (spec.spin ? kSpinBit : 0) |
      (spec.key_phase ? kKeyPhaseBit : 0) | (spec.packet_number_length - 1));
  // length_field_size stays 0, so set_packet_length rejects this layout.
  layout.pn_offset = 1 + spec.dcid.size();
  layout.pn_length = spec.packet_number_length;
  const bool ok =
      out.write_u8(first) && out.write_bytes(spec.dcid) &&
      out.write_uint(truncate_packet_number(spec.packet_number, spec.packet_number_length),
                     spec.packet_number_length);
  if (!ok) return fail(EncodeError(EncodeErrorKind::BufferTooSmall));
  return layout;
}

Result<void, EncodeError> set_packet_length(MutableByteSpan buffer, const HeaderLayout& layout,
                                            std::uint64_t length) {
  // A zero field size marks a short header layout. The bounds check keeps the field inside buffer
  // before subspan.
  if (layout.length_field_size == 0 ||
      layout.start + layout.length_offset + layout.length_field_size > buffer.size()) {
    return fail(EncodeError(EncodeErrorKind::InvalidValue));
  }
  const auto field = buffer.subspan(layout.start + layout.length_offset, layout.length_field_size);
  // encode_varint returns 0 when the value does not fit the reserved size: with a 2-byte field,
  // 16383 fits and 20000 fails. The field then keeps its reserved zero.
  if (encode_varint(field, length, layout.length_field_size) == 0) {
    return fail(EncodeError(EncodeErrorKind::ValueTooLarge));
  }
  return {};
}

Result<std::size_t, EncodeError> write_version_negotiation(WireWriter& out, ByteSpan dcid,
                                                           ByteSpan scid,
                                                           std::span<const std::uint32_t> versions,
                                                           std::uint8_t unused_bits) {
  // The echoed IDs may come from any version, so only the one-byte length limits them.
  if (dcid.size() > 255 || scid.size() > 255) {
    return fail(EncodeError(EncodeErrorKind::ValueTooLarge));
  }
  // An empty list is rejected, so the packet always offers at least one version.
  if (versions.empty()) return fail(EncodeError(EncodeErrorKind::InvalidValue));
  const std::size_t size = 1 + 4 + 1 + dcid.size() + 1 + scid.size() + 4 * versions.size();
  if (out.remaining() < size) return fail(EncodeError(EncodeErrorKind::BufferTooSmall));
  // The form bit and 0x40 are set whatever unused_bits holds, so bits the caller passes in those
  // positions have no effect.
  bool ok = out.write_u8(static_cast<std::uint8_t>(kHeaderFormBit | kFixedBit | unused_bits)) &&
            out.write_u32(kVersionNegotiationVersion) &&
            out.write_u8(static_cast<std::uint8_t>(dcid.size())) && out.write_bytes(dcid) &&
            out.write_u8(static_cast<std::uint8_t>(scid.size())) && out.write_bytes(scid);
  for (const std::uint32_t v : versions) ok = ok && out.write_u32(v);
  if (!ok) return fail(EncodeError(EncodeErrorKind::BufferTooSmall));
  // Returns the byte count, which equals the precomputed size because every field was written.
  return size;
}

std::optional<PacketView> CoalescedPackets::next() {
  // error_ is sticky: once a parse fails, every later call returns nullopt without parsing.
  while (!error_ && offset_ < datagram_.size()) {
    auto parsed = parse_packet(datagram_.subspan(offset_), options_);
    if (!parsed) {
      error_.emplace(std::move(parsed).error());
      return std::nullopt;
    }
    PacketView view = *parsed;
    view.datagram_offset = offset_;
    // Long headers with a Length field end early, so the offset lands on the next coalesced
    // packet. A short header or Retry consumes the rest and ends the loop.
    offset_ += view.size();
    if (!started_) {
      started_ = true;
      // first_dcid_ points into the datagram and is compared by content against each later packet.
      first_dcid_ = view.dcid;
      return view;
    }
    // Mismatching packets are counted and skipped, and the loop moves on to the next one instead
    // of returning.
    if (!bytes_equal(view.dcid, first_dcid_)) {
      ++skipped_;
      continue;
    }
    return view;
  }
  return std::nullopt;
}

}  // namespace varn::quic
