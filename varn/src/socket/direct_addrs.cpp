/*
 * Names direct-address types, formats discovered address sets, folds IPv4-mapped IPv6 addresses to
 * plain IPv4 form, and computes the direct-address set. `compute_direct_addrs` collects candidates
 * into a map keyed by canonical address, where `emplace` keeps the first type stored. It then
 * copies that map into a set ordered by address.
 */
#include "varn/src/socket/direct_addrs.hpp"

#include <map>

namespace varn::socket {

std::string_view direct_addr_type_name(DirectAddrType type) {
  switch (type) {
    case DirectAddrType::Unknown: return "Unknown";
    case DirectAddrType::Local: return "Local";
    case DirectAddrType::Qad: return "Qad";
    case DirectAddrType::Portmapped: return "Portmapped";
    case DirectAddrType::Qad4LocalPort: return "Qad4LocalPort";
    case DirectAddrType::Config: return "Config";
  }
  return "Unknown";
}

std::vector<SocketAddr> DiscoveredDirectAddrs::sockets() const {
  std::vector<SocketAddr> out;
  for (const DirectAddr& a : addrs) out.push_back(a.addr);
  return out;
}

std::string DiscoveredDirectAddrs::to_string() const {
  std::string out = "[";
  for (const DirectAddr& a : addrs) {
    if (out.size() > 1) out += ", ";
    out += a.addr.to_string() + " (" + std::string(direct_addr_type_name(a.typ)) + ")";
  }
  return out + "]";
}

SocketAddr canonical_addr(const SocketAddr& addr) {
  if (!addr.is_v6()) return addr;
  auto v4 = addr.ip().to_v4_mapped();
  if (!v4) return addr;
  return SocketAddr(*v4, addr.port());
}

std::set<DirectAddr> compute_direct_addrs(const DirectAddrSources& sources) {
  std::map<SocketAddr, DirectAddrType> found;
  // `emplace` leaves an existing key untouched, so the order of the calls below decides each
  // address's type.
  const auto add = [&](const SocketAddr& addr, DirectAddrType typ) { found.emplace(canonical_addr(addr), typ); };

  if (sources.portmapped) add(*sources.portmapped, DirectAddrType::Portmapped);

  std::optional<std::uint16_t> port_v4;
  std::optional<std::uint16_t> port_v6;
  bool unspecified_bind = false;
  // The first bound port of each family wins. One unspecified bound address of either family turns
  // on interface expansion.
  for (const SocketAddr& b : sources.bound) {
    auto& port = b.is_v4() ? port_v4 : port_v6;
    if (!port) port = b.port();
    unspecified_bind |= b.ip().is_unspecified();
  }

  if (sources.report) {
    const ReportAddrs& r = *sources.report;
    if (r.global_v4) {
      add(*r.global_v4, DirectAddrType::Qad);
      // Comparing the optional with true is false when the value is unknown as well as when it is
      // false.
      if (port_v4 && r.mapping_varies_by_dest == true) {
        add(SocketAddr(r.global_v4->ip(), *port_v4), DirectAddrType::Qad4LocalPort);
      }
    }
    if (r.global_v6) add(*r.global_v6, DirectAddrType::Qad);
  }

  if (unspecified_bind) {
    // Taken before any local address is added, so it reflects only the port-mapped and report
    // addresses.
    const bool nothing_public = found.empty();
    const auto& ifaddrs =
        sources.interfaces.regular.empty() && nothing_public ? sources.interfaces.loopback : sources.interfaces.regular;
    for (const InterfaceAddr& i : ifaddrs) {
      const auto& port = i.ip.is_v4() ? port_v4 : port_v6;
      // An interface of a family with no bound port is skipped.
      if (!port) continue;
      // The scope id is kept only for IPv6; IPv4 gets 0.
      add(SocketAddr(i.ip, *port, 0, i.ip.is_v6() ? i.scope_id : 0), DirectAddrType::Local);
    }
  }
  for (const SocketAddr& b : sources.bound) {
    if (!b.ip().is_unspecified()) add(b, DirectAddrType::Local);
  }
  for (const SocketAddr& c : sources.configured) add(c, DirectAddrType::Config);

  std::set<DirectAddr> out;
  // The map already holds each address once, so the set does too.
  for (const auto& [addr, typ] : found) out.insert(DirectAddr{addr, typ});
  return out;
}

}  // namespace varn::socket
