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
#include <utility>
#include <vector>

#include "tests/quic/conn_harness.hpp"
#include "tests/quic/sim_connection_node.hpp"
#include "tests/sim/event_loop.hpp"
#include "tests/sim/link.hpp"
#include "tests/sim/nat.hpp"
#include "tests/sim/network.hpp"
#include "tests/sim/seed_guard.hpp"

namespace varn::quic::test {
namespace sim_scenarios_test {

using sim::HostId;

const IpAddr kClientIp = IpAddr::v4({192, 0, 2, 1});
const IpAddr kServerIp = IpAddr::v4({198, 51, 100, 7});
// The address the server sees for a client behind the NAT.
const IpAddr kNatPublicIp = IpAddr::v4({203, 0, 113, 5});
// The NAT's address on the client's side.
const IpAddr kNatInsideIp = IpAddr::v4({192, 0, 2, 254});
constexpr std::uint16_t kClientPort = 50000;
constexpr std::uint16_t kServerPort = 443;
// Start time given to the client connection; elapsed times are measured from it.
const Instant kStart = Instant::from_nanoseconds(1'000'000'000);

// 20 ms round trip at 50 Mbit/s with a queue of about 50 ms.
sim::LinkConfig wan() {
  sim::LinkConfig link;
  link.delay = Duration::milliseconds(10);
  link.rate_bps = 50'000'000;
  // 320 KiB at 50 Mbit/s is 2,621,440 bits / 50,000,000 bits/s ≈ 52 ms of queue.
  link.queue_limit_bytes = 320 * 1024;
  return link;
}

// 64-bit FNV-1a: xor each byte in, then multiply. The state is chained through `h`, so hashing a
// stream chunk by chunk gives the same value as hashing it whole, which Transfer relies on.
std::uint64_t fnv1a(std::uint64_t h, ByteSpan bytes) {
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
  return h;
}
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

// Produces the same bytes on every call because it takes no seed, so the receiver's hash can be
// checked against fnv1a of a fresh copy.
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
  // Without `nat`, the client host is linked straight to the server. With it, the client is a
  // private host behind the NAT and the WAN link runs from the NAT host, so `wan_from` names
  // whichever host sits on the server's path.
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
    // The client connection always uses its private address; behind a NAT, the server sees the
    // NAT's public address instead.
    const NetAddress client_addr = to_net(SocketAddr(kClientIp, kClientPort));
    const NetAddress server_addr = to_net(SocketAddr(kServerIp, kServerPort));
    // The client gets `seed` as entropy and the server a value derived from it, so both sides'
    // draws are fixed by the seed without being equal.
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
    // Attaching lets the network poll the nodes and deliver to them; the destructor detaches them
    // again.
    net.attach(client_host, *client);
    net.attach(server_host, *server);
  }

  ~World() {
    net.detach(client_host);
    net.detach(server_host);
  }

  // True when `done` held within `limit` of simulated time.
  bool run_until(const std::function<bool()>& done, Duration limit) {
    // The deadline is relative to now. On a miss, the outcome and the milliseconds since kStart
    // are reported as a test failure.
    auto r = loop.run_until_predicate(done, loop.now() + limit);
    if (r.outcome != sim::RunOutcome::PredicateMet) {
      ADD_FAILURE() << "stopped: " << sim::run_outcome_name(r.outcome) << " at "
                    << (r.now - kStart).count_milliseconds() << " ms";
      return false;
    }
    return true;
  }

  // Lets the application act on `node` between runs: collects events, runs
  // its progress hook and sends what that queued, as the network does after
  // every event.
  void poke(ConnectionNode& node) {
    node.progress(loop.now());
    net.poll_nodes();
  }

  // Checks has_connection on each side before calling conn() on it.
  bool confirmed() const {
    return client->has_connection() && server->has_connection() && client->conn().is_handshake_confirmed() &&
           server->conn().is_handshake_confirmed();
  }

