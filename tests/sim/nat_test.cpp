/*
 * Exercises Nat inside a Network and EventLoop: the matrix of mapping and filtering types, expiry
 * and refresh, hairpinning, port allocation, and end-to-end runs with timed nodes and a hole
 * punch. NatFixture builds one NAT with two private hosts and two servers, each recording what it
 * receives; its send schedules a datagram at the current instant and runs the loop up to that
 * instant, so effects are visible when it returns. Each send stamps a counter into the first
 * payload byte, which got_last compares to tell whether the latest datagram reached a given host.
 */
#include "tests/sim/nat.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <string>
#include <vector>

#include "tests/sim/seed_guard.hpp"

namespace varn::sim {
namespace {

// An IPv4 address from its four octets.
IpAddr ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddr::v4({a, b, c, d}); }
// The instant `d` after the loop's origin.
Instant at(Duration d) { return Instant() + d; }

const IpAddr kNatPublic = ip4(198, 51, 100, 1);
const IpAddr kNatInside = ip4(10, 0, 0, 1);
const IpAddr kPrivate1 = ip4(10, 0, 0, 2);
const IpAddr kPrivate2 = ip4(10, 0, 0, 3);
const IpAddr kServer1 = ip4(203, 0, 113, 1);
const IpAddr kServer2 = ip4(203, 0, 113, 2);

// One NAT with two private hosts and two public servers; every host records
// what it receives. Links have no delay, so a send and its arrival happen at
// the same instant.
struct NatFixture {
  // Host indices follow the order of the add calls, which is what kP1, kP2, kS1 and kS2 name.
  explicit NatFixture(NatConfig config)
      : net(loop, 1), nat(net, "nat", kNatPublic, kNatInside, config) {
    add(nat.add_private_host("p1", {kPrivate1}));
    add(nat.add_private_host("p2", {kPrivate2}));
    add(net.add_host("s1", {kServer1}));
    add(net.add_host("s2", {kServer2}));
  }
  void add(HostId id) {
    const std::size_t index = hosts.size();
    hosts.push_back(id);
    received.emplace_back();
    // `index` is the host's position in hosts and received; capturing it makes each host append to
    // its own vector.
    net.set_receiver(id, [this, index](Instant, HostId, Datagram d) { received[index].push_back(std::move(d)); });
  }
  // Sends now (through the loop) and runs until everything has arrived.
  void send(std::size_t from, SocketAddr src, SocketAddr dst) {
    Datagram d;
    d.src = src;
    d.dst = dst;
    // The first payload byte holds the low eight bits of the send counter.
    d.payload = {static_cast<std::uint8_t>(++sent)};
    // The lambda owns its copy of d and is mutable so it can move that copy into the network.
    loop.schedule_at(loop.now(), [this, from, d]() mutable { net.send(hosts[from], std::move(d)); });
    EXPECT_EQ(loop.run_until(loop.now()).outcome, RunOutcome::DeadlineReached);
  }
  // Moves time forward to t, processing every event due on the way.
  void advance_to(Instant t) { EXPECT_EQ(loop.run_until(t).outcome, RunOutcome::DeadlineReached); }
  // Whether the last datagram sent reached host `index`.
  bool got_last(std::size_t index) const {
    // True only if the host's latest datagram carries the latest stamp; a host that received
    // nothing gives false.
    return !received[index].empty() && received[index].back().payload[0] == static_cast<std::uint8_t>(sent);
  }

