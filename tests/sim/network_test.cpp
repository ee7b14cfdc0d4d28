#include "tests/sim/network.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "tests/sim/seed_guard.hpp"

namespace varn::sim {
namespace network_test {

IpAddr ip4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return IpAddr::v4({a, b, c, d}); }
Instant at_ms(std::int64_t ms) { return Instant() + Duration::milliseconds(ms); }

Datagram make(SocketAddr src, SocketAddr dst, std::uint8_t tag) {
  Datagram d;
  d.src = src;
  d.dst = dst;
  d.payload = {tag};
  return d;
}

struct Received {
  Instant at;
  HostId from;
  Datagram d;
};

// Three hosts on the public segment with recorded receivers.
struct Trio {
  Trio() : net(loop, 1) {
    for (std::uint8_t i = 0; i < 3; ++i) {
      hosts.push_back(net.add_host("h" + std::to_string(i), {ip4(192, 0, 2, static_cast<std::uint8_t>(10 + i))}));
      net.set_receiver(hosts.back(), [this, i](Instant now, HostId from, Datagram d) {
        received[i].push_back({now, from, std::move(d)});
      });
    }
  }
  SocketAddr addr(std::size_t i, std::uint16_t port = 1000) { return SocketAddr(net.ips(hosts[i])[0], port); }
  void send_at(Instant t, std::size_t from, Datagram d) {
    // The lambda holds its own copy of d and is mutable, so it can move that copy into send when
    // the event runs.
    loop.schedule_at(t, [this, from, d]() mutable { net.send(hosts[from], std::move(d)); });
  }

  EventLoop loop;
  Network net;
  std::vector<HostId> hosts;
  std::vector<Received> received[3];
};

TEST(Network, RoutesOverPerPairLinks) {
  Trio t;
  LinkConfig slow;
  slow.delay = Duration::milliseconds(30);
  LinkConfig fast;
  fast.delay = Duration::milliseconds(2);
  // This is set after the hosts exist but before any send; links are made on first use, so every
  // link except 0 to 1 picks up the 2 ms config.
  t.net.set_default_link(fast);
  t.net.set_link(t.hosts[0], t.hosts[1], slow);  // one direction only
  t.send_at(Instant(), 0, make(t.addr(0), t.addr(1), 1));
  t.send_at(Instant(), 1, make(t.addr(1), t.addr(0), 2));
  t.send_at(Instant(), 0, make(t.addr(0), t.addr(2, 5), 3));
  // No host owns this address and host 0 has no gateway, so next_hop gives nullopt and unroutable
  // becomes 1.
  t.send_at(Instant(), 0, make(t.addr(0), SocketAddr(ip4(198, 51, 100, 1), 1), 4));  // nobody owns it
  ASSERT_EQ(t.loop.run_until_idle().outcome, RunOutcome::Idle);
  ASSERT_EQ(t.received[1].size(), 1u);
  EXPECT_EQ(t.received[1][0].at, at_ms(30));
  EXPECT_EQ(t.received[1][0].from, t.hosts[0]);
  ASSERT_EQ(t.received[0].size(), 1u);
  EXPECT_EQ(t.received[0][0].at, at_ms(2));
  ASSERT_EQ(t.received[2].size(), 1u);
  EXPECT_EQ(t.received[2][0].d.dst.port(), 5);
  EXPECT_EQ(t.net.stats().unroutable, 1u);
  EXPECT_EQ(t.net.link(t.hosts[0], t.hosts[1]).stats().delivered, 1u);
}

TEST(Network, RenumberingDropsDatagramsInFlightToTheOldAddress) {
  Trio t;
  LinkConfig config;
  config.delay = Duration::milliseconds(10);
  t.net.set_default_link(config);
  const SocketAddr old_addr = t.addr(1);
  const IpAddr new_ip = ip4(192, 0, 2, 99);
  t.send_at(Instant(), 0, make(t.addr(0), old_addr, 1));
  // Datagram 1, sent at 0 with a 10 ms delay, is still in flight at 5 ms and reaches a host that
  // no longer owns the old address at 10 ms. Datagram 2 finds no owner at send time. Only datagram
  // 3 arrives, at 16 ms.
  t.loop.schedule_at(at_ms(5), [&] { t.net.set_ips(t.hosts[1], {new_ip}); });
  t.send_at(at_ms(6), 0, make(t.addr(0), old_addr, 2));
  t.send_at(at_ms(6), 0, make(t.addr(0), SocketAddr(new_ip, 1000), 3));
  ASSERT_EQ(t.loop.run_until_idle().outcome, RunOutcome::Idle);
  ASSERT_EQ(t.received[1].size(), 1u);
  EXPECT_EQ(t.received[1][0].d.payload[0], 3);
  EXPECT_EQ(t.net.stats().unroutable, 2u);  // one in flight, one sent after
  EXPECT_EQ(t.net.owner(new_ip), t.hosts[1]);
  EXPECT_EQ(t.net.owner(old_addr.ip()), std::nullopt);
}

// Sends `count` numbered datagrams to a peer, one per `interval` from its
// timer, and echoes whatever it receives that is not an echo.
class Echoer : public Node {
 public:
  Echoer(SocketAddr self, SocketAddr peer, int count, Duration interval)
      : self_(self), peer_(peer), remaining_(count), interval_(interval) {}

