/*
 * Names each EncodingErrorKind and builds its message; only PacketTooLarge carries numbers, its
 * stored length and SignedPacket's limit.
 */
#include "varn/src/address_lookup/encoding_error.hpp"

#include "varn/src/address_lookup/signed_packet.hpp"

namespace varn::address_lookup {

std::string_view EncodingError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::PacketTooLarge: return "PacketTooLarge";
    case Kind::DnsError: return "DnsError";
    case Kind::FailedBuildingPacket: return "FailedBuildingPacket";
  }
  return "Unknown";
}

std::optional<std::string> EncodingError::message() const {
  switch (kind()) {
    case Kind::PacketTooLarge:
      return "DNS packet too large: " + std::to_string(len_) + " bytes (max " +
             std::to_string(SignedPacket::kMaxDnsMessageLength) + ")";
    case Kind::DnsError: return "DNS encoding error";
    // Has no message of its own.
    case Kind::FailedBuildingPacket: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace varn::address_lookup