  static constexpr std::size_t kP1 = 0, kP2 = 1, kS1 = 2, kS2 = 3;
  EventLoop loop;
  Network net;
  Nat nat;
  std::vector<HostId> hosts;
  std::vector<std::vector<Datagram>> received;
  int sent = 0;
};

struct BehaviourCase {
  std::string name;
  NatConfig config;
  bool same_port_other_server_port;  // P -> S1:b reuses the port of P -> S1:a
  bool same_port_other_server_ip;    // P -> S2:a reuses it
  bool accepts_other_port;           // S1:b may answer P's flow to S1:a
  bool accepts_other_ip;             // S2:a may answer it
};

class NatBehaviour : public ::testing::TestWithParam<BehaviourCase> {};

TEST_P(NatBehaviour, MappingAndFiltering) {
  const BehaviourCase& c = GetParam();
  NatFixture f(c.config);
  const SocketAddr p(kPrivate1, 5000);
  const SocketAddr s1a(kServer1, 3478), s1b(kServer1, 3479), s2a(kServer2, 3478);

  // Unsolicited: nothing is mapped yet.
  f.send(NatFixture::kS1, s1a, SocketAddr(kNatPublic, c.config.first_port));
  // first_port is where the first sequential mapping will land, so this probes the very port P's
  // flow is about to take.
  EXPECT_FALSE(f.got_last(NatFixture::kP1));
  EXPECT_EQ(f.nat.stats().dropped_no_mapping, 1u);

  // The first outbound datagram creates the mapping; `external` is the source S1 sees.
  f.send(NatFixture::kP1, p, s1a);
  ASSERT_TRUE(f.got_last(NatFixture::kS1));
  const SocketAddr external = f.received[NatFixture::kS1].back().src;
  EXPECT_EQ(external.ip(), kNatPublic);
  // external_for reports that mapping without creating anything.
  EXPECT_EQ(f.nat.external_for(p, s1a), external);

  // Filtering is judged before P talks to anyone else.
  f.send(NatFixture::kS1, s1a, external);
  // s1a is the endpoint P sent to, so every filtering type lets it through.
  EXPECT_TRUE(f.got_last(NatFixture::kP1));
  EXPECT_EQ(f.received[NatFixture::kP1].back().dst, p);
  EXPECT_EQ(f.received[NatFixture::kP1].back().src, s1a);
  f.send(NatFixture::kS1, s1b, external);
  // s1b differs only in port, so it is refused only under AddressAndPortDependent filtering.
  EXPECT_EQ(f.got_last(NatFixture::kP1), c.accepts_other_port);
  f.send(NatFixture::kS2, s2a, external);
  // s2a has another IP, so it passes only under EndpointIndependent filtering.
  EXPECT_EQ(f.got_last(NatFixture::kP1), c.accepts_other_ip);

  // Reuses `external` only if the mapping key ignores the remote port.
  f.send(NatFixture::kP1, p, s1b);
  ASSERT_TRUE(f.got_last(NatFixture::kS1));
  EXPECT_EQ(f.received[NatFixture::kS1].back().src == external, c.same_port_other_server_port);
  // Reuses `external` only if the key ignores the remote IP as well.
  f.send(NatFixture::kP1, p, s2a);
  ASSERT_TRUE(f.got_last(NatFixture::kS2));
  EXPECT_EQ(f.received[NatFixture::kS2].back().src == external, c.same_port_other_server_ip);

  // Another internal port or host never shares a mapping.
  f.send(NatFixture::kP1, SocketAddr(kPrivate1, 5001), s1a);
  // The key always includes the internal address:port, so 5001 and the second host get new
  // external ports.
  EXPECT_NE(f.received[NatFixture::kS1].back().src, external);
  f.send(NatFixture::kP2, SocketAddr(kPrivate2, 5000), s1a);
  EXPECT_NE(f.received[NatFixture::kS1].back().src, external);
}

// No preset exists for address-dependent mapping; it is paired here with address-dependent
// filtering.
NatConfig address_dependent_mapping() {
  return {NatMapping::AddressDependent, NatFiltering::AddressDependent};
}

// The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Types, NatBehaviour,
    ::testing::Values(BehaviourCase{"FullCone", NatConfig::full_cone(), true, true, true, true},
                      BehaviourCase{"AddressRestricted", NatConfig::address_restricted(), true, true, true, false},
                      BehaviourCase{"PortRestricted", NatConfig::port_restricted(), true, true, false, false},
                      BehaviourCase{"AddressDependent", address_dependent_mapping(), true, false, true, false},
                      BehaviourCase{"Symmetric", NatConfig::symmetric(), false, false, false, false}),
    [](const auto& info) { return info.param.name; });

TEST(Nat, MappingsExpireUnlessOutboundTrafficRefreshesThem) {
  NatConfig config = NatConfig::port_restricted();
  config.mapping_timeout = Duration::seconds(30);
  NatFixture f(config);
  const SocketAddr p(kPrivate1, 5000), s(kServer1, 3478);
  f.send(NatFixture::kP1, p, s);
  const SocketAddr external = f.received[NatFixture::kS1].back().src;
  f.advance_to(at(Duration::seconds(20)));
  f.send(NatFixture::kP1, p, s);  // refresh: now lives until 50 s
  EXPECT_EQ(f.received[NatFixture::kS1].back().src, external);
  f.advance_to(at(Duration::seconds(49)));
  f.send(NatFixture::kS1, s, external);  // inbound does not refresh
  EXPECT_TRUE(f.got_last(NatFixture::kP1));
  // At exactly 50 s the age equals the 30 s timeout and expiry needs strictly more, so the
  // datagram still arrives.
  f.advance_to(at(Duration::seconds(50)));
  f.send(NatFixture::kS1, s, external);
  EXPECT_TRUE(f.got_last(NatFixture::kP1));
  f.advance_to(at(Duration::seconds(50) + Duration::nanoseconds(1)));
  // One nanosecond later receive expires the mapping first, so this datagram finds no mapping.
  f.send(NatFixture::kS1, s, external);
  EXPECT_FALSE(f.got_last(NatFixture::kP1));
  EXPECT_EQ(f.nat.stats().mappings_expired, 1u);
  EXPECT_EQ(f.nat.live_mappings(), 0u);
  // The next flow is a rebinding: same internal address, new external port.
  f.send(NatFixture::kP1, p, s);
  EXPECT_EQ(f.received[NatFixture::kS1].back().src.ip(), kNatPublic);
  // Sequential allocation had already moved past the old port, so the rebinding gets a different
  // one.
  EXPECT_NE(f.received[NatFixture::kS1].back().src.port(), external.port());
}

