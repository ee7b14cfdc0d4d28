// EndpointData and EndpointInfo: what an endpoint publishes about itself and
// what address lookup hands back about others.
//
// `EndpointData` is the published part: where the endpoint can be reached
// (relay URLs, direct socket addresses, custom-transport addresses, kept as an
// ordered set without duplicates) and an optional short application text.
// `EndpointInfo` pairs it with the endpoint's identifier. Both are plain
// values: copied, compared, and valid in any state (no addresses and no user
// data is a valid, if useless, record).
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "varn-base/src/endpoint_addr.hpp"
#include "varn-base/src/key.hpp"

namespace varn {

struct EndpointData {
  std::set<TransportAddr> addrs;
  std::optional<std::string> user_data;

  std::vector<RelayUrl> relay_urls() const;
  // Direct addresses: IP socket addresses and custom-transport addresses.
  std::vector<TransportAddr> direct_addrs() const;

  friend bool operator==(const EndpointData&, const EndpointData&) = default;
};

struct EndpointInfo {
  EndpointId endpoint_id;
  EndpointData data;

  static EndpointInfo from_endpoint_addr(const EndpointAddr& addr) {
    return EndpointInfo{addr.id(), EndpointData{addr.addrs(), std::nullopt}};
  }
  // The addresses only; the user data has no place in an EndpointAddr.
  EndpointAddr to_endpoint_addr() const { return EndpointAddr(endpoint_id, data.addrs); }

  friend bool operator==(const EndpointInfo&, const EndpointInfo&) = default;
};

}  // namespace varn
