// Whole connections over the simulated network: handshakes, bulk transfers
// through loss, reordering and duplication, timers on the simulated clock,
// closes, flow-control blocking, the amplification limit and NAT rebinding.
// Every scenario has a fixed seed that VARN_SIM_SEED overrides; a failure
// prints the seed to replay.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tests/quic/conn_harness.hpp"
#include "tests/quic/sim_connection_node.hpp"
#include "tests/sim/event_loop.hpp"
#include "tests/sim/link.hpp"
#include "tests/sim/nat.hpp"
#include "tests/sim/network.hpp"
#include "tests/sim/seed_guard.hpp"

namespace varn::quic::test {
namespace {

using sim::HostId;

const IpAddr kClientIp = IpAddr::v4({192, 0, 2, 1});
const IpAddr kServerIp = IpAddr::v4({198, 51, 100, 7});
const IpAddr kNatPublicIp = IpAddr::v4({203, 0, 113, 5});
const IpAddr kNatInsideIp = IpAddr::v4({192, 0, 2, 254});
constexpr std::uint16_t kClientPort = 50000;
constexpr std::uint16_t kServerPort = 443;
const Instant kStart = Instant::from_nanoseconds(1'000'000'000);

// 20 ms round trip at 50 Mbit/s with a queue of about 50 ms.
sim::LinkConfig wan() {
  sim::LinkConfig link;
  link.delay = Duration::milliseconds(10);
  link.rate_bps = 50'000'000;
  link.queue_limit_bytes = 320 * 1024;
  return link;
}

std::uint64_t fnv1a(std::uint64_t h, ByteSpan bytes) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// A client and a server on either end of one path (or with the client behind
// a NAT). Declared members go in destruction-safe order: the loop outlives
// the network, the network the nodes it polls.
class World {
 public:
  World(std::uint64_t seed, const sim::LinkConfig& link, TransportConfig client_transport = {},
        TransportConfig server_transport = {}, std::optional<sim::NatConfig> nat = std::nullopt)
      : net(loop, seed) {
    server_host = net.add_host("server", {kServerIp});
    if (nat) {
      nat_.emplace(net, "nat", kNatPublicIp, kNatInsideIp, *nat);
      client_host = nat_->add_private_host("client", {kClientIp});
      wan_from = nat_->host();
    } else {
      client_host = net.add_host("client", {kClientIp});
      wan_from = client_host;
    }
    net.set_path(wan_from, server_host, link);

    auto client_tls = tls::ClientConfig::create(raw_key_client_options());
    auto server_tls = tls::ServerConfig::create(raw_key_server_options());
    EXPECT_TRUE(client_tls && server_tls);
    const NetAddress client_addr = to_net(SocketAddr(kClientIp, kClientPort));
    const NetAddress server_addr = to_net(SocketAddr(kServerIp, kServerPort));
    client.emplace(ConnectParams{.tls = *client_tls,
                                 .server_name = "server.test",
                                 .path = PathAddress{client_addr, server_addr},
                                 .transport = client_transport,
                                 .token = {},
                                 .entropy = seeded_entropy(seed),
                                 .connection_ids = nullptr,
                                 .handle = 0},
                   kStart);
    server.emplace(AcceptParams{.tls = *server_tls,
                                .path = {},
                                .transport = server_transport,
                                .initial_dcid = {},
                                .client_scid = {},
                                .original_dcid = std::nullopt,
                                .address_validated = false,
                                .entropy = seeded_entropy(seed ^ 0x5eed),
                                .connection_ids = nullptr,
                                .handle = 0});
    net.attach(client_host, *client);
    net.attach(server_host, *server);
  }

  ~World() {
    net.detach(client_host);
    net.detach(server_host);
  }

  // True when `done` held within `limit` of simulated time.
  bool run_until(const std::function<bool()>& done, Duration limit) {
    auto r = loop.run_until_predicate(done, loop.now() + limit);
    if (r.outcome != sim::RunOutcome::PredicateMet) {
      ADD_FAILURE() << "stopped: " << sim::run_outcome_name(r.outcome) << " at "
                    << (r.now - kStart).count_milliseconds() << " ms";
      return false;
    }
    return true;
  }

  bool confirmed() const {
    return client->has_connection() && server->has_connection() && client->conn().is_handshake_confirmed() &&
           server->conn().is_handshake_confirmed();
  }

  sim::Nat& nat() { return *nat_; }
  const sim::LinkStats& uplink() { return net.link(wan_from, server_host).stats(); }
  const sim::LinkStats& downlink() { return net.link(server_host, wan_from).stats(); }

  sim::EventLoop loop;
  sim::Network net;
  HostId client_host = 0;
  HostId server_host = 0;
  HostId wan_from = 0;
  std::optional<ConnectionNode> client;
  std::optional<ConnectionNode> server;

 private:
  std::optional<sim::Nat> nat_;
};

// One stream from client to server: the client writes `data` with FIN as the
// send window lets it, the server reads (while `reading`) and hashes.
struct Transfer {
  explicit Transfer(World& w, const std::vector<std::uint8_t>& data) : data_(data) {
    w.client->on_progress = [this](ConnectionNode& n, Instant) { send(n.conn()); };
    w.server->on_progress = [this](ConnectionNode& n, Instant now) { receive(n, now); };
  }

  void send(Connection& c) {
    if (fin_sent || !c.is_handshake_complete() || c.is_closed()) return;
    if (!stream) {
      auto id = c.open_stream(true);
      if (!id) return;
      stream = *id;
    }
    while (!fin_sent) {
      auto n = c.write(*stream, ByteSpan(data_).subspan(written), true);
      if (!n || *n == 0) return;
      written += *n;
      fin_sent = written == data_.size();
    }
  }

  void receive(ConnectionNode& n, Instant now) {
    if (!peer_stream) {
      auto opened = n.events_of<event::StreamOpened>();
      if (opened.empty()) return;
      peer_stream = opened.front().stream_id;
    }
    while (reading && !fin) {
      auto r = n.conn().read(*peer_stream, buffer_);
      if (!r || (r->bytes == 0 && !r->fin)) return;
      hash = fnv1a(hash, ByteSpan(buffer_).first(r->bytes));
      received += r->bytes;
      if (r->fin) {
        fin = true;
        finished_at = now;
      }
    }
  }

  bool done() const { return fin; }

  const std::vector<std::uint8_t>& data_;
  std::optional<std::uint64_t> stream;
  std::optional<std::uint64_t> peer_stream;
  std::size_t written = 0;
  bool fin_sent = false;
  bool reading = true;
  bool fin = false;
  std::uint64_t received = 0;
  std::uint64_t hash = kFnvBasis;
  Instant finished_at;
  std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 1024);
};

double ms_since_start(Instant t) { return static_cast<double>((t - kStart).count_nanoseconds()) / 1e6; }

TEST(SimHandshake, CompletesOverTwentyMillisecondRtt) {
  sim::SeedGuard seed(1);
  World w(seed.value(), wan());
  ASSERT_TRUE(w.run_until([&] { return w.confirmed(); }, Duration::seconds(5)));
  const double t = ms_since_start(w.loop.now());
  std::printf("handshake confirmed after %.1f ms simulated\n", t);
  // A 1-RTT handshake and the confirming HANDSHAKE_DONE: a few round trips.
  EXPECT_LT(t, 200.0);
  EXPECT_GE(w.client->first_datagram_size, 1200u);
  EXPECT_EQ(w.client->conn().alpn(), std::optional<std::string>("varn-test/1"));
}

struct TransferCase {
  const char* name;
  std::size_t bytes;
  double loss;
  double reorder;
  double duplicate;
  std::uint64_t seed;
};

class SimTransfer : public ::testing::TestWithParam<TransferCase> {};

TEST_P(SimTransfer, OneStreamArrivesIntact) {
  const TransferCase& tc = GetParam();
  sim::SeedGuard seed(tc.seed);
  sim::LinkConfig link = wan();
  link.loss = tc.loss;
  link.reorder = tc.reorder;
  link.reorder_delay = Duration::milliseconds(10);
  link.duplicate = tc.duplicate;
  World w(seed.value(), link);
  const auto data = pattern(tc.bytes);
  Transfer t(w, data);
  ASSERT_TRUE(w.run_until([&] { return t.done(); }, Duration::seconds(600)));
  EXPECT_EQ(t.received, data.size());
  EXPECT_EQ(t.hash, fnv1a(kFnvBasis, data));
  const double ms = ms_since_start(t.finished_at);
  std::printf("%s: %zu bytes in %.0f ms simulated (%.1f Mbit/s), uplink lost %llu, reordered %llu, duplicated %llu of %llu datagrams\n",
              tc.name,
              tc.bytes, ms, static_cast<double>(tc.bytes) * 8 / ms / 1000,
              static_cast<unsigned long long>(w.uplink().dropped_loss),
              static_cast<unsigned long long>(w.uplink().reordered),
              static_cast<unsigned long long>(w.uplink().duplicated),
              static_cast<unsigned long long>(w.uplink().sent));
}

constexpr std::size_t kMiB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(Links, SimTransfer,
                         ::testing::Values(TransferCase{"clean", 10 * kMiB, 0.0, 0.0, 0.0, 11},
                                           TransferCase{"loss_1pct", 10 * kMiB, 0.01, 0.0, 0.0, 12},
                                           TransferCase{"loss_10pct", 10 * kMiB, 0.10, 0.0, 0.0, 13},
                                           TransferCase{"loss_30pct", 10 * kMiB, 0.30, 0.0, 0.0, 14},
                                           TransferCase{"reorder_5pct", 10 * kMiB, 0.0, 0.05, 0.0, 15},
                                           TransferCase{"duplicate_5pct", 10 * kMiB, 0.0, 0.0, 0.05, 16},
                                           TransferCase{"all_at_once", 10 * kMiB, 0.02, 0.05, 0.02, 17}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varn::quic::test
