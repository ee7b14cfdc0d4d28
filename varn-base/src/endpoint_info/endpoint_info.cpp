/*
 * Splits an endpoint's address set by kind; both results keep set order, and direct_addrs copies
 * whole TransportAddr values so custom addresses stay alongside IP ones.
 */
#include "varn-base/src/endpoint_info/endpoint_info.hpp"

namespace varn {

std::vector<RelayUrl> EndpointData::relay_urls() const {
  std::vector<RelayUrl> out;
  for (const auto& addr : addrs)
    if (const auto* url = addr.relay()) out.push_back(*url);
  return out;
}

std::vector<TransportAddr> EndpointData::direct_addrs() const {
  std::vector<TransportAddr> out;
  for (const auto& addr : addrs)
    if (!addr.is_relay()) out.push_back(addr);
  return out;
}

}  // namespace varn
