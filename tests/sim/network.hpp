// A simulated IP network: hosts with addresses, one-way links between them,
// and routing of datagrams over those links.
//
// A host owns one or more IP addresses and receives every datagram addressed
// to any of them, whatever the port. A host may sit behind a gateway (a NAT's
// host); hosts with the same gateway (or none) form a segment:
//   - to an address owned by a host on the same segment: the direct link;
//   - from a host behind a gateway to anything else: the link to the gateway,
//     which receives the datagram although it is not addressed to it;
//   - from a gateway to a host behind it: the direct link;
//   - anything else (a private address seen from outside, an address nobody
//     owns): dropped and counted as unroutable.
// Ownership is checked again on arrival, so renumbering a host drops datagrams
// in flight to its old address, as on a real network.
//
// Links are created on first use from the default config and can be
// configured or changed at any time. Each link draws from its own Rng, forked
// from the network seed by the two host ids, so a scenario replays from the
// seed no matter in which order links come into use.
//
// Nodes: `attach` makes a host's receiver feed a `Node`, and the network keeps
// polling it (see node.hpp). The network, its nodes and receivers must outlive
// every run of the loop; declare the loop first so it is destroyed last.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/sim/datagram.hpp"
#include "tests/sim/event_loop.hpp"
#include "tests/sim/link.hpp"
#include "tests/sim/node.hpp"
#include "tests/sim/rng.hpp"

namespace varn::sim {

using HostId = std::uint32_t;

struct NetworkStats {
  std::uint64_t unroutable = 0;  // no host owned the destination or it was out of reach
  std::uint64_t no_receiver = 0;  // arrived at a host nobody listens on
};

class Network {
 public:
  // Called for each datagram arriving at a host; `from` is the previous hop.
  using Receiver = std::function<void(Instant now, HostId from, Datagram d)>;

  Network(EventLoop& loop, std::uint64_t seed);
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  EventLoop& loop() { return loop_; }
  std::uint64_t seed() const { return seed_; }
  // A generator for other components (NATs, tests), forked by `stream` so it
  // does not disturb the links.
  Rng fork_rng(std::uint64_t stream) const { return Rng(seed_).fork(stream); }

  HostId add_host(std::string name, std::vector<IpAddr> ips, std::optional<HostId> gateway = std::nullopt);
  const std::string& name(HostId host) const { return hosts_.at(host).name; }
  const std::vector<IpAddr>& ips(HostId host) const { return hosts_.at(host).ips; }
  std::optional<HostId> gateway(HostId host) const { return hosts_.at(host).gateway; }
  // Replaces the host's addresses (renumbering).
  void set_ips(HostId host, std::vector<IpAddr> ips);
  std::optional<HostId> owner(const IpAddr& ip) const;

  void set_receiver(HostId host, Receiver receiver);
  // The host's datagrams go to `node`, and the network polls it from now on.
  void attach(HostId host, Node& node);
  void detach(HostId host);

  // Routes `d` from `from` toward d.dst (see the header comment).
  void send(HostId from, Datagram d);

  void set_default_link(const LinkConfig& config) { default_link_ = config; }
  // One direction; creates the link if needed. Existing links change in place.
  void set_link(HostId from, HostId to, const LinkConfig& config);
  // Both directions.
  void set_path(HostId a, HostId b, const LinkConfig& config) {
    set_link(a, b, config);
    set_link(b, a, config);
  }
  Link& link(HostId from, HostId to);

  // Drains every node's transmits and re-arms timers; the loop calls it after
  // every event, tests rarely need to.
  void poll_nodes();

  const NetworkStats& stats() const { return stats_; }

 private:
  struct NodeSlot {
    Node* node = nullptr;
    std::optional<EventId> timer;
    Instant deadline = Instant::infinite();
  };
  struct Host {
    std::string name;
    std::vector<IpAddr> ips;
    std::optional<HostId> gateway;
    Receiver receiver;
    std::unique_ptr<NodeSlot> node;
  };

  std::optional<HostId> next_hop(HostId from, const IpAddr& dst) const;
  void arrive(HostId from, HostId to, Datagram d);
  void poll_node(HostId host, NodeSlot& slot);

  EventLoop& loop_;
  std::uint64_t seed_;
  std::vector<Host> hosts_;
  std::map<std::pair<HostId, HostId>, std::unique_ptr<Link>> links_;
  LinkConfig default_link_;
  NetworkStats stats_;
  bool polling_ = false;
};

}  // namespace varn::sim