  void on_datagram(Instant now, const SocketAddr& src, const SocketAddr&, Ecn,
                   std::span<std::uint8_t> bytes) override {
    log_.push_back({now, {bytes.begin(), bytes.end()}});
    // Echoes begin with 'E' and are not answered, so each exchange stops after one round trip.
    if (bytes.empty() || bytes[0] == 'E') return;
    Datagram reply;
    reply.src = self_;
    reply.dst = src;
    reply.payload.assign(bytes.begin(), bytes.end());
    reply.payload[0] = 'E';
    out_.push_back(std::move(reply));
  }
  std::optional<Datagram> poll_transmit(Instant) override {
    if (out_.empty()) return std::nullopt;
    Datagram d = std::move(out_.front());
    out_.pop_front();
    return d;
  }
  // next_send_ starts at the epoch, so the first ping goes out as soon as the node is attached and
  // polled; once remaining_ reaches zero the deadline is infinite and the loop can go idle.
  Instant next_timeout() const override { return remaining_ > 0 ? next_send_ : Instant::infinite(); }
  void on_timeout(Instant now) override {
    timeouts_.push_back(now);
    Datagram d;
    d.src = self_;
    d.dst = peer_;
    // The payload is 'P' followed by the ping number, high byte first.
    d.payload = {'P', static_cast<std::uint8_t>(sent_ >> 8), static_cast<std::uint8_t>(sent_)};
    ++sent_;
    out_.push_back(std::move(d));
    --remaining_;
    next_send_ = now + interval_;
  }

  struct Entry {
    Instant at;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Entry>& log() const { return log_; }
  const std::vector<Instant>& timeouts() const { return timeouts_; }
  std::size_t echoes() const {
    std::size_t n = 0;
    for (const auto& e : log_) n += e.bytes[0] == 'E';
    return n;
  }

