// The addresses the link host prints for clients to dial: the sockets its
// endpoint is bound to, with a wildcard socket (0.0.0.0, [::]) standing for
// every address of its family on the machine's interfaces.
//
// A wildcard socket gives one address per interface address of its family,
// loopback included, each with the socket's port; IPv6 link-local addresses
// keep their interface index as the scope id ("[fe80::1%2]:7842"). A socket
// bound to one address gives just that address. Duplicates collapse.
#pragma once

#include <cstdint>
#include <vector>

#include "varn-base/src/socket_addr.hpp"

namespace varn::link_host {

struct LocalIp {
  IpAddr ip;
  // The interface index for IPv6 link-local addresses, otherwise 0.
  std::uint32_t scope_id = 0;
};

// `bound` as clients can dial it, in address order.
std::vector<SocketAddr> dialable_addrs(const std::vector<SocketAddr>& bound,
                                       const std::vector<LocalIp>& interfaces);

// The IPv4 and IPv6 addresses of the interfaces that are up (getifaddrs);
// empty when the system cannot list them.
std::vector<LocalIp> interface_ips();

}  // namespace varn::link_host
