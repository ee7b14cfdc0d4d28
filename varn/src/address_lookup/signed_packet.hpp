// SignedPacket: an endpoint's TXT records in a DNS message, signed with its
// Ed25519 key, as a pkarr relay stores and serves them.
//
// Layout (integers big-endian):
//
//   offset  size  field
//        0    32  public key (the endpoint id)
//       32    64  Ed25519 signature
//       96     8  timestamp, microseconds since the Unix epoch
//      104     n  DNS message, n <= 1000
//
// The signature covers the signable form "3:seqi<timestamp>e1:v<n>:<message>"
// (the bencoded mutable item of BEP 44), numbers in decimal. The DNS message
// is a response with ID 0 whose answers are one TXT record per attribute
// text, in attribute order, each named "_varn.<z-base-32 key>" (relative to
// the key's own zone), class IN, one character-string.
//
// A SignedPacket value always holds bytes that have this layout, whose
// signature verifies and whose message decodes: `sign` makes such bytes and
// `from_bytes` accepts nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "runtime/result.hpp"
#include "varn-base/src/endpoint_info/endpoint_info.hpp"
#include "varn-base/src/endpoint_info/parse_error.hpp"
#include "varn-base/src/key.hpp"
#include "varn/src/address_lookup/dns_wire.hpp"
#include "varn/src/address_lookup/encoding_error.hpp"
#include "varn/src/address_lookup/signed_packet_error.hpp"

namespace varn::address_lookup {

class SignedPacket {
 public:
  static constexpr std::size_t kPublicKeyOffset = 0;
  static constexpr std::size_t kSignatureOffset = 32;
  static constexpr std::size_t kTimestampOffset = 96;
  static constexpr std::size_t kHeaderLength = 104;
  static constexpr std::size_t kMaxDnsMessageLength = 1000;
  static constexpr std::size_t kMaxLength = kHeaderLength + kMaxDnsMessageLength;

  // Signs the info's attribute texts with `key`, each record living `ttl`
  // seconds, stamped with the process-wide timestamp. The info's addresses
  // are taken as they are: filtering is the publisher's business.
  static Result<SignedPacket, EncodingError> sign(const EndpointInfo& info, const SecretKey& key,
                                                  std::uint32_t ttl);
  // The same with a timestamp of the caller's choosing.
  static Result<SignedPacket, EncodingError> sign_at(const EndpointInfo& info, const SecretKey& key,
                                                     std::uint32_t ttl, std::uint64_t timestamp);

  // Checks, in this order: length, public key, signature, DNS message.
  static Result<SignedPacket, SignedPacketError> from_bytes(std::span<const std::uint8_t> bytes);
  // The form a relay receives: everything after the public key, whose owner
  // the URL names.
  static Result<SignedPacket, SignedPacketError> from_relay_payload(const PublicKey& key,
                                                                    std::span<const std::uint8_t> payload);

  const PublicKey& public_key() const { return public_key_; }
  Signature signature() const;
  std::uint64_t timestamp() const { return timestamp_; }
  std::span<const std::uint8_t> dns_message() const {
    return std::span(bytes_).subspan(kHeaderLength);
  }
  const dns_wire::Message& decoded_message() const { return message_; }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  // Signature, timestamp and DNS message: the body of a publishing request.
  std::span<const std::uint8_t> relay_payload() const {
    return std::span(bytes_).subspan(kSignatureOffset);
  }

  // The endpoint record in the packet: the TXT answers named
  // "_varn.<this packet's key>" (any letter case); other answers are not
  // part of it.
  Result<EndpointInfo, ParseError> endpoint_info() const;

 private:
  SignedPacket(PublicKey key, std::uint64_t timestamp, std::vector<std::uint8_t> bytes,
               dns_wire::Message message)
      : public_key_(key), timestamp_(timestamp), bytes_(std::move(bytes)), message_(std::move(message)) {}

  PublicKey public_key_;
  std::uint64_t timestamp_;
  std::vector<std::uint8_t> bytes_;
  dns_wire::Message message_;
};

// The bytes a signed packet's signature covers.
std::vector<std::uint8_t> signable(std::uint64_t timestamp, std::span<const std::uint8_t> dns_message);

}  // namespace varn::address_lookup
