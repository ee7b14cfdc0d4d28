/*
 * Routes datagrams between simulated hosts over one Link per ordered host pair, and drives
 * attached Nodes from the event loop. send asks next_hop for the next host and hands the datagram
 * to link(from, hop). That link later calls arrive, which checks the destination again and passes
 * the datagram to the host's receiver. The constructor installs poll_nodes as the loop's
 * after-event hook, so after each event every attached node's transmits go through send and its
 * timer is re-armed. A HostId is the host's index in hosts_, which only grows.
 */
#include "tests/sim/network.hpp"

#include <algorithm>

namespace varn::sim {

namespace {

std::uint64_t fnv(std::uint64_t h, std::uint8_t byte) { return (h ^ byte) * 0x100000001b3ULL; }

// A platform-independent digest of a datagram for the loop's trace.
std::uint64_t digest(const Datagram& d) {
  // Hashes the source and then the destination, each as a family tag, the raw address bytes and
  // the port high byte first, so the result does not depend on host byte order; then it hashes the
  // ECN value and the payload.
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const SocketAddr* a : {&d.src, &d.dst}) {
    h = fnv(h, a->is_v4() ? 4 : 6);
    for (std::uint8_t b : a->ip().raw()) h = fnv(h, b);
    h = fnv(fnv(h, static_cast<std::uint8_t>(a->port() >> 8)), static_cast<std::uint8_t>(a->port()));
  }
  h = fnv(h, static_cast<std::uint8_t>(d.ecn));
  for (std::uint8_t b : d.payload) h = fnv(h, b);
  return h ^ d.payload.size();
}

}  // namespace

Network::Network(EventLoop& loop, std::uint64_t seed) : loop_(loop), seed_(seed) {
  loop_.set_after_event([this] { poll_nodes(); });
}

// Clears the hook so the loop no longer calls into this network once it is gone.
Network::~Network() { loop_.set_after_event(nullptr); }

HostId Network::add_host(std::string name, std::vector<IpAddr> ips, std::optional<HostId> gateway) {
  Host host;
  host.name = std::move(name);
  host.ips = std::move(ips);
  host.gateway = gateway;
  hosts_.push_back(std::move(host));
  return static_cast<HostId>(hosts_.size() - 1);
}

void Network::set_ips(HostId host, std::vector<IpAddr> ips) { hosts_.at(host).ips = std::move(ips); }

// Scans in id order, so if two hosts list the same address, the lower id owns it.
std::optional<HostId> Network::owner(const IpAddr& ip) const {
  for (HostId id = 0; id < hosts_.size(); ++id) {
    const auto& host_ips = hosts_[id].ips;
    if (std::find(host_ips.begin(), host_ips.end(), ip) != host_ips.end()) return id;
  }
  return std::nullopt;
}

void Network::set_receiver(HostId host, Receiver receiver) { hosts_.at(host).receiver = std::move(receiver); }

void Network::attach(HostId host, Node& node) {
  Host& h = hosts_.at(host);
  detach(host);
  h.node = std::make_unique<NodeSlot>();
  h.node->node = &node;
  // The receiver holds a reference to node, so the node must stay alive until detach or the next
  // attach; detach also clears this receiver, and any receiver set with set_receiver is replaced.
  h.receiver = [&node](Instant now, HostId, Datagram d) {
    node.on_datagram(now, d.src, d.dst, d.ecn, std::span<std::uint8_t>(d.payload));
  };
  // An event at the current time so the loop polls the new node for its first
  // datagrams and deadline.
  loop_.schedule_at(loop_.now(), [] {});
}

void Network::detach(HostId host) {
  Host& h = hosts_.at(host);
  if (!h.node) return;
  if (h.node->timer) loop_.cancel(*h.node->timer);
  h.node.reset();
  h.receiver = nullptr;
}

