// Any bytes as a signed packet, twice: as they arrive (length, key,
// signature, then the DNS message), and with the key and signature replaced
// by our own, so that mutated DNS messages get past the signature check and
// reach the DNS decoder and the endpoint record.
//
// Checked: a packet is accepted exactly when its parts are (a re-signed
// packet exactly when its DNS message decodes and fits); an accepted packet
// keeps its bytes, key, timestamp and decoded message, and reads the same
// through the relay's form; the endpoint record it holds can only fail on a
// malformed TXT text, and signing that record again gives a packet whose
// record is the same (unless it no longer fits a packet).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <span>
#include <string>
#include <vector>

#include "varn/src/address_lookup/dns_wire.hpp"
#include "varn/src/address_lookup/signed_packet.hpp"
#include "varn-base/src/endpoint_info/txt_attrs.hpp"

namespace {

using namespace varn;
using namespace varn::address_lookup;

// Ends the run at a property that does not hold, naming its line.
void require(bool condition, std::source_location where = std::source_location::current()) {
  if (condition) return;
  std::fprintf(stderr, "property failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
}

const SecretKey& our_key() {
  static const SecretKey key = SecretKey::from_bytes({0x5e, 0xed, 0x01});
  return key;
}

std::uint64_t read_timestamp(std::span<const std::uint8_t> bytes) {
  std::uint64_t timestamp = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    timestamp = (timestamp << 8) | bytes[SignedPacket::kTimestampOffset + i];
  }
  return timestamp;
}

void check_record(const SignedPacket& packet) {
  auto info = packet.endpoint_info();
  if (!info) {
    const auto kind = info.error().kind();
    require(kind == ParseErrorKind::UnexpectedFormat || kind == ParseErrorKind::AttrFromString);
    return;
  }
  require(info->endpoint_id == packet.public_key());
  if (packet.public_key() != our_key().public_key()) return;

  constexpr std::uint32_t kTtl = 30;
  auto resigned = SignedPacket::sign_at(*info, our_key(), kTtl, packet.timestamp());
  if (!resigned) {
    // The record's texts are written one character-string each, and values
    // may grow into their normal form.
    const auto kind = resigned.error().kind();
    bool long_text = false;
    for (const auto& text : encode_endpoint_info(*info)) {
      long_text = long_text || text.size() > dns_wire::kMaxCharacterStringLength;
    }
    require(kind == EncodingErrorKind::PacketTooLarge ||
            (kind == EncodingErrorKind::DnsError && long_text));
    return;
  }
  auto read = SignedPacket::from_bytes(resigned->bytes());
  require(read.has_value());
  auto again = read->endpoint_info();
  require(again.has_value() && *again == *info);
}

void check_accepted(const SignedPacket& packet, std::span<const std::uint8_t> bytes) {
  require(std::ranges::equal(packet.bytes(), bytes));
  require(std::ranges::equal(packet.public_key().bytes(), bytes.first(PublicKey::kLength)));
  require(std::ranges::equal(packet.signature().bytes(),
                             bytes.subspan(SignedPacket::kSignatureOffset, Signature::kLength)));
  require(packet.timestamp() == read_timestamp(bytes));
  require(std::ranges::equal(packet.dns_message(), bytes.subspan(SignedPacket::kHeaderLength)));
  auto message = dns_wire::decode(packet.dns_message());
  require(message.has_value() && *message == packet.decoded_message());

  auto relayed = SignedPacket::from_relay_payload(packet.public_key(), packet.relay_payload());
  require(relayed.has_value() && std::ranges::equal(relayed->bytes(), bytes));
  check_record(packet);
}

void check_as_received(std::span<const std::uint8_t> input) {
  auto packet = SignedPacket::from_bytes(input);
  if (!packet) {
    const auto kind = packet.error().kind();
    if (input.size() < SignedPacket::kHeaderLength) require(kind == SignedPacketErrorKind::TooShort);
    if (input.size() > SignedPacket::kMaxLength) require(kind == SignedPacketErrorKind::TooLarge);
    require(!packet.error().to_string().empty());
    return;
  }
  check_accepted(*packet, input);
}

void check_resigned(std::span<const std::uint8_t> input) {
  if (input.size() < SignedPacket::kHeaderLength) return;
  const std::uint64_t timestamp = read_timestamp(input);
  const auto dns_message = input.subspan(SignedPacket::kHeaderLength);

  const PublicKey key = our_key().public_key();
  std::vector<std::uint8_t> bytes(key.bytes().begin(), key.bytes().end());
  const auto signature = our_key().sign(signable(timestamp, dns_message));
  bytes.insert(bytes.end(), signature.bytes().begin(), signature.bytes().end());
  bytes.insert(bytes.end(), input.begin() + SignedPacket::kTimestampOffset, input.end());

  auto packet = SignedPacket::from_bytes(bytes);
  if (dns_message.size() > SignedPacket::kMaxDnsMessageLength) {
    require(!packet && packet.error().kind() == SignedPacketErrorKind::TooLarge);
    return;
  }
  const bool decodes = dns_wire::decode(dns_message).has_value();
  require(packet.has_value() == decodes);
  if (!packet) {
    require(packet.error().kind() == SignedPacketErrorKind::DnsError);
    return;
  }
  check_accepted(*packet, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  check_as_received(input);
  check_resigned(input);
  return 0;
}
