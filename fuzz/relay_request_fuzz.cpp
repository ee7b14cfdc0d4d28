// Any bytes as what the relay server reads itself from a request: the
// subprotocols offered for the upgrade, the captive-portal challenge it
// echoes, and the request target.
//
// Besides not crashing: the version chosen is the newest one whose token
// stands whole in the offer, found here by searching the offer for each
// token rather than by splitting it; a challenge judged fit to echo holds
// nothing that could end the header or start another; and the path is the
// target up to its first '?'.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "tools/relay-server/upgrade_request.hpp"
#include "varn-relay/src/protos/version.hpp"

namespace {

using varn::relay::RelayProtocolVersion;

bool blank(char c) { return c == ' ' || c == '\t'; }

// Whether `token` occurs in `offer` with only blanks between it and the
// commas (or ends) around it.
bool offered_whole(std::string_view offer, std::string_view token) {
  for (auto at = offer.find(token); at != std::string_view::npos; at = offer.find(token, at + 1)) {
    std::size_t before = at;
    while (before > 0 && blank(offer[before - 1])) --before;
    std::size_t after = at + token.size();
    while (after < offer.size() && blank(offer[after])) ++after;
    if ((before == 0 || offer[before - 1] == ',') && (after == offer.size() || offer[after] == ',')) {
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  std::optional<RelayProtocolVersion> expected;
  for (const auto version : varn::relay::kSupportedRelayProtocolVersions) {
    if (offered_whole(input, varn::relay::to_subprotocol(version))) expected = version;
  }
  if (varn::relay_server::negotiate_version(input) != expected) std::abort();

  if (varn::relay_server::valid_captive_challenge(input)) {
    if (input.empty() || input.size() > varn::relay_server::kMaxCaptiveChallengeLength) std::abort();
    for (char c : input) {
      const auto byte = static_cast<unsigned char>(c);
      if (c == '\r' || c == '\n' || c == '\0' || blank(c) || byte >= 0x80) std::abort();
    }
  }

  const std::string_view path = varn::relay_server::request_path(input);
  if (!input.starts_with(path) || path.find('?') != std::string_view::npos) std::abort();
  if (path.size() < input.size() && input[path.size()] != '?') std::abort();
  return 0;
}
