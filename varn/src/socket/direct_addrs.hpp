// The endpoint's direct addresses: where peers may reach it without a relay,
// each with where it was learnt.
//
// `compute_direct_addrs` fills the set from its sources in a fixed order; an
// address found twice keeps the type of its first source:
//   1. the port mapper's external address (Portmapped);
//   2. with a network report: its public IPv4 address (Qad); that address with
//      the local IPv4 port when the report says the NAT's mapping varies by
//      destination (Qad4LocalPort); its public IPv6 address (Qad);
//   3. with a socket bound to an unspecified address, every regular interface
//      address with the bound port of its family (Local); when there is no
//      regular address and 1-2 found nothing, the loopback addresses in their
//      place; then every bound address that is not unspecified (Local);
//   4. the addresses the user configured (Config).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.hpp"
#include "varn-base/src/socket_addr.hpp"
#include "varn/src/socket/interfaces.hpp"

namespace varn::socket {

enum class DirectAddrType : std::uint8_t { Unknown, Local, Qad, Portmapped, Qad4LocalPort, Config };

std::string_view direct_addr_type_name(DirectAddrType type);

struct DirectAddr {
  SocketAddr addr;
  DirectAddrType typ = DirectAddrType::Unknown;

  friend bool operator==(const DirectAddr&, const DirectAddr&) = default;
  // By address first, so a set holds each address once.
  friend auto operator<=>(const DirectAddr& a, const DirectAddr& b) {
    if (auto c = a.addr <=> b.addr; c != 0) return c;
    return a.typ <=> b.typ;
  }
};

struct DiscoveredDirectAddrs {
  std::set<DirectAddr> addrs;
  Instant updated_at{};

  std::vector<SocketAddr> sockets() const;
  // "[192.0.2.1:7842 (Local), ...]"
  std::string to_string() const;
};

// What a network report says about the outside (the fields used here).
struct ReportAddrs {
  std::optional<SocketAddr> global_v4;
  std::optional<SocketAddr> global_v6;
  // Whether the NAT maps per destination; none when unknown.
  std::optional<bool> mapping_varies_by_dest;
};

struct DirectAddrSources {
  std::optional<SocketAddr> portmapped;
  std::optional<ReportAddrs> report;
  std::vector<SocketAddr> bound;
  NetInterfaces interfaces;
  std::vector<SocketAddr> configured;
};

std::set<DirectAddr> compute_direct_addrs(const DirectAddrSources& sources);

// ::ffff:a.b.c.d as a.b.c.d (port and all); anything else as it is. Every
// address entering the socket layer goes through this, so one IPv4 address
// has one form everywhere.
SocketAddr canonical_addr(const SocketAddr& addr);

}  // namespace varn::socket
