/*
 * Applies an optional address-mapping function: when it is unset, addresses pass through
 * unchanged, and the relay-only filter keeps just the addresses that report themselves as relays.
 */
#include "varn/src/address_lookup/addr_filter.hpp"

#include <utility>

namespace varn::address_lookup {

AddrFilter AddrFilter::relay_only() {
  return AddrFilter([](const std::set<TransportAddr>& addrs) {
    std::set<TransportAddr> out;
    for (const auto& addr : addrs)
      if (addr.is_relay()) out.insert(addr);
    return out;
  });
}

std::set<TransportAddr> AddrFilter::apply(const std::set<TransportAddr>& addrs) const {
  return function_ ? function_(addrs) : addrs;
}

// Only the address set is replaced; every other field of the by-value copy is returned as given.
EndpointData AddrFilter::apply(EndpointData data) const {
  if (function_) data.addrs = function_(data.addrs);
  return data;
}

}  // namespace varn::address_lookup
