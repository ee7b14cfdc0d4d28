/*
 * Maps relay protocol versions to and from their WebSocket subprotocol tokens, and to short
 * display names.
 */
#include "varn-relay/src/protos/version.hpp"

namespace varn::relay {

std::string_view to_subprotocol(RelayProtocolVersion version) {
  switch (version) {
    case RelayProtocolVersion::V1: return "varn-relay-v1";
    case RelayProtocolVersion::V2: return "varn-relay-v2";
  }
  return "";
}

std::optional<RelayProtocolVersion> parse_subprotocol(std::string_view token) {
  // Tries the supported versions oldest first; a token equal to none of their subprotocol names, a
  // differently cased one included, yields no version.
  for (const auto version : kSupportedRelayProtocolVersions) {
    if (token == to_subprotocol(version)) return version;
  }
  return std::nullopt;
}

std::string_view to_string(RelayProtocolVersion version) {
  switch (version) {
    case RelayProtocolVersion::V1: return "V1";
    case RelayProtocolVersion::V2: return "V2";
  }
  return "Unknown";
}

}  // namespace varn::relay