  sim::Nat& nat() { return *nat_; }
  // Behind a NAT, these are the stats of the NAT-to-server leg, not of the client's private link.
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

// One stream from `sender` to `receiver`: the sender writes `data` with FIN
// as the send window lets it, the receiver reads (while `reading`) and hashes.
struct Transfer {
  // Both hooks capture `this`, and `data_` is a reference, so both the Transfer and the data must
  // outlive the run.
  Transfer(ConnectionNode& sender, ConnectionNode& receiver, const std::vector<std::uint8_t>& data)
      : data_(data) {
    sender.on_progress = [this](ConnectionNode& n, Instant) { send(n.conn()); };
    receiver.on_progress = [this](ConnectionNode& n, Instant now) { receive(n, now); };
  }
  Transfer(World& w, const std::vector<std::uint8_t>& data) : Transfer(*w.client, *w.server, data) {}

  // Runs on every sender progress. Each write offers the whole remainder with FIN set, so FIN
  // travels with the last bytes taken. For example, with 1 MiB to send and 300 KiB already taken,
  // the next write offers 724 KiB starting at offset 307,200.
  void send(Connection& c) {
    if (fin_sent || !c.is_handshake_complete() || c.is_closed()) return;
    if (!stream) {
      auto id = c.open_stream(true);
      if (!id) return;
      stream = *id;
    }
    while (!fin_sent) {
      auto n = c.write(*stream, ByteSpan(data_).subspan(written), true);
      // An error or zero bytes means the send window is full for now; the next progress call picks
      // up from `written`.
      if (!n || *n == 0) return;
      written += *n;
      fin_sent = written == data_.size();
    }
  }