TEST(Nat, InboundRefreshKeepsAMappingAlive) {
  NatConfig config = NatConfig::full_cone();
  config.mapping_timeout = Duration::seconds(30);
  config.inbound_refresh = true;
  NatFixture f(config);
  const SocketAddr p(kPrivate1, 5000), s(kServer1, 3478);
  f.send(NatFixture::kP1, p, s);
  const SocketAddr external = f.received[NatFixture::kS1].back().src;
  // Each inbound datagram comes 25 s after the previous refresh, under the 30 s timeout; without
  // inbound refresh the one at 50 s would find a mapping 50 s old and be dropped.
  for (int t : {25, 50, 75}) {
    f.advance_to(at(Duration::seconds(t)));
    f.send(NatFixture::kS1, s, external);
    EXPECT_TRUE(f.got_last(NatFixture::kP1)) << t;
  }
}

TEST(Nat, Hairpinning) {
  for (bool hairpin : {false, true}) {
    NatConfig config = NatConfig::full_cone();
    config.hairpinning = hairpin;
    NatFixture f(config);
    const SocketAddr p1(kPrivate1, 5000), p2(kPrivate2, 6000), s(kServer1, 3478);
    // P2's flow to S creates the mapping whose public address P1 then targets.
    f.send(NatFixture::kP2, p2, s);
    const SocketAddr p2_external = f.received[NatFixture::kS1].back().src;
    // P1's own flow to S reveals p1_external; with endpoint-independent mapping the hairpinned
    // flow leaves from the same port.
    f.send(NatFixture::kP1, p1, s);
    const SocketAddr p1_external = f.received[NatFixture::kS1].back().src;
    // The destination is the NAT's own public IP, which makes this the hairpin case.
    f.send(NatFixture::kP1, p1, p2_external);
    EXPECT_EQ(f.got_last(NatFixture::kP2), hairpin);
    if (hairpin) {
      // P2 sees P1's public address, as any outside peer would.
      EXPECT_EQ(f.received[NatFixture::kP2].back().src, p1_external);
      EXPECT_EQ(f.received[NatFixture::kP2].back().dst, p2);
      EXPECT_EQ(f.nat.stats().hairpinned, 1u);
    } else {
      EXPECT_EQ(f.nat.stats().dropped_hairpin, 1u);
    }
  }
}

TEST(Nat, HostsBehindTheSameNatReachEachOtherDirectly) {
  NatFixture f(NatConfig::symmetric());
  // Both hosts sit on the NAT's inside segment, so the datagram arrives without any translation
  // and translated_out stays at 0.
  f.send(NatFixture::kP1, SocketAddr(kPrivate1, 1), SocketAddr(kPrivate2, 2));
  EXPECT_TRUE(f.got_last(NatFixture::kP2));
  EXPECT_EQ(f.received[NatFixture::kP2].back().src, SocketAddr(kPrivate1, 1));
  EXPECT_EQ(f.nat.stats().translated_out, 0u);
  // From outside, private addresses are unreachable.
  f.send(NatFixture::kS1, SocketAddr(kServer1, 1), SocketAddr(kPrivate1, 1));
  EXPECT_FALSE(f.got_last(NatFixture::kP1));
  EXPECT_EQ(f.net.stats().unroutable, 1u);
}

