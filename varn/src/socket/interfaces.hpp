// A snapshot of the machine's network interfaces: the addresses of each
// interface that is up, split into regular and loopback ones, and whether
// IPv4 and IPv6 look usable. It stands in for a network monitor that follows
// changes: the socket layer takes one at bind.
#pragma once

#include <string>
#include <vector>

#include "varn-base/src/socket_addr.hpp"

namespace varn::socket {

struct InterfaceAddr {
  std::string interface;
  IpAddr ip;
  // The interface index, for IPv6 link-local addresses; 0 otherwise.
  std::uint32_t scope_id = 0;
};

struct NetInterfaces {
  std::vector<InterfaceAddr> regular;
  std::vector<InterfaceAddr> loopback;
  // A regular address of the family is there.
  bool have_v4 = false;
  bool have_v6 = false;

  // The interfaces as they are now (getifaddrs); empty when that fails.
  static NetInterfaces snapshot();
};

}  // namespace varn::socket
