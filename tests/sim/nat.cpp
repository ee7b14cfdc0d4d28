/*
 * Translates UDP datagrams between private hosts and the outside through a table of mappings.
 * receive is the network callback: traffic from hosts whose gateway is this NAT goes through
 * outbound, which finds or creates a mapping and rewrites the source; all other traffic goes
 * through inbound, which looks up the mapping by destination port, applies the filter and rewrites
 * the destination. by_key_ (flow key to external port) and by_port_ (external port to Mapping)
 * describe the same mappings and are always changed together. Expiry is lazy: it runs on every
 * received datagram and on the public queries.
 */
#include "tests/sim/nat.hpp"

#include <utility>

namespace varn::sim {

namespace {
// ORed with the host id when forking the network's Rng, so the NAT's port stream is tied to the
// host it owns.
constexpr std::uint64_t kNatRngStream = 0x4e41540000000000ULL;  // "NAT"
}

Nat::Nat(Network& net, std::string name, IpAddr public_ip, IpAddr inside_ip, NatConfig config,
         std::optional<HostId> gateway)
    : net_(net),
      host_(net.add_host(std::move(name), {public_ip, inside_ip}, gateway)),
      public_ip_(public_ip),
      inside_ip_(inside_ip),
      config_(config),
      rng_(net.fork_rng(kNatRngStream | host_)),
      next_port_(config.first_port) {
  // The callback captures `this`, so the Nat must stay where it is while the network can deliver
  // to its host; copying is deleted for that reason.
  net_.set_receiver(host_, [this](Instant now, HostId from, Datagram d) { receive(now, from, std::move(d)); });
}

// Giving private hosts this NAT's host as gateway is what receive later checks to tell inside
// traffic from outside traffic.
HostId Nat::add_private_host(std::string name, std::vector<IpAddr> ips) {
  return net_.add_host(std::move(name), std::move(ips), host_);
}

// Parts of the remote that the mapping type ignores are left at IpAddr() and 0, so all such flows
// share one key; e.g. under EndpointIndependent every remote gives (internal, IpAddr(), 0). The
// final return covers values outside the enum.
Nat::Key Nat::key_for(const SocketAddr& internal, const SocketAddr& remote) const {
  switch (config_.mapping) {
    case NatMapping::EndpointIndependent: return {internal, IpAddr(), 0};
    case NatMapping::AddressDependent: return {internal, remote.ip(), 0};
    case NatMapping::AddressAndPortDependent: return {internal, remote.ip(), remote.port()};
  }
  return {internal, IpAddr(), 0};
}

// Strictly greater: with a 30 s timeout, a mapping last active at 20 s is still live at exactly 50
// s and gone at 50 s + 1 ns.
bool Nat::expired(const Mapping& m) const { return net_.loop().now() - m.last_active > config_.mapping_timeout; }

// Walks by_key_ and checks the matching port record, erasing both entries together so the two maps
// keep describing the same mappings.
void Nat::expire_mappings() {
  for (auto it = by_key_.begin(); it != by_key_.end();) {
    auto port_it = by_port_.find(it->second);
    if (expired(port_it->second)) {
      by_port_.erase(port_it);
      it = by_key_.erase(it);
      ++stats_.mappings_expired;
    } else {
      ++it;
    }
  }
}

// `span` is the number of usable ports, e.g. 2 for first_port 65534; a full table returns nothing,
// which also guarantees the search loops below find a free port. Random mode retries draws until
// it hits an unused port. Sequential mode resets next_port_ if a new config raised first_port
// above it, skips used ports, wraps from 65535 back to first_port, and leaves next_port_ one past
// the port returned.
std::optional<std::uint16_t> Nat::allocate_port() {
  const std::uint32_t span = 65536u - config_.first_port;
  if (span == 0 || by_port_.size() >= span) return std::nullopt;
  if (config_.random_ports) {
    std::uint16_t p = 0;
    do {
      p = static_cast<std::uint16_t>(config_.first_port + rng_.uniform(span));
    } while (by_port_.contains(p));
    return p;
  }
  if (next_port_ < config_.first_port) next_port_ = config_.first_port;
  while (by_port_.contains(next_port_)) {
    next_port_ = next_port_ == 65535 ? config_.first_port : static_cast<std::uint16_t>(next_port_ + 1);
  }
  const std::uint16_t p = next_port_;
  next_port_ = next_port_ == 65535 ? config_.first_port : static_cast<std::uint16_t>(next_port_ + 1);
  return p;
}

// Expires first so that a stale mapping is never reported; this only looks up and never creates a
// mapping.
std::optional<SocketAddr> Nat::external_for(const SocketAddr& internal, const SocketAddr& remote) {
  expire_mappings();
  auto it = by_key_.find(key_for(internal, remote));
  if (it == by_key_.end()) return std::nullopt;
  return SocketAddr(public_ip_, it->second);
}

// Counts only after expiry, so the result reflects the current time.
std::size_t Nat::live_mappings() {
  expire_mappings();
  return by_port_.size();
}

// Counts nothing in the stats and leaves next_port_ where it was, so sequential allocation
// continues past the ports used before.
void Nat::clear_mappings() {
  by_key_.clear();
  by_port_.clear();
}

// On a miss a port is allocated and both maps get their entry; a full port space counts a drop and
// returns nothing. Every call, new mapping or not, refreshes last_active and adds the remote IP
// and endpoint to the filter sets, which only grow while the mapping lives.
std::optional<SocketAddr> Nat::outbound(const SocketAddr& internal, const SocketAddr& remote) {
  const Key key = key_for(internal, remote);
  auto it = by_key_.find(key);
  if (it == by_key_.end()) {
    std::optional<std::uint16_t> port = allocate_port();
    if (!port) {
      ++stats_.dropped_no_ports;
      return std::nullopt;
    }
    it = by_key_.emplace(key, *port).first;
    Mapping m;
    m.internal = internal;
    m.external_port = *port;
    by_port_.emplace(*port, std::move(m));
    ++stats_.mappings_created;
  }
  Mapping& m = by_port_.at(it->second);
  m.last_active = net_.loop().now();
  m.allowed_ips.insert(remote.ip());
  m.allowed_endpoints.insert(remote);
  return SocketAddr(public_ip_, m.external_port);
}

void Nat::inbound(Datagram d) {
  // Only datagrams addressed to the public IP are looked up by port; anything else counts as
  // having no mapping.
  auto it = d.dst.ip() == public_ip_ ? by_port_.find(d.dst.port()) : by_port_.end();
  if (it == by_port_.end()) {
    ++stats_.dropped_no_mapping;
    return;
  }
  Mapping& m = it->second;
  bool allowed = true;
  switch (config_.filtering) {
    case NatFiltering::EndpointIndependent: break;
    case NatFiltering::AddressDependent: allowed = m.allowed_ips.contains(d.src.ip()); break;
    case NatFiltering::AddressAndPortDependent: allowed = m.allowed_endpoints.contains(d.src); break;
  }
  if (!allowed) {
    ++stats_.dropped_filtered;
    return;
  }
  if (config_.inbound_refresh) m.last_active = net_.loop().now();
  ++stats_.translated_in;
  // Only the destination is rewritten: the internal host sees the remote's real address as source.
  d.dst = m.internal;
  net_.send(host_, std::move(d));
}

void Nat::receive(Instant, HostId from, Datagram d) {
  // Expiring first means outbound and inbound below only ever see live mappings.
  expire_mappings();
  const bool from_inside = net_.gateway(from) == host_;
  if (!from_inside) {
    inbound(std::move(d));
    return;
  }
  // Dropped silently, without a stat.
  if (d.dst.ip() == inside_ip_) return;  // nothing listens on the NAT itself
  const bool hairpin = d.dst.ip() == public_ip_;
  if (hairpin && !config_.hairpinning) {
    ++stats_.dropped_hairpin;
    return;
  }
  std::optional<SocketAddr> src = outbound(d.src, d.dst);
  if (!src) return;
  d.src = *src;
  ++stats_.translated_out;
  // The translated datagram goes straight to inbound, so it needs a mapping on the destination
  // port and must pass that mapping's filter with its new, translated source.
  if (hairpin) {
    ++stats_.hairpinned;
    inbound(std::move(d));
    return;
  }
  net_.send(host_, std::move(d));
}

}  // namespace varn::sim