// Goes direct only to another host on the same segment or to a host behind from. For example, a
// public host sending to a host behind gateway G falls through and, having no gateway, gets
// nullopt. A host sending to its own address also falls through to its gateway.
std::optional<HostId> Network::next_hop(HostId from, const IpAddr& dst) const {
  const Host& src = hosts_.at(from);
  const std::optional<HostId> to = owner(dst);
  if (to && *to != from) {
    const Host& target = hosts_[*to];
    if (target.gateway == src.gateway || target.gateway == from) return to;
  }
  if (src.gateway) return src.gateway;
  return std::nullopt;
}

void Network::send(HostId from, Datagram d) {
  const std::optional<HostId> hop = next_hop(from, d.dst.ip());
  if (!hop) {
    ++stats_.unroutable;
    return;
  }
  link(from, *hop).transmit(std::move(d));
}

void Network::set_link(HostId from, HostId to, const LinkConfig& config) {
  auto it = links_.find({from, to});
  if (it != links_.end()) {
    it->second->set_config(config);
    return;
  }
  // The stream puts from in the high 32 bits and to in the low 32 bits, so each ordered pair gets
  // its own generator whatever order the links are made in.
  Rng rng = Rng(seed_).fork((static_cast<std::uint64_t>(from) << 32) | to);
  links_.emplace(std::pair{from, to}, std::make_unique<Link>(loop_, rng, config, [this, from, to](Datagram d) {
                   arrive(from, to, std::move(d));
                 }));
}

Link& Network::link(HostId from, HostId to) {
  auto it = links_.find({from, to});
  if (it == links_.end()) {
    set_link(from, to, default_link_);
    it = links_.find({from, to});
  }
  return *it->second;
}

void Network::arrive(HostId from, HostId to, Datagram d) {
  Host& host = hosts_.at(to);
  // A gateway takes whatever its hosts send through it; anyone else only what
  // is addressed to one of its current addresses.
  const bool via_gateway = hosts_.at(from).gateway == to;
  const bool addressed = std::find(host.ips.begin(), host.ips.end(), d.dst.ip()) != host.ips.end();
  if (!via_gateway && !addressed) {
    ++stats_.unroutable;
    return;
  }
  if (!host.receiver) {
    ++stats_.no_receiver;
    return;
  }
  // Shifting the receiving host's id into the top bits makes the same datagram trace differently
  // at different hosts.
  loop_.trace(digest(d) ^ (static_cast<std::uint64_t>(to) << 48));
  host.receiver(loop_.now(), from, std::move(d));
}

void Network::poll_node(HostId host, NodeSlot& slot) {
  const Instant now = loop_.now();
  while (std::optional<Datagram> d = slot.node->poll_transmit(now)) send(host, std::move(*d));
  const Instant deadline = slot.node->next_timeout();
  // A timer that already fired is no longer pending, so a node that reports the same deadline
  // again gets a new timer; only a pending timer for an unchanged deadline is kept.
  if (slot.timer && loop_.pending(*slot.timer) && deadline == slot.deadline) return;
  if (slot.timer) loop_.cancel(*slot.timer);
  slot.timer.reset();
  slot.deadline = deadline;
  if (deadline.is_infinite()) return;
  slot.timer = loop_.schedule_at(deadline, [this, host] {
    // Looks the slot up by host id instead of capturing it, so a timer that fires after detach
    // does nothing; clearing timer first lets the next poll re-arm it.
    NodeSlot* s = hosts_.at(host).node.get();
    if (s == nullptr) return;
    s->timer.reset();
    s->node->on_timeout(loop_.now());
  });
}

void Network::poll_nodes() {
  // A node's transmit may reach a receiver that changes nodes only through
  // scheduled events, but guard anyway against re-entry from test hooks.
  if (polling_) return;
  polling_ = true;
  for (HostId id = 0; id < hosts_.size(); ++id) {
    if (hosts_[id].node) poll_node(id, *hosts_[id].node);
  }
  polling_ = false;
}

}  // namespace varn::sim
