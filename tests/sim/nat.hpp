// A NAT box: private hosts behind it, one public address on the outside.
//
// Behaviour is set by two independent choices, as NATs are classified for
// UDP:
//   mapping    which outbound flows share an external port:
//              EndpointIndependent  all flows of one internal address:port
//              AddressDependent     ... to the same remote IP
//              AddressAndPortDependent  ... to the same remote IP:port
//   filtering  which inbound datagrams a mapping lets through:
//              EndpointIndependent  any sender
//              AddressDependent     IPs the internal host has sent to
//              AddressAndPortDependent  IP:ports it has sent to
// The classic names are presets: full cone (EI/EI), address-restricted cone
// (EI/AD), port-restricted cone (EI/APD) and symmetric (APD/APD).
//
// A mapping lives while outbound traffic refreshes it within
// `mapping_timeout` (inbound traffic refreshes too when `inbound_refresh`);
// an expired mapping is gone for good, and the next outbound datagram gets a
// new external port, which is how a test provokes a NAT rebinding. External
// ports are allocated sequentially from `first_port`, or at random from the
// NAT's own Rng when `random_ports`, never reusing a port in use.
// With hairpinning on, a datagram from inside to the NAT's own public address
// is translated out and back in (inbound filtering applies to the translated
// source); with it off such datagrams are dropped.
//
// The NAT owns a host in the network: its public address plus its inside
// address. Private hosts are added with this host as gateway.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "tests/sim/datagram.hpp"
#include "tests/sim/network.hpp"
#include "tests/sim/rng.hpp"

namespace varn::sim {

enum class NatMapping { EndpointIndependent, AddressDependent, AddressAndPortDependent };
enum class NatFiltering { EndpointIndependent, AddressDependent, AddressAndPortDependent };

struct NatConfig {
  NatMapping mapping = NatMapping::EndpointIndependent;
  NatFiltering filtering = NatFiltering::AddressAndPortDependent;
  Duration mapping_timeout = Duration::seconds(120);
  bool inbound_refresh = false;
  bool hairpinning = false;
  bool random_ports = false;
  std::uint16_t first_port = 40000;

  static NatConfig full_cone() { return {NatMapping::EndpointIndependent, NatFiltering::EndpointIndependent}; }
  static NatConfig address_restricted() {
    return {NatMapping::EndpointIndependent, NatFiltering::AddressDependent};
  }
  static NatConfig port_restricted() {
    return {NatMapping::EndpointIndependent, NatFiltering::AddressAndPortDependent};
  }
  static NatConfig symmetric() {
    return {NatMapping::AddressAndPortDependent, NatFiltering::AddressAndPortDependent};
  }
};

struct NatStats {
  std::uint64_t mappings_created = 0;
  std::uint64_t mappings_expired = 0;
  std::uint64_t translated_out = 0;
  std::uint64_t translated_in = 0;
  std::uint64_t hairpinned = 0;
  std::uint64_t dropped_no_mapping = 0;  // inbound to a port with no live mapping
  std::uint64_t dropped_filtered = 0;    // inbound from a sender the filter refuses
  std::uint64_t dropped_hairpin = 0;     // hairpin with hairpinning off
  std::uint64_t dropped_no_ports = 0;    // port space exhausted
};

class Nat {
 public:
  // Adds the NAT's host to `net` with `public_ip` (on the segment of
  // `gateway`, for a NAT behind another NAT) and `inside_ip`.
  Nat(Network& net, std::string name, IpAddr public_ip, IpAddr inside_ip, NatConfig config,
      std::optional<HostId> gateway = std::nullopt);
  Nat(const Nat&) = delete;
  Nat& operator=(const Nat&) = delete;

  HostId host() const { return host_; }
  IpAddr public_ip() const { return public_ip_; }
  IpAddr inside_ip() const { return inside_ip_; }
  // Adds a private host behind this NAT.
  HostId add_private_host(std::string name, std::vector<IpAddr> ips);

  const NatConfig& config() const { return config_; }
  void set_config(const NatConfig& config) { config_ = config; }
  // The external address a datagram from `internal` to `remote` would leave
  // with now, if a live mapping exists.
  std::optional<SocketAddr> external_for(const SocketAddr& internal, const SocketAddr& remote);
  std::size_t live_mappings();
  // Drops every mapping, as a NAT reboot does.
  void clear_mappings();
  const NatStats& stats() const { return stats_; }

 private:
  struct Mapping {
    SocketAddr internal;
    std::uint16_t external_port = 0;
    Instant last_active;
    std::set<IpAddr> allowed_ips;
    std::set<SocketAddr> allowed_endpoints;
  };
  // (internal address, remote IP if mapping depends on it, remote port if it
  // depends on that) -> external port.
  using Key = std::tuple<SocketAddr, IpAddr, std::uint16_t>;

  Key key_for(const SocketAddr& internal, const SocketAddr& remote) const;
  bool expired(const Mapping& m) const;
  void expire_mappings();
  std::optional<std::uint16_t> allocate_port();
  void receive(Instant now, HostId from, Datagram d);
  // Returns the translated source, or nothing when no port was free.
  std::optional<SocketAddr> outbound(const SocketAddr& internal, const SocketAddr& remote);
  void inbound(Datagram d);

  Network& net_;
  HostId host_;
  IpAddr public_ip_;
  IpAddr inside_ip_;
  NatConfig config_;
  Rng rng_;
  std::map<Key, std::uint16_t> by_key_;
  std::map<std::uint16_t, Mapping> by_port_;
  std::uint16_t next_port_;
  NatStats stats_;
};

}  // namespace varn::sim