 private:
  SocketAddr self_, peer_;
  int remaining_;
  int sent_ = 0;
  Duration interval_;
  Instant next_send_;
  std::deque<Datagram> out_;
  std::vector<Entry> log_;
  std::vector<Instant> timeouts_;
};

TEST(Network, DrivesNodeTimersAndTransmits) {
  EventLoop loop;
  Network net(loop, 1);
  HostId a = net.add_host("a", {ip4(192, 0, 2, 1)});
  HostId b = net.add_host("b", {ip4(192, 0, 2, 2)});
  LinkConfig config;
  config.delay = Duration::milliseconds(7);
  net.set_default_link(config);
  const SocketAddr sa(ip4(192, 0, 2, 1), 4433), sb(ip4(192, 0, 2, 2), 4433);
  Echoer na(sa, sb, 3, Duration::milliseconds(100));
  Echoer nb(sb, sa, 0, Duration::zero());
  net.attach(a, na);
  net.attach(b, nb);
  ASSERT_EQ(loop.run_until_idle().outcome, RunOutcome::Idle);
  // The first deadline is the epoch; each later one is 100 ms after the last.
  EXPECT_EQ(na.timeouts(), (std::vector<Instant>{at_ms(0), at_ms(100), at_ms(200)}));
  // Pings at 0, 100 and 200 ms reach b 7 ms later, and each echo takes another 7 ms, so the third
  // echo reaches a at 214 ms carrying 'E', 0, 2.
  ASSERT_EQ(nb.log().size(), 3u);
  EXPECT_EQ(nb.log()[2].at, at_ms(207));
  ASSERT_EQ(na.log().size(), 3u);
  EXPECT_EQ(na.log()[2].at, at_ms(214));
  EXPECT_EQ(na.log()[2].bytes, (std::vector<std::uint8_t>{'E', 0, 2}));
}

// Reports a deadline in the past forever without making progress.
class Stuck : public Node {
 public:
  void on_datagram(Instant, const SocketAddr&, const SocketAddr&, Ecn, std::span<std::uint8_t>) override {}
  std::optional<Datagram> poll_transmit(Instant) override { return std::nullopt; }
  // The deadline stays at the epoch: each timer event runs on_timeout, the next poll finds no
  // pending timer and schedules another at the same instant, so time never moves.
  Instant next_timeout() const override { return Instant(); }
  void on_timeout(Instant) override { ++calls; }
  std::uint64_t calls = 0;
};

TEST(Network, ANodeThatNeverProgressesHitsTheEventCap) {
  // Caps the loop at 10,000 events; the run ends there with the clock still at the epoch, and
  // nearly every event was a timeout.
  EventLoop loop(10'000);
  Network net(loop, 1);
  Stuck node;
  net.attach(net.add_host("x", {ip4(192, 0, 2, 1)}), node);
  RunResult r = loop.run_until(at_ms(1000));
  EXPECT_EQ(r.outcome, RunOutcome::EventCapExceeded);
  EXPECT_EQ(loop.now(), Instant());
  EXPECT_GT(node.calls, 9'000u);
}

// A lossy, jittery, reordering, duplicating exchange; returns the trace hash
// and how many echoes came back.
std::pair<std::uint64_t, std::size_t> lossy_exchange(std::uint64_t seed) {
  EventLoop loop;
  Network net(loop, seed);
  HostId a = net.add_host("a", {ip4(192, 0, 2, 1)});
  HostId b = net.add_host("b", {ip4(192, 0, 2, 2)});
  LinkConfig config;
  config.delay = Duration::milliseconds(20);
  config.jitter = Duration::milliseconds(3);
  config.rate_bps = 10'000'000;
  config.loss = 0.1;
  config.reorder = 0.05;
  config.reorder_delay = Duration::milliseconds(4);
  config.duplicate = 0.02;
  net.set_default_link(config);
  const SocketAddr sa(ip4(192, 0, 2, 1), 1), sb(ip4(192, 0, 2, 2), 2);
  // Sends 2000 pings 250 microseconds apart, about 500 ms of sending.
  Echoer na(sa, sb, 2000, Duration::microseconds(250));
  Echoer nb(sb, sa, 0, Duration::zero());
  net.attach(a, na);
  net.attach(b, nb);
  EXPECT_EQ(loop.run_until_idle().outcome, RunOutcome::Idle);
  return {loop.trace_hash(), na.echoes()};
}

TEST(Network, SameSeedReplaysTheSameTrace) {
  SeedGuard seed(2024);
  const auto first = lossy_exchange(seed.value());
  const auto again = lossy_exchange(seed.value());
  // A different seed gives different link draws, and so a different trace hash.
  const auto other = lossy_exchange(seed.value() + 1);
  EXPECT_EQ(first, again);
  EXPECT_NE(first.first, other.first);
  // About 0.9 * 0.9 of the pings come back, duplicates adding a little.
  EXPECT_NEAR(static_cast<double>(first.second), 2000 * 0.81 * 1.02 * 1.02, 120);
}

}  // namespace network_test
}  // namespace varn::sim
