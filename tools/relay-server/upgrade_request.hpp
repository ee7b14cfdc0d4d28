// The parts of an HTTP request that the relay server reads itself, after
// Beast has parsed the request: the path of the target, the relay protocol
// versions offered for the WebSocket upgrade, and the captive-portal
// challenge that the answer echoes.
//
// All of it is outside input. Invariants: a negotiated version is one whose
// subprotocol token was offered whole (surrounding spaces and tabs aside); a
// challenge judged valid is 1 to kMaxCaptiveChallengeLength printable,
// non-space ASCII bytes, so echoing it cannot end or add a header.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "varn-relay/src/protos/version.hpp"

namespace varn::relay_server {

inline constexpr std::size_t kMaxCaptiveChallengeLength = 256;

// The target without its query.
inline std::string_view request_path(std::string_view target) {
  return target.substr(0, target.find('?'));
}

// The newest version among the comma-separated subprotocol tokens offered.
inline std::optional<relay::RelayProtocolVersion> negotiate_version(std::string_view offered) {
  std::optional<relay::RelayProtocolVersion> best;
  while (!offered.empty()) {
    const auto comma = offered.find(',');
    std::string_view token = offered.substr(0, comma);
    offered = comma == std::string_view::npos ? std::string_view() : offered.substr(comma + 1);
    while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
    if (auto version = relay::parse_subprotocol(token); version && (!best || *version > *best)) {
      best = version;
    }
  }
  return best;
}

// Whether `challenge` may be echoed in the answer's header.
inline bool valid_captive_challenge(std::string_view challenge) {
  if (challenge.empty() || challenge.size() > kMaxCaptiveChallengeLength) return false;
  for (char c : challenge) {
    if (c < 0x21 || c > 0x7e) return false;
  }
  return true;
}

}  // namespace varn::relay_server