TEST(Nat, PortAllocation) {
  SeedGuard seed(31);
  NatConfig sequential = NatConfig::symmetric();
  // first_port 65534 leaves exactly two ports, 65534 and 65535.
  sequential.first_port = 65534;
  NatFixture f(sequential);
  const SocketAddr p(kPrivate1, 5000);
  // Symmetric mapping keys on the remote port, so each of these three flows needs its own external
  // port.
  f.send(NatFixture::kP1, p, SocketAddr(kServer1, 1));
  f.send(NatFixture::kP1, p, SocketAddr(kServer1, 2));
  f.send(NatFixture::kP1, p, SocketAddr(kServer1, 3));  // no port left
  ASSERT_EQ(f.received[NatFixture::kS1].size(), 2u);
  EXPECT_EQ(f.received[NatFixture::kS1][0].src.port(), 65534);
  EXPECT_EQ(f.received[NatFixture::kS1][1].src.port(), 65535);
  EXPECT_EQ(f.nat.stats().dropped_no_ports, 1u);

  NatConfig random = NatConfig::symmetric();
  random.random_ports = true;
  NatFixture g(random);
  std::set<std::uint16_t> ports;
  // Fifty different remote ports give fifty separate mappings.
  for (std::uint16_t i = 1; i <= 50; ++i) g.send(NatFixture::kP1, p, SocketAddr(kServer1, i));
  for (const Datagram& d : g.received[NatFixture::kS1]) {
    EXPECT_GE(d.src.port(), random.first_port);
    ports.insert(d.src.port());
  }
  // The allocator never hands out a port that is in use, so all fifty are distinct.
  EXPECT_EQ(ports.size(), 50u);
  // Not a run of consecutive ports.
  EXPECT_GT(*ports.rbegin() - *ports.begin(), 100);
}

// Pings a peer on its timer, `count` times; answers pings with pongs.
class PingNode : public Node {
 public:
  // Without a peer, remaining_ is 0, so the node never times out and only answers.
  PingNode(SocketAddr self, std::optional<SocketAddr> peer, int count, Duration interval)
      : self_(self), peer_(peer), remaining_(peer ? count : 0), interval_(interval) {}

  // A ping is 'I' plus a sequence byte; the reply is 'O' with the same byte, sent back to the
  // ping's source. A pong's byte indexes sent_at_ to get the round trip; any other payload is
  // ignored.
  void on_datagram(Instant now, const SocketAddr& src, const SocketAddr&, Ecn,
                   std::span<std::uint8_t> bytes) override {
    if (bytes.size() == 2 && bytes[0] == 'I') {
      out_.push_back({self_, src, Ecn::NotEct, {'O', bytes[1]}});
      seen_sources_.push_back(src);
    } else if (bytes.size() == 2 && bytes[0] == 'O') {
      rtts_.push_back(now - sent_at_.at(bytes[1]));
    }
  }
  // Hands out queued pings and pongs one per call, in the order they were queued.
  std::optional<Datagram> poll_transmit(Instant) override {
    if (out_.empty()) return std::nullopt;
    Datagram d = std::move(out_.front());
    out_.pop_front();
    return d;
  }
  // Infinite once all pings are sent, so the loop can go idle.
  Instant next_timeout() const override { return remaining_ > 0 ? next_ : Instant::infinite(); }
  // The sequence byte is the number of pings sent so far. Dereferencing peer_ relies on remaining_
  // > 0, which the constructor allows only when a peer exists.
  void on_timeout(Instant now) override {
    const auto n = static_cast<std::uint8_t>(sent_at_.size());
    sent_at_.push_back(now);
    out_.push_back({self_, *peer_, Ecn::NotEct, {'I', n}});
    --remaining_;
    next_ = now + interval_;
  }

  const std::vector<Duration>& rtts() const { return rtts_; }
  const std::vector<SocketAddr>& seen_sources() const { return seen_sources_; }

 private:
  SocketAddr self_;
  std::optional<SocketAddr> peer_;
  int remaining_;
  Duration interval_;
  Instant next_;
  std::vector<Instant> sent_at_;
  std::vector<Duration> rtts_;
  std::vector<SocketAddr> seen_sources_;
  std::deque<Datagram> out_;
};

