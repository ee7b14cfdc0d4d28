// RelayProtocolVersion: the version of the relay protocol that one relay
// connection speaks, negotiated as the WebSocket subprotocol.
//
// Versions are ordered: `V2` comes after `V1`. A subprotocol token is
// recognised only by exact, case-sensitive comparison. The version changes
// only which notices a client accepts: `Health` under `V1`, `Status` from `V2`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace varn::relay {

enum class RelayProtocolVersion : std::uint8_t { V1 = 1, V2 = 2 };

// Every version this side speaks, oldest first: the order in which a client
// offers them.
inline constexpr std::array kSupportedRelayProtocolVersions = {RelayProtocolVersion::V1,
                                                               RelayProtocolVersion::V2};

// "varn-relay-v1", "varn-relay-v2".
std::string_view to_subprotocol(RelayProtocolVersion version);
std::optional<RelayProtocolVersion> parse_subprotocol(std::string_view token);
// "V1", "V2".
std::string_view to_string(RelayProtocolVersion version);

}  // namespace varn::relay