  // Follows the first stream the peer opened. Events are kept, so any later call finds it too.
  void receive(ConnectionNode& n, Instant now) {
    if (!peer_stream) {
      auto opened = n.events_of<event::StreamOpened>();
      if (opened.empty()) return;
      peer_stream = opened.front().stream_id;
    }
    // While `reading` is false nothing is consumed, which lets the flow-control test keep the
    // stream window full.
    while (reading && !fin) {
      auto r = n.conn().read(*peer_stream, buffer_);
      // Stops on an error, or on an empty read without FIN.
      if (!r || (r->bytes == 0 && !r->fin)) return;
      hash = fnv1a(hash, ByteSpan(buffer_).first(r->bytes));
      received += r->bytes;
      if (r->fin) {
        fin = true;
        // Records the simulated time of FIN for the throughput and replay figures.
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

// Keeps nanosecond precision, so an Instant 1.5 ms after kStart gives 1.5.
double ms_since_start(Instant t) { return static_cast<double>((t - kStart).count_nanoseconds()) / 1e6; }

TEST(SimHandshake, CompletesOverTwentyMillisecondRtt) {
  sim::SeedGuard seed(1);
  World w(seed.value(), wan());
  ASSERT_TRUE(w.run_until([&] { return w.confirmed(); }, Duration::seconds(5)));
  const double t = ms_since_start(w.loop.now());
  std::printf("handshake confirmed after %.1f ms simulated\n", t);
  // A 1-RTT handshake and the confirming HANDSHAKE_DONE: a few round trips.
  EXPECT_LT(t, 200.0);
  // QUIC requires a client's first Initial datagram to be at least 1200 bytes.
  EXPECT_GE(w.client->first_datagram_size, 1200u);
  EXPECT_EQ(w.client->conn().alpn(), std::optional<std::string>("varn-test/1"));
}

// One link shape for the parameterized transfer. `loss`, `reorder` and `duplicate` are
// per-datagram probabilities, and `seed` fixes the run.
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
  // Reordered datagrams are held back 10 ms, half a round trip.
  link.reorder_delay = Duration::milliseconds(10);
  link.duplicate = tc.duplicate;
  World w(seed.value(), link);
  const auto data = pattern(tc.bytes);
  Transfer t(w, data);
  // 600 s leaves room for the 30% loss case.
  ASSERT_TRUE(w.run_until([&] { return t.done(); }, Duration::seconds(600)));
  EXPECT_EQ(t.received, data.size());
  EXPECT_EQ(t.hash, fnv1a(kFnvBasis, data));
  const double ms = ms_since_start(t.finished_at);
  // Mbit/s is bits divided by milliseconds divided by 1000: 10 MiB in 2000 ms gives 83,886,080 /
  // 2000 / 1000 ≈ 41.9.
  std::printf("%s: %zu bytes in %.0f ms simulated (%.1f Mbit/s), uplink lost %llu, reordered %llu, duplicated %llu of %llu datagrams\n",
              tc.name,
              tc.bytes, ms, static_cast<double>(tc.bytes) * 8 / ms / 1000,
              static_cast<unsigned long long>(w.uplink().dropped_loss),
              static_cast<unsigned long long>(w.uplink().reordered),
              static_cast<unsigned long long>(w.uplink().duplicated),
              static_cast<unsigned long long>(w.uplink().sent));
}

constexpr std::size_t kMiB = 1024 * 1024;

// The name lambda turns each case's `name` field into its test name, so a failure names the link,
// such as loss_1pct.
INSTANTIATE_TEST_SUITE_P(Links, SimTransfer,
                         ::testing::Values(TransferCase{"clean", 10 * kMiB, 0.0, 0.0, 0.0, 11},
                                           TransferCase{"loss_1pct", 10 * kMiB, 0.01, 0.0, 0.0, 12},
                                           TransferCase{"loss_10pct", 10 * kMiB, 0.10, 0.0, 0.0, 13},
                                           TransferCase{"loss_30pct", 10 * kMiB, 0.30, 0.0, 0.0, 14},
                                           TransferCase{"reorder_5pct", 10 * kMiB, 0.0, 0.05, 0.0, 15},
                                           TransferCase{"duplicate_5pct", 10 * kMiB, 0.0, 0.0, 0.05, 16},
                                           TransferCase{"all_at_once", 10 * kMiB, 0.02, 0.05, 0.02, 17}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimTimers, IdleConnectionTimesOutOnTheSimulatedClock) {
  sim::SeedGuard seed(21);
  TransportConfig config;
  // Same idle timeout on both sides, so each must close on its own timer.
  config.idle_timeout = Duration::seconds(10);
  World w(seed.value(), wan(), config, config);
  ASSERT_TRUE(w.run_until([&] { return w.confirmed(); }, Duration::seconds(5)));
  // Idle time is counted from confirmation, when the handshake traffic ends.
  const Instant confirmed = w.loop.now();
  ASSERT_TRUE(w.run_until([&] { return w.client->conn().is_closed() && w.server->conn().is_closed(); },
                          Duration::seconds(60)));
  const Duration idle = w.loop.now() - confirmed;
  std::printf("both sides timed out %.0f ms after the handshake\n", static_cast<double>(idle.count_milliseconds()));
  EXPECT_GE(idle, Duration::seconds(10));
  // Allows up to two seconds beyond the configured timeout.
  EXPECT_LT(idle, Duration::seconds(12));
  for (ConnectionNode* n : {&*w.client, &*w.server}) {
    auto reason = n->conn().close_reason();
    ASSERT_TRUE(reason);
    EXPECT_EQ(reason->kind, CloseReason::Kind::IdleTimeout);
  }
}

TEST(SimTimers, KeepAliveHoldsAnIdleConnectionForMinutes) {
  sim::SeedGuard seed(22);
  TransportConfig client_config;
  client_config.idle_timeout = Duration::seconds(10);
  // Only the client sends keep-alives; the server's 10 s timeout is what they must keep resetting.
  client_config.keep_alive_interval = Duration::seconds(4);
  TransportConfig server_config;
  server_config.idle_timeout = Duration::seconds(10);
  World w(seed.value(), wan(), client_config, server_config);
  ASSERT_TRUE(w.run_until([&] { return w.confirmed(); }, Duration::seconds(5)));
  const std::uint64_t sent_before = w.client->datagrams_sent;
  // run_for must reach its deadline; any other outcome means the loop stopped early.
  auto r = w.loop.run_for(Duration::seconds(300));
  EXPECT_EQ(r.outcome, sim::RunOutcome::DeadlineReached) << sim::run_outcome_name(r.outcome);
  EXPECT_FALSE(w.client->conn().is_closed());
  EXPECT_FALSE(w.server->conn().is_closed());
  // Roughly one probe per interval; nothing like a busy loop.
  const std::uint64_t probes = w.client->datagrams_sent - sent_before;
  // 300 s at one probe per 4 s is 75. The bounds accept 70 to 225 datagrams.
  EXPECT_GE(probes, 300u / 4 - 5);
  EXPECT_LE(probes, 300u / 4 * 3);
  // Still usable afterwards.
  const auto data = pattern(64 * 1024);
  Transfer t(w, data);
  // poke runs the client's new hook now, so the transfer starts without waiting for the next
  // keep-alive.
  w.poke(*w.client);
  ASSERT_TRUE(w.run_until([&] { return t.done(); }, Duration::seconds(10)));
  EXPECT_EQ(t.hash, fnv1a(kFnvBasis, data));
}

struct CloseCase {
  const char* name;
  bool client_closes;
};

class SimClose : public ::testing::TestWithParam<CloseCase> {};

// The peer keeps sending (its transfer is in flight) so each of its packets
// meets the closer's CONNECTION_CLOSE again until one gets through the loss.
TEST_P(SimClose, PeerLearnsTheApplicationCodeOverALossyLink) {
  const CloseCase& tc = GetParam();
  // Each direction gets its own seed.
  sim::SeedGuard seed(tc.client_closes ? 31 : 32);
  sim::LinkConfig link = wan();
  link.loss = 0.3;
  World w(seed.value(), link);
  ConnectionNode& closer = tc.client_closes ? *w.client : *w.server;
  ConnectionNode& peer = tc.client_closes ? *w.server : *w.client;
  const auto data = pattern(4 * kMiB);
  // The peer sends to the closer, so the peer is still busy sending when the close arrives.
  Transfer t(peer, closer, data);
  ASSERT_TRUE(w.run_until([&] { return w.confirmed() && t.received > 0; }, Duration::seconds(20)));
  // Closes with application code 42 while the transfer is still running.
  closer.conn().close(w.loop.now(), 42, "done here");
  // poke sends CONNECTION_CLOSE at once instead of at the next timer.
  w.poke(closer);
  ASSERT_TRUE(w.run_until([&] { return !peer.events_of<event::ConnectionClosed>().empty(); }, Duration::seconds(20)));
  const CloseReason reason = peer.events_of<event::ConnectionClosed>().front().reason;
  EXPECT_EQ(reason.kind, CloseReason::Kind::Application) << reason.to_string();
  EXPECT_TRUE(reason.remote);
  EXPECT_EQ(reason.error_code, 42u);
  EXPECT_EQ(reason.reason, "done here");
  ASSERT_TRUE(closer.conn().close_reason());
  // The closer records its own close as local.
  EXPECT_FALSE(closer.conn().close_reason()->remote);
  // Both end up drained instead of waiting for an idle timeout.
  ASSERT_TRUE(w.run_until([&] { return closer.conn().is_drained() && peer.conn().is_drained(); },
                          Duration::seconds(10)));
  // The 4 MiB transfer must not have finished, so the close really cut it short.
  EXPECT_FALSE(t.done());
}

INSTANTIATE_TEST_SUITE_P(Ways, SimClose,
                         ::testing::Values(CloseCase{"client_closes", true}, CloseCase{"server_closes", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimFlowControl, UnreadStreamStallsTheSenderAtTheWindow) {
  sim::SeedGuard seed(41);
  TransportConfig server_config;
  // Caps how much the client may send on one stream before the server reads.
  server_config.stream_receive_window = 64 * 1024;
  World w(seed.value(), wan(), {}, server_config);
  const auto data = pattern(1 * kMiB);
  Transfer t(w, data);
  // The receiver never reads, so the window is never extended.
  t.reading = false;
  ASSERT_TRUE(w.run_until([&] { return w.confirmed(); }, Duration::seconds(5)));
  auto r = w.loop.run_for(Duration::seconds(3));
  ASSERT_EQ(r.outcome, sim::RunOutcome::DeadlineReached) << sim::run_outcome_name(r.outcome);
  const std::uint64_t uplink = w.uplink().bytes_delivered;
  std::printf("uplink carried %llu bytes against a 65536-byte stream window\n",
              static_cast<unsigned long long>(uplink));
  // At least the full window must have crossed the uplink.
  EXPECT_GE(uplink, 64u * 1024);
  // The window plus packet overhead, the handshake and a few probes.
  EXPECT_LE(uplink, 64u * 1024 * 5 / 4 + 8 * 1024);
  EXPECT_EQ(t.received, 0u);

  // Reading again and poking the server consumes the buffered data, which opens the window and
  // lets the transfer finish.
  t.reading = true;
  w.poke(*w.server);
  ASSERT_TRUE(w.run_until([&] { return t.done(); }, Duration::seconds(30)));
  EXPECT_EQ(t.hash, fnv1a(kFnvBasis, data));
}

TEST(SimFlowControl, StreamBeyondTheLimitWaitsForCredit) {
  sim::SeedGuard seed(42);
  TransportConfig server_config;
  // Limits the client to 100 open bidirectional streams at a time.
  server_config.max_concurrent_bidi_streams = 100;
  World w(seed.value(), wan(), {}, server_config);
  // The server reads each stream to its FIN and holds it open until allowed
  // to answer with its own FIN, which retires the stream and lets it raise
  // the limit.
  std::vector<std::uint64_t> readable_done;
  std::size_t answered = 0;
  // Reads at most 16 bytes per stream per call. Each stream carries one byte, so a single read
  // sees both the byte and FIN. Streams already recorded are skipped, since events_of returns
  // every StreamOpened seen so far.
  w.server->on_progress = [&](ConnectionNode& n, Instant) {
    for (const auto& o : n.events_of<event::StreamOpened>()) {
      if (std::find(readable_done.begin(), readable_done.end(), o.stream_id) != readable_done.end()) continue;
      std::uint8_t buf[16];
      auto r = n.conn().read(o.stream_id, buf);
      if (r && r->fin) readable_done.push_back(o.stream_id);
    }
  };
  ASSERT_TRUE(w.run_until([&] { return w.confirmed(); }, Duration::seconds(5)));
  // All hundred streams at once, each with one byte and FIN: one packet
  // carries about a hundred STREAM frames.
  Connection& c = w.client->conn();
  const std::uint8_t byte = 1;
  int opened = 0;
  // Runs as a loop action, so all hundred opens and writes are queued in one step. An ASSERT
  // inside the lambda returns only from the lambda.
  w.loop.schedule_after(Duration::milliseconds(1), [&] {
    for (int i = 0; i < 100; ++i) {
      auto id = c.open_stream(true);
      ASSERT_TRUE(id) << opened << ": " << id.error().alternate();
      ASSERT_TRUE(c.write(*id, ByteSpan(&byte, 1), true));
      ++opened;
    }
  });
  // Every stream has reached FIN on the server, but the server has not yet sent its own FIN on any
  // of them.
  ASSERT_TRUE(w.run_until([&] { return readable_done.size() == 100; }, Duration::seconds(5)));
  auto blocked = c.open_stream(true);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind(), ConnectionErrorKind::StreamLimit);
  auto r = w.loop.run_for(Duration::seconds(1));
  ASSERT_EQ(r.outcome, sim::RunOutcome::DeadlineReached);
  // No credit arrives within a second: reading alone does not raise the limit.
  EXPECT_TRUE(w.client->events_of<event::StreamsAvailable>().empty());
  EXPECT_FALSE(c.open_stream(true));

  w.loop.schedule_after(Duration::milliseconds(1), [&] {
    // An empty write with FIN finishes the server's side of each stream. `answered` walks
    // readable_done in the order the streams completed.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(w.server->conn().write(readable_done[answered++], {}, true));
  });
  ASSERT_TRUE(w.run_until([&] { return !w.client->events_of<event::StreamsAvailable>().empty(); },
                          Duration::seconds(5)));
  auto next = c.open_stream(true);
  ASSERT_TRUE(next) << next.error().alternate();
  // Client-initiated bidirectional stream IDs are multiples of four starting at 0, so the 101st is
  // 4 × 100 = 400.
  EXPECT_EQ(*next, 4u * 100);  // the 101st client-initiated bidirectional stream
}

TEST(SimAmplification, ServerSendsAtMostThreeTimesWhatItReceivedBeforeValidation) {
  sim::SeedGuard seed(51);
  World w(seed.value(), wan());
  // Only the client's first datagram reaches the wire: the server never gets
  // the Handshake packet that would validate the address, and its probes
  // must stop at the limit.
  bool first = true;
  // std::exchange returns true the first time and false afterwards, so only the client's first
  // datagram passes.
  w.client->outgoing_filter = [&](const sim::Datagram&) { return std::exchange(first, false); };
  auto r = w.loop.run_for(Duration::seconds(20));
  // Any outcome but hitting the event cap is accepted; reaching the cap would mean the server
  // never stopped sending.
  ASSERT_NE(r.outcome, sim::RunOutcome::EventCapExceeded);
  ASSERT_TRUE(w.server->has_connection());
  const std::uint64_t received = w.uplink().bytes_delivered;
  const std::uint64_t sent = w.downlink().bytes_delivered;
  std::printf("server received %llu bytes, sent %llu in %llu datagrams\n", static_cast<unsigned long long>(received),
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(w.server->datagrams_sent));
  EXPECT_GE(received, 1200u);
  EXPECT_GT(sent, 0u);
  // QUIC limits an unvalidated server to three times the bytes it received; for one 1200-byte
  // datagram that is 3600 bytes.
  EXPECT_LE(sent, 3 * received);
  EXPECT_FALSE(w.server->conn().is_handshake_complete());
}

TEST(SimNat, TransferSurvivesRebindingOnANewPort) {
  sim::SeedGuard seed(61);
  // A port-restricted NAT. Clearing its mappings makes the client's next packet leave from a new
  // public port.
  World w(seed.value(), wan(), {}, {}, sim::NatConfig::port_restricted());
  const auto data = pattern(4 * kMiB);
  Transfer t(w, data);
  ASSERT_TRUE(w.run_until([&] { return w.confirmed() && t.received > 256 * 1024; }, Duration::seconds(10)));
  const auto before = w.server->conn().stats().paths.front().address.remote;
  // Drops the mapping mid-transfer, once more than 256 KiB has arrived.
  w.nat().clear_mappings();
  ASSERT_TRUE(w.run_until([&] { return t.done(); }, Duration::seconds(60)));
  EXPECT_EQ(t.hash, fnv1a(kFnvBasis, data));
  // One mapping from the start and one after the clear.
  EXPECT_EQ(w.nat().stats().mappings_created, 2u);
  const auto changed = w.server->events_of<event::PeerAddressChanged>();
  ASSERT_FALSE(changed.empty());
  // The address stays the NAT's public IP; only the port changes.
  EXPECT_EQ(changed.back().address.remote.ip(), before.ip());
  EXPECT_NE(changed.back().address.remote.port(), before.port());
  std::printf("rebound from port %u to %u; done at %.0f ms simulated\n", before.port(),
              changed.back().address.remote.port(), ms_since_start(t.finished_at));
}

// The three values two runs must agree on; the defaulted == compares all of them.
struct ReplayRun {
  std::uint64_t trace = 0;
  Instant finished_at;
  std::uint64_t lost = 0;
  friend bool operator==(const ReplayRun&, const ReplayRun&) = default;
};

// A 1 MiB transfer through every link impairment at once, jitter included.
ReplayRun lossy_transfer(std::uint64_t seed) {
  sim::LinkConfig link = wan();
  link.loss = 0.05;
  link.reorder = 0.05;
  link.reorder_delay = Duration::milliseconds(5);
  link.duplicate = 0.02;
  link.jitter = Duration::milliseconds(2);
  World w(seed, link);
  const auto data = pattern(1 * kMiB);
  Transfer t(w, data);
  EXPECT_TRUE(w.run_until([&] { return t.done(); }, Duration::seconds(120)));
  EXPECT_EQ(t.hash, fnv1a(kFnvBasis, data));
  // Multiplying the server hash by 3 before the xor keeps the combination from being symmetric, so
  // swapping the two hashes changes the trace. The loss count sums drops in both directions.
  return {w.client->shape_hash ^ (w.server->shape_hash * 3), t.finished_at,
          w.uplink().dropped_loss + w.downlink().dropped_loss};
}

// The loop's own trace hash covers datagram bytes, which differ between runs
// because the TLS library draws its own randomness; the nodes' shape hash
// (arrival times, sizes, addresses) is what a seed fixes.
TEST(SimReplay, SameSeedGivesTheSameTrace) {
  sim::SeedGuard seed(71);
  const ReplayRun a = lossy_transfer(seed.value());
  const ReplayRun b = lossy_transfer(seed.value());
  EXPECT_EQ(a.trace, b.trace);
  EXPECT_EQ(a.finished_at, b.finished_at);
  EXPECT_EQ(a.lost, b.lost);
  // Some loss must have occurred, or the comparison would not cover retransmission timing.
  EXPECT_GT(a.lost, 0u);
  const ReplayRun other = lossy_transfer(seed.value() + 1);
  // A different seed must give a different trace, which shows the hash really depends on the seed.
  EXPECT_NE(a.trace, other.trace);
}

}  // namespace sim_scenarios_test
}  // namespace varn::quic::test