TEST(Nat, PingPongThroughANat) {
  SeedGuard seed(32);
  EventLoop loop;
  Network net(loop, seed.value());
  Nat nat(net, "nat", kNatPublic, kNatInside, NatConfig::port_restricted());
  HostId client = nat.add_private_host("client", {kPrivate1});
  HostId server = net.add_host("server", {kServer1});
  LinkConfig lan;
  lan.delay = Duration::milliseconds(1);
  LinkConfig wan;
  wan.delay = Duration::milliseconds(10);
  // Only the WAN has a rate; the LAN adds delay alone.
  wan.rate_bps = 1'000'000;
  net.set_path(client, nat.host(), lan);
  net.set_path(nat.host(), server, wan);

  const SocketAddr client_addr(kPrivate1, 5000), server_addr(kServer1, 443);
  PingNode pinger(client_addr, server_addr, 5, Duration::milliseconds(50));
  PingNode ponger(server_addr, std::nullopt, 0, Duration::zero());
  net.attach(client, pinger);
  net.attach(server, ponger);
  ASSERT_EQ(loop.run_until_idle().outcome, RunOutcome::Idle);

  ASSERT_EQ(pinger.rtts().size(), 5u);
  // 2 x (1 ms + 10 ms) plus 2 bytes at 1 Mbit/s (16 us) each way on the WAN.
  for (Duration rtt : pinger.rtts()) EXPECT_EQ(rtt, Duration::microseconds(22'032));
  ASSERT_EQ(ponger.seen_sources().size(), 5u);
  for (const SocketAddr& src : ponger.seen_sources()) {
    // Every ping leaves from the same external address: the mapping is endpoint-independent and
    // pings 50 ms apart refresh it long before the default 120 s timeout.
    EXPECT_EQ(src, ponger.seen_sources().front());
    EXPECT_EQ(src.ip(), kNatPublic);
  }
  // Five pings translated out, five pongs translated back in.
  EXPECT_EQ(nat.stats().translated_out, 5u);
  EXPECT_EQ(nat.stats().translated_in, 5u);
}

// Two peers behind their own NATs learn each other's mapped address from a
// rendezvous server, then both send to it at once: a hole punch. It works
// when both mappings are endpoint-independent and fails when one side is
// symmetric, because that side's flow to the peer leaves from a new port.
TEST(Nat, HolePunchingDependsOnMapping) {
  struct Case {
    const char* name;
    NatConfig a, b;
    bool connects;
  };
  const Case cases[] = {
      {"cone-cone", NatConfig::full_cone(), NatConfig::full_cone(), true},
      {"port-restricted pair", NatConfig::port_restricted(), NatConfig::port_restricted(), true},
      {"port-restricted-symmetric", NatConfig::port_restricted(), NatConfig::symmetric(), false},
      {"symmetric pair", NatConfig::symmetric(), NatConfig::symmetric(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventLoop loop;
    Network net(loop, 1);
    LinkConfig wan;
    wan.delay = Duration::milliseconds(5);
    // Every path in this network gets the 5 ms default link.
    net.set_default_link(wan);
    Nat nat_a(net, "nat-a", ip4(198, 51, 100, 1), ip4(10, 0, 0, 1), c.a);
    Nat nat_b(net, "nat-b", ip4(198, 51, 100, 2), ip4(10, 0, 1, 1), c.b);
    HostId a = nat_a.add_private_host("a", {ip4(10, 0, 0, 2)});
    HostId b = nat_b.add_private_host("b", {ip4(10, 0, 1, 2)});
    HostId rendezvous = net.add_host("rendezvous", {kServer1});
    const SocketAddr a_addr(ip4(10, 0, 0, 2), 7000), b_addr(ip4(10, 0, 1, 2), 7000), r_addr(kServer1, 3478);

    std::vector<SocketAddr> seen_by_rendezvous;
    // The rendezvous records each source as it arrives, which is the sender's mapped public
    // address.
    net.set_receiver(rendezvous, [&](Instant, HostId, Datagram d) { seen_by_rendezvous.push_back(d.src); });
    int a_got = 0, b_got = 0;
    net.set_receiver(a, [&](Instant, HostId, Datagram) { ++a_got; });
    net.set_receiver(b, [&](Instant, HostId, Datagram) { ++b_got; });

    net.send(a, {a_addr, r_addr, Ecn::NotEct, {1}});
    net.send(b, {b_addr, r_addr, Ecn::NotEct, {1}});
    ASSERT_EQ(loop.run_until_idle().outcome, RunOutcome::Idle);
    ASSERT_EQ(seen_by_rendezvous.size(), 2u);
    // Taken as a's and b's addresses in the order they arrived.
    const SocketAddr a_public = seen_by_rendezvous[0], b_public = seen_by_rendezvous[1];
    // Both sides send at once each round. A datagram leaving a NAT adds the peer's learned address
    // to that NAT's filter sets, so later datagrams from that address can pass. Three rounds, each
    // followed by 100 ms of running, leave time for the 5 ms hops.
    for (int round = 0; round < 3; ++round) {
      net.send(a, {a_addr, b_public, Ecn::NotEct, {2}});
      net.send(b, {b_addr, a_public, Ecn::NotEct, {2}});
      ASSERT_EQ(loop.run_for(Duration::milliseconds(100)).outcome, RunOutcome::DeadlineReached);
    }
    // Connected means each side received at least one datagram from the other.
    EXPECT_EQ(a_got > 0 && b_got > 0, c.connects) << a_got << " " << b_got;
  }
}

}  // namespace
}  // namespace varn::sim
