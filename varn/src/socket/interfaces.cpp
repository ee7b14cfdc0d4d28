/*
 * Takes a snapshot of the interfaces' addresses from `getifaddrs`. It keeps the IPv4 and IPv6
 * addresses of interfaces that are up and files each one as loopback or regular. `have_v4` and
 * `have_v6` are set only by regular addresses.
 */
#include "varn/src/socket/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

namespace varn::socket {

NetInterfaces NetInterfaces::snapshot() {
  NetInterfaces out;
  ifaddrs* list = nullptr;
  // On failure nothing was allocated, so the empty result returns without freeing.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // Entries without an address, or on a down interface, are skipped.
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) continue;
    InterfaceAddr entry;
    entry.interface = i->ifa_name != nullptr ? i->ifa_name : "";
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      std::array<std::uint8_t, 4> octets{};
      // The raw bytes are copied in network order, as the kernel stores them.
      std::memcpy(octets.data(), &sin->sin_addr, 4);
      entry.ip = IpAddr::v4(octets);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      std::array<std::uint8_t, 16> octets{};
      std::memcpy(octets.data(), &sin6->sin6_addr, 16);
      entry.ip = IpAddr::v6(octets);
      // Kept so link-local IPv6 addresses can be used on the right interface.
      entry.scope_id = sin6->sin6_scope_id;
    } else {
      continue;
    }
    // Either the interface flag or a loopback address puts the entry on the loopback list.
    const bool loopback = (i->ifa_flags & IFF_LOOPBACK) != 0 || entry.ip.is_loopback();
    if (loopback) {
      out.loopback.push_back(std::move(entry));
    } else {
      (entry.ip.is_v4() ? out.have_v4 : out.have_v6) = true;
      out.regular.push_back(std::move(entry));
    }
  }
  // Freed once after the loop; every entry has been copied out by then.
  freeifaddrs(list);
  return out;
}

}  // namespace varn::socket
