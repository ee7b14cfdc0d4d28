/*
 * Builds, checks and reads signed packets. `sign_at` encodes the info's attribute texts as TXT
 * answers, signs the signable form and lays out key, signature, timestamp and message.
 * `from_bytes` checks length, key, signature and decoding in that order. `endpoint_info` filters
 * the decoded answers back into endpoint info. Both construction paths end in the private
 * constructor, which keeps the raw bytes and the decoded message together.
 */
#include "varn/src/address_lookup/signed_packet.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "varn-base/src/endpoint_info/txt_attrs.hpp"
#include "varn/src/address_lookup/timestamp.hpp"

namespace varn::address_lookup {

namespace {

void append_text(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// Folds ASCII letters only; views of different lengths compare unequal.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

// For example, timestamp 42 with a 5-byte message gives "3:seqi42e1:v5:" followed by those 5
// bytes.
std::vector<std::uint8_t> signable(std::uint64_t timestamp, std::span<const std::uint8_t> dns_message) {
  std::vector<std::uint8_t> out;
  out.reserve(32 + dns_message.size());
  append_text(out, "3:seqi");
  append_text(out, std::to_string(timestamp));
  append_text(out, "e1:v");
  append_text(out, std::to_string(dns_message.size()));
  append_text(out, ":");
  out.insert(out.end(), dns_message.begin(), dns_message.end());
  return out;
}

Result<SignedPacket, EncodingError> SignedPacket::sign(const EndpointInfo& info, const SecretKey& key,
                                                       std::uint32_t ttl) {
  return sign_at(info, key, ttl, timestamp_now());
}

Result<SignedPacket, EncodingError> SignedPacket::sign_at(const EndpointInfo& info, const SecretKey& key,
                                                          std::uint32_t ttl, std::uint64_t timestamp) {
  const PublicKey public_key = key.public_key();
  // The record name for the key; if it cannot be built, the result is `FailedBuildingPacket`.
  auto name = dns_wire::name_from_text(relative_record_name(public_key));
  if (!name) return fail(EncodingError(EncodingErrorKind::FailedBuildingPacket).caused_by(name.error()));

  dns_wire::Message message;
  message.id = 0;
  message.flags = dns_wire::kFlagResponse;
  for (const auto& text : encode_endpoint_info(info)) {
    // Each attribute text becomes its own TXT record holding one character-string.
    auto rdata = dns_wire::txt_rdata(std::span(&text, 1));
    if (!rdata) return fail(EncodingError(EncodingErrorKind::DnsError).caused_by(rdata.error()));
    message.answers.push_back(dns_wire::Record{*name, dns_wire::kTypeTxt, dns_wire::kClassIn, ttl, *std::move(rdata)});
  }
  auto encoded = dns_wire::encode(message);
  if (!encoded) return fail(EncodingError(EncodingErrorKind::DnsError).caused_by(encoded.error()));
  // The size limit is checked after encoding and before signing.
  if (encoded->size() > kMaxDnsMessageLength)
    return fail(EncodingError(EncodingErrorKind::PacketTooLarge, encoded->size()));

  const auto signature = key.sign(signable(timestamp, *encoded));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(kHeaderLength + encoded->size());
  bytes.insert(bytes.end(), public_key.bytes().begin(), public_key.bytes().end());
  bytes.insert(bytes.end(), signature.bytes().begin(), signature.bytes().end());
  // Timestamp written big-endian, most significant byte first.
  for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(timestamp >> shift));
  bytes.insert(bytes.end(), encoded->begin(), encoded->end());
  return SignedPacket(public_key, timestamp, std::move(bytes), std::move(message));
}

Result<SignedPacket, SignedPacketError> SignedPacket::from_bytes(std::span<const std::uint8_t> bytes) {
  // Rejects lengths below 104 or above 1104 before reading any field.
  if (bytes.size() < kHeaderLength) return fail(SignedPacketError(SignedPacketErrorKind::TooShort, bytes.size()));
  if (bytes.size() > kMaxLength) return fail(SignedPacketError(SignedPacketErrorKind::TooLarge, bytes.size()));

  auto key = PublicKey::from_bytes(bytes.subspan(kPublicKeyOffset, PublicKey::kLength));
  if (!key) return fail(SignedPacketError(SignedPacketErrorKind::InvalidKey).caused_by(key.error()));

  std::array<std::uint8_t, Signature::kLength> signature_bytes{};
  std::copy_n(bytes.begin() + kSignatureOffset, Signature::kLength, signature_bytes.begin());
  std::uint64_t timestamp = 0;
  // Reads the 8 timestamp bytes big-endian, mirroring `sign_at`.
  for (std::size_t i = 0; i < 8; ++i) timestamp = (timestamp << 8) | bytes[kTimestampOffset + i];
  const auto dns_message = bytes.subspan(kHeaderLength);

  // The signature is checked over the rebuilt signable form before the message is decoded.
  if (auto verified = key->verify(signable(timestamp, dns_message), Signature::from_bytes(signature_bytes));
      !verified) {
    return fail(SignedPacketError(SignedPacketErrorKind::SignatureError).caused_by(verified.error()));
  }
  auto message = dns_wire::decode(dns_message);
  if (!message) return fail(SignedPacketError(SignedPacketErrorKind::DnsError).caused_by(message.error()));
  // Copies the input, so the packet owns its bytes.
  return SignedPacket(*key, timestamp, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                      *std::move(message));
}

Result<SignedPacket, SignedPacketError> SignedPacket::from_relay_payload(
    const PublicKey& key, std::span<const std::uint8_t> payload) {
  // Prepends the key to rebuild the full layout.
  std::vector<std::uint8_t> bytes(key.bytes().begin(), key.bytes().end());
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  return from_bytes(bytes);
}

Signature SignedPacket::signature() const {
  std::array<std::uint8_t, Signature::kLength> out{};
  std::copy_n(bytes_.begin() + kSignatureOffset, Signature::kLength, out.begin());
  return Signature::from_bytes(out);
}

Result<EndpointInfo, ParseError> SignedPacket::endpoint_info() const {
  const std::string name = relative_record_name(public_key_);
  std::vector<std::string> texts;
  for (const auto& record : message_.answers) {
    // Skips answers that are not TXT in class IN, or that carry another name.
    if (record.type != dns_wire::kTypeTxt || record.klass != dns_wire::kClassIn) continue;
    if (!equal_ignoring_ascii_case(dns_wire::name_to_text(record.name), name)) continue;
    // Every TXT record in a decoded message has well-formed strings.
    auto strings = dns_wire::txt_strings(record.rdata);
    if (strings) texts.push_back(txt_record_text(*strings));
  }
  return decode_endpoint_info(name, texts);
}

}  // namespace varn::address_lookup
