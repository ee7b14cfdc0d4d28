#include "tools/link-host/host_addresses.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <set>

namespace varn::link_host {

std::vector<SocketAddr> dialable_addrs(const std::vector<SocketAddr>& bound,
                                       const std::vector<LocalIp>& interfaces) {
  std::set<SocketAddr> out;
  for (const SocketAddr& socket : bound) {
    if (!socket.ip().is_unspecified()) {
      out.insert(socket);
      continue;
    }
    for (const LocalIp& local : interfaces) {
      if (local.ip.family() != socket.ip().family()) continue;
      out.insert(SocketAddr(local.ip, socket.port(), 0, local.ip.is_v6() ? local.scope_id : 0));
    }
  }
  return {out.begin(), out.end()};
}

std::vector<LocalIp> interface_ips() {
  std::vector<LocalIp> ips;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return ips;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || (entry->ifa_flags & IFF_UP) == 0) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in v4{};
      std::memcpy(&v4, entry->ifa_addr, sizeof v4);
      std::array<std::uint8_t, 4> octets{};
      std::memcpy(octets.data(), &v4.sin_addr, octets.size());
      ips.push_back(LocalIp{IpAddr::v4(octets), 0});
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      sockaddr_in6 v6{};
      std::memcpy(&v6, entry->ifa_addr, sizeof v6);
      std::array<std::uint8_t, 16> octets{};
      std::memcpy(octets.data(), &v6.sin6_addr, octets.size());
      ips.push_back(LocalIp{IpAddr::v6(octets), v6.sin6_scope_id});
    }
  }
  ::freeifaddrs(list);
  return ips;
}

}  // namespace varn::link_host
