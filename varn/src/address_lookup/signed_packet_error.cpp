/*
 * Gives each SignedPacketError kind a name and display text. The two size kinds put the recorded
 * length next to SignedPacket's header length or maximum length; the other kinds give a fixed
 * phrase.
 */
#include "varn/src/address_lookup/signed_packet_error.hpp"

#include "varn/src/address_lookup/signed_packet.hpp"

namespace varn::address_lookup {

std::string_view SignedPacketError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::TooShort: return "TooShort";
    case Kind::TooLarge: return "TooLarge";
    case Kind::SignatureError: return "SignatureError";
    case Kind::DnsError: return "DnsError";
    case Kind::InvalidKey: return "InvalidKey";
  }
  // Reached only for a value outside the five enumerators, such as an integer cast to the enum.
  return "Unknown";
}

std::optional<std::string> SignedPacketError::message() const {
  switch (kind()) {
    case Kind::TooShort:
      // len_ is the length given to the constructor, which defaults to 0 when a caller leaves it
      // out.
      return "Signed packet too short: " + std::to_string(len_) + " bytes (min " +
             std::to_string(SignedPacket::kHeaderLength) + ")";
    case Kind::TooLarge:
      return "Signed packet too large: " + std::to_string(len_) + " bytes (max " +
             std::to_string(SignedPacket::kMaxLength) + ")";
    case Kind::SignatureError: return "Invalid signature";
    case Kind::DnsError: return "DNS decoding error";
    case Kind::InvalidKey: return "Invalid public key";
  }
  // An out-of-range kind gets no message.
  return std::nullopt;
}

}  // namespace varn::address_lookup
