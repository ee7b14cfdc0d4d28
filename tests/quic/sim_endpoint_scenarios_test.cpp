// Whole endpoints over the simulated network, for what only an endpoint
// does or what needs more than one connection: a server that lost its state
// resets the client's connection, Version Negotiation both ways, key updates
// through a lossy transfer, 0-RTT on a resumed connection, and a client that
// moves to a new address mid-transfer, and a transfer after a Retry. Every scenario has a fixed seed that
// VARN_SIM_SEED overrides; a failure prints the seed to replay.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quic/endpoint/keyed_connection_ids.hpp"
#include "quic/packet_header.hpp"
#include "quic/version.hpp"
#include "tests/quic/conn_harness.hpp"
#include "tests/quic/sim_endpoint_node.hpp"
#include "tests/sim/event_loop.hpp"
#include "tests/sim/network.hpp"
#include "tests/sim/seed_guard.hpp"

namespace varn::quic::test {
namespace {

using sim::HostId;

const IpAddr kClientIp = IpAddr::v4({192, 0, 2, 1});
// Second address of the client host. The migration scenario moves the connection onto it, so both
// addresses are registered when the host is added.
const IpAddr kClientIp2 = IpAddr::v4({192, 0, 2, 2});
const IpAddr kServerIp = IpAddr::v4({198, 51, 100, 7});
constexpr std::uint16_t kClientPort = 50000;
constexpr std::uint16_t kServerPort = 443;
// Simulated time starts here, and failure messages report elapsed milliseconds relative to it.
const Instant kStart = Instant::from_nanoseconds(1'000'000'000);

// The same settings apply in both directions. A 10 ms one-way delay gives a 20 ms round trip, and
// `loss` is a per-datagram drop probability, so 0.05 drops about one datagram in twenty.
sim::LinkConfig wan(double loss = 0.0) {
  sim::LinkConfig link;
  link.delay = Duration::milliseconds(10);
  link.rate_bps = 50'000'000;
  link.queue_limit_bytes = 320 * 1024;
  link.loss = loss;
  return link;
}

// Deterministic bytes from xorshift64 steps seeded by `seed`, so the expected upload can be
// compared byte for byte with what the server read. Different seeds give different contents.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint64_t seed) {
  std::vector<std::uint8_t> out(n);
  std::uint64_t x = 0x9e3779b97f4a7c15ULL ^ seed;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// The key does not depend on the seed, so a server rebuilt by `restart` with another seed still
// uses the same reset key for the connection IDs the client already holds.
ResetKey reset_key() {
  ResetKey key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x60 + i);
  return key;
}

// Builds a listening server. The connection-ID entropy is seeded with seed + 1 so it does not
// share the endpoint's own stream of random values.
EndpointConfig server_config(std::uint64_t seed, tls::ServerOptions options = raw_key_server_options(),
                             TransportConfig transport = {}) {
  EndpointConfig config;
  config.entropy = seeded_entropy(seed);
  config.connection_ids = keyed_connection_ids(8, seeded_entropy(seed + 1), reset_key());
  auto tls = tls::ServerConfig::create(options);
  EXPECT_TRUE(tls);
  config.listen = ListenConfig{*tls, transport};
  return config;
}

// Client endpoints only connect, so they get entropy and no listen config. The offset of 100 keeps
// their random values apart from the server's for the same seed.
EndpointConfig client_config(std::uint64_t seed) {
  EndpointConfig config;
  config.entropy = seeded_entropy(seed + 100);
  return config;
}

// A client endpoint and a server endpoint on either end of one path.
class World {
 public:
  // Members are built in declaration order: the loop, then the network that uses it, then the
  // nodes. The client host owns both client addresses, and one link config covers the path between
  // the two hosts.
  World(std::uint64_t seed, const sim::LinkConfig& link, EndpointConfig server_cfg)
      : net(loop, seed), seed_(seed), client(client_config(seed)), server(std::move(server_cfg)) {
    client_host = net.add_host("client", {kClientIp, kClientIp2});
    server_host = net.add_host("server", {kServerIp});
    net.set_path(client_host, server_host, link);
    net.attach(client_host, client);
    net.attach(server_host, server);
  }
  // Detaches both nodes from the network before the members are destroyed.
  ~World() {
    net.detach(client_host);
    net.detach(server_host);
  }

  // `local` picks which client address the connection starts from. The port is always kClientPort,
  // and the server is always kServerIp:kServerPort.
  ConnectParams params(tls::ClientOptions options = raw_key_client_options(), TransportConfig transport = {},
                       IpAddr local = kClientIp) {
    auto tls = tls::ClientConfig::create(options);
    EXPECT_TRUE(tls);
    return ConnectParams{.tls = *tls,
                         .server_name = "server.test",
                         .path = PathAddress{to_net(SocketAddr(local, kClientPort)),
                                             to_net(SocketAddr(kServerIp, kServerPort))},
                         .transport = transport,
                         .token = {},
                         .entropy = nullptr,
                         .connection_ids = nullptr,
                         .handle = 0};
  }

  // Starts a connection now and sends its first flight.
  std::uint64_t connect(ConnectParams p) {
    // poll_nodes transmits the first flight at once, without waiting for the loop to reach another
    // event.
    const std::uint64_t h = client.connect(loop.now(), std::move(p));
    net.poll_nodes();
    return h;
  }

  // `limit` counts from the current simulated time, so consecutive calls each get their own
  // budget. On a miss, the message gives the outcome, the time elapsed since kStart and the seed
  // to replay.
  bool run_until(const std::function<bool()>& done, Duration limit) {
    auto r = loop.run_until_predicate(done, loop.now() + limit);
    if (r.outcome != sim::RunOutcome::PredicateMet) {
      ADD_FAILURE() << "stopped: " << sim::run_outcome_name(r.outcome) << " at "
                    << (r.now - kStart).count_milliseconds() << " ms (seed " << seed_ << ")";
      return false;
    }
    return true;
  }

  // Lets the application act between runs, then sends what it queued.
  void poke() {
    // Both sides collect events and run their hooks before poll_nodes transmits whatever those
    // hooks queued.
    client.progress(loop.now());
    server.progress(loop.now());
    net.poll_nodes();
  }

  sim::EventLoop loop;
  sim::Network net;
  // Used only in run_until's failure message.
  std::uint64_t seed_;
  EndpointNode client;
  EndpointNode server;
  HostId client_host = 0;
  HostId server_host = 0;
};

// Streams `data` from the client on a new bidirectional stream; the server
// side reads every stream it is told of into `received`.
struct Upload {
  // Replaces both nodes' progress hooks, and the hooks keep `this`, so the Upload has to stay
  // alive while the loop runs.
  Upload(World& w, std::uint64_t handle, std::vector<std::uint8_t> bytes) : data(std::move(bytes)), client(handle) {
    w.client.on_progress = [this](EndpointNode& node, Instant) { pump(node); };
    w.server.on_progress = [this](EndpointNode& node, Instant) { drain(node); };
  }

  // Called on every client progress. It does nothing until the handshake completes, opens one
  // stream the first time, then writes 64 KiB chunks until the connection takes no more. `sent`
  // persists, so the next call resumes where this one stopped. FIN goes with the chunk that
  // reaches the end: for 1 MiB that is the 16th write.
  void pump(EndpointNode& node) {
    Connection* c = node.conn(client);
    if (c == nullptr || !c->is_handshake_complete() || c->is_closed()) return;
    if (!stream) {
      auto id = c->open_stream(true);
      if (!id) return;
      stream = *id;
    }
    while (sent < data.size()) {
      const std::size_t chunk = std::min<std::size_t>(64 * 1024, data.size() - sent);
      auto n = c->write(*stream, ByteSpan(data.data() + sent, chunk), sent + chunk == data.size());
      // An error or zero bytes means the connection cannot take more for now; the next progress
      // call retries from `sent`.
      if (!n || *n == 0) break;
      sent += *n;
    }
  }

  // Visits every accepted connection. Events accumulate in the node, so StreamOpened ids are
  // re-inserted on each call, which the set makes harmless.
  void drain(EndpointNode& node) {
    for (std::uint64_t handle : node.accepted) {
      Connection* c = node.conn(handle);
      if (c == nullptr) continue;
      for (const auto& e : node.events_of<event::StreamOpened>(handle)) streams.insert(e.stream_id);
      for (std::uint64_t id : streams) {
        std::array<std::uint8_t, 65536> buffer{};
        for (;;) {
          auto r = c->read(id, MutableByteSpan(buffer.data(), buffer.size()));
          // Stops on a read error, or when nothing is buffered and no FIN has arrived. A zero-byte
          // read that carries FIN still reaches the FIN check.
          if (!r || (r->bytes == 0 && !r->fin)) break;
          // Appends in read order; with a single stream this rebuilds the upload.
          received.insert(received.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->bytes));
          if (r->fin) {
            finished = true;
            break;
          }
        }
      }
    }
  }

  std::vector<std::uint8_t> data;
  std::uint64_t client;
  std::optional<std::uint64_t> stream;
  std::size_t sent = 0;
  std::set<std::uint64_t> streams;
  std::vector<std::uint8_t> received;
  bool finished = false;
};

TEST(SimEndpoint, ServerThatLostItsStateResetsTheClientsConnection) {
  sim::SeedGuard seed(21);
  World w(seed.value(), wan(), server_config(seed.value()));
  const std::uint64_t h = w.connect(w.params());
  ASSERT_TRUE(w.run_until([&] { return w.client.conn(h) && w.client.conn(h)->is_handshake_confirmed(); },
                          Duration::seconds(5)));

  // Same address, same reset key, no connections: the next packet the client
  // sends meets a stateless reset, which ends its connection at once.
  w.server.restart(server_config(seed.value() + 7));
  // Taken after the restart, so the bound below measures only how long the reset took.
  const auto restarted_at = w.loop.now();
  auto* c = w.client.conn(h);
  auto id = c->open_stream(true);
  ASSERT_TRUE(id);
  // Writing data makes the client send a packet to the restarted server, which holds no connection
  // for it.
  ASSERT_TRUE(c->write(*id, ByteSpan(reinterpret_cast<const std::uint8_t*>("ping"), 4), true));
  // poke sends the write now instead of at the client's next timer.
  w.poke();
  ASSERT_TRUE(w.run_until([&] { return w.client.removed.contains(h); }, Duration::seconds(5)));
  const auto& reason = w.client.removed.at(h);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->kind, CloseReason::Kind::StatelessReset);
  // The restarted endpoint's counter shows the reset came from the server, not from a client
  // timeout.
  EXPECT_GE(w.server.endpoint().stats().stateless_resets_sent, 1u);
  // One round trip after the restart: the reset, not silence, ended it.
  EXPECT_LE(w.loop.now() - restarted_at, Duration::milliseconds(40));
}

TEST(SimEndpoint, RetryThenTransferOverALossyLink) {
  sim::SeedGuard seed(27);
  auto config = server_config(seed.value());
  // Every Initial is answered with a Retry first, so the connection only starts after the client
  // returns the token.
  config.retry = RetryPolicy::Always;
  World w(seed.value(), wan(0.05), std::move(config));
  const std::uint64_t h = w.connect(w.params());
  // Installs the upload hooks after the first flight has left; the client's hook starts writing
  // once the handshake completes.
  Upload up(w, h, pattern(1024 * 1024, seed.value()));
  ASSERT_TRUE(w.run_until([&] { return up.finished; }, Duration::seconds(60)));
  EXPECT_TRUE(up.received == up.data) << "seed " << seed.value();
  // One Retry (a lost one is answered again by the client's next Initial),
  // and the connection that followed it carried everything.
  EXPECT_GE(w.server.endpoint().stats().retries_sent, 1u);
  // The Retry exchange must not leave a second accepted connection on the server.
  ASSERT_EQ(w.server.accepted.size(), 1u);
  EXPECT_TRUE(w.client.conn(h)->is_handshake_confirmed());
}

TEST(SimEndpoint, ServerAnswersAnUnknownVersionWithVersionNegotiation) {
  sim::SeedGuard seed(22);
  World w(seed.value(), wan(), server_config(seed.value()));
  // A client speaking only a version we do not: a long header of 1200 bytes.
  std::vector<std::uint8_t> initial(1200, 0);
  const std::array<std::uint8_t, 4> dcid = {1, 2, 3, 4};
  const std::array<std::uint8_t, 3> scid = {9, 8, 7};
  // Hand-built long header: byte 0 sets the long-header form, and bytes 1 to 4 hold the version.
  // The DCID length and DCID sit at 5 to 9, and the SCID length and SCID at 10 to 13. The rest
  // stays zero and pads the datagram to 1200 bytes.
  initial[0] = 0xc0;
  initial[1] = 0x1a;
  initial[2] = 0x2a;
  initial[3] = 0x3a;
  initial[4] = 0x4a;
  initial[5] = dcid.size();
  std::copy(dcid.begin(), dcid.end(), initial.begin() + 6);
  initial[10] = scid.size();
  std::copy(scid.begin(), scid.end(), initial.begin() + 11);
  std::vector<sim::Datagram> answers;
  // The client node is taken off the network and replaced by a receiver that only records
  // datagrams, so the server's answer is seen as raw bytes instead of being handled by an
  // endpoint.
  w.net.detach(w.client_host);
  w.net.set_receiver(w.client_host, [&](Instant, HostId, sim::Datagram d) { answers.push_back(std::move(d)); });
  w.net.send(w.client_host, sim::Datagram{SocketAddr(kClientIp, kClientPort), SocketAddr(kServerIp, kServerPort),
                                          sim::Ecn::NotEct, initial});
  ASSERT_TRUE(w.run_until([&] { return !answers.empty(); }, Duration::seconds(1)));
  // Only the first answer is inspected.
  auto view = parse_packet(answers[0].payload, ParseOptions{});
  ASSERT_TRUE(view);
  ASSERT_EQ(view->type, PacketType::VersionNegotiation);
  // The connection IDs come back swapped, and version 1 is on offer.
  EXPECT_TRUE(std::equal(view->dcid.begin(), view->dcid.end(), scid.begin(), scid.end()));
  EXPECT_TRUE(std::equal(view->scid.begin(), view->scid.end(), dcid.begin(), dcid.end()));
  const auto versions = view->supported_versions;
  bool offers_v1 = false;
  // Walks the list four bytes at a time, each entry being a big-endian version number; 00 00 00 01
  // is QUIC version 1. The `i + 4 <= size` bound ignores a trailing partial entry.
  for (std::size_t i = 0; i + 4 <= versions.size(); i += 4) {
    offers_v1 = offers_v1 || (versions[i] == 0 && versions[i + 1] == 0 && versions[i + 2] == 0 && versions[i + 3] == 1);
  }
  EXPECT_TRUE(offers_v1);
  // Answering with Version Negotiation must not create a connection on the server.
  EXPECT_EQ(w.server.endpoint().connection_count(), 0u);
}

TEST(SimEndpoint, ClientGivesUpWhenTheServerOffersNoCommonVersion) {
  sim::SeedGuard seed(23);
  World w(seed.value(), wan(), server_config(seed.value()));
  // The server host answers every Initial with a Version Negotiation that
  // lists only versions we do not speak.
  w.net.detach(w.server_host);
  // This receiver stands in for the detached server node. Datagrams that do not parse or are not
  // Initials get no answer.
  w.net.set_receiver(w.server_host, [&](Instant, HostId, sim::Datagram d) {
    auto view = parse_packet(d.payload, ParseOptions{});
    if (!view || view->type != PacketType::Initial) return;
    // A long header with version 0, which marks a Version Negotiation packet. Its DCID is the
    // client's SCID and its SCID the client's DCID, echoed as the client sent them.
    std::vector<std::uint8_t> vn = {0x80, 0, 0, 0, 0};
    vn.push_back(static_cast<std::uint8_t>(view->scid.size()));
    vn.insert(vn.end(), view->scid.begin(), view->scid.end());
    vn.push_back(static_cast<std::uint8_t>(view->dcid.size()));
    vn.insert(vn.end(), view->dcid.begin(), view->dcid.end());
    // Two four-byte version entries, neither of which the client speaks.
    for (std::uint8_t b : {0x6b, 0x33, 0x43, 0xcf, 0xff, 0x00, 0x00, 0x1d}) vn.push_back(b);
    w.net.send(w.server_host, sim::Datagram{d.dst, d.src, sim::Ecn::NotEct, vn});
  });
  const std::uint64_t h = w.connect(w.params());
  ASSERT_TRUE(w.run_until([&] { return w.client.removed.contains(h); }, Duration::seconds(10)));
  const auto& reason = w.client.removed.at(h);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->kind, CloseReason::Kind::VersionMismatch);
  // Well under a second of simulated time: the client gives up on the Version Negotiation itself,
  // not on a timer.
  EXPECT_LT(w.loop.now() - kStart, Duration::seconds(1));
}

TEST(SimEndpoint, KeysUpdateRepeatedlyThroughALossyTransfer) {
  sim::SeedGuard seed(24);
  World w(seed.value(), wan(0.02), server_config(seed.value()));
  TransportConfig transport;
  // Set on the client's transport only. With 4 MiB through 2% loss, the client is expected to
  // update its keys at least four times.
  transport.key_update_interval = 500;
  const std::uint64_t h = w.connect(w.params(raw_key_client_options(), transport));
  Upload up(w, h, pattern(4 * 1024 * 1024, seed.value()));
  ASSERT_TRUE(w.run_until([&] { return up.finished; }, Duration::seconds(60)));
  EXPECT_TRUE(up.received == up.data) << "seed " << seed.value();
  const auto stats = w.client.conn(h)->stats();
  EXPECT_GE(stats.key_updates, 4u);
}

// Ticket store shared through the TLS client options. It keeps one ticket per name, and a later
// `put` overwrites it.
class Tickets final : public tls::SessionTicketStore {
 public:
  void put(std::string_view name, std::vector<std::uint8_t> ticket) override { store_[std::string(name)] = ticket; }
  // Removes the ticket it returns, so each ticket is handed out once.
  std::optional<std::vector<std::uint8_t>> take(std::string_view name) override {
    auto it = store_.find(std::string(name));
    if (it == store_.end()) return std::nullopt;
    auto t = std::move(it->second);
    store_.erase(it);
    return t;
  }
  bool empty() const { return store_.empty(); }

 private:
  std::map<std::string, std::vector<std::uint8_t>> store_;
};

TEST(SimEndpoint, ResumedConnectionCarriesStreamDataInZeroRtt) {
  sim::SeedGuard seed(25);
  auto server_options = raw_key_server_options();
  server_options.accept_early_data = true;
  World w(seed.value(), wan(), server_config(seed.value(), server_options));
  auto tickets = std::make_shared<Tickets>();
  auto client_options = raw_key_client_options();
  client_options.ticket_store = tickets;
  client_options.enable_early_data = true;

  const std::uint64_t first = w.connect(w.params(client_options));
  // Waits until the first connection has received a ticket, which is what makes the second one
  // resumable.
  ASSERT_TRUE(w.run_until([&] { return !tickets->empty(); }, Duration::seconds(5)));
  // The first connection is closed once a ticket exists, and poke sends the close.
  w.client.conn(first)->close(w.loop.now(), 0, "");
  w.poke();

  // The second connection queues its request before the first flight: it
  // leaves in 0-RTT packets, a round trip before the handshake completes.
  const auto request = pattern(3000, 5);
  // Calls the node directly, not World::connect, so the stream write below is queued before
  // poll_nodes sends the first flight.
  const std::uint64_t second = w.client.connect(w.loop.now(), w.params(client_options));
  Connection* c = w.client.conn(second);
  ASSERT_NE(c, nullptr);
  auto id = c->open_stream(true);
  ASSERT_TRUE(id) << id.error().to_string();
  auto n = c->write(*id, ByteSpan(request.data(), request.size()), true);
  // The whole 3000-byte request must be taken in this one write.
  ASSERT_TRUE(n && *n == request.size());
  w.net.poll_nodes();

  std::vector<std::uint8_t> got;
  bool before_handshake = false;
  // Installed before the loop runs again, so it sees the request from its first delivery.
  // accepted[1] is the second connection the server accepted. Both sides name the stream by the
  // same id, so *id works on the server.
  w.server.on_progress = [&](EndpointNode& node, Instant) {
    if (node.accepted.size() < 2) return;
    Connection* s = node.conn(node.accepted[1]);
    if (s == nullptr) return;
    std::array<std::uint8_t, 4096> buffer{};
    auto r = s->read(*id, MutableByteSpan(buffer.data(), buffer.size()));
    if (!r || r->bytes == 0) return;
    // Data read while the client's handshake is still incomplete is data that arrived early, which
    // is what the test checks.
    if (!w.client.conn(second)->is_handshake_complete()) before_handshake = true;
    got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(r->bytes));
  };
  ASSERT_TRUE(w.run_until([&] { return got.size() == request.size(); }, Duration::seconds(5)));
  EXPECT_EQ(got, request);
  EXPECT_TRUE(before_handshake);
  ASSERT_TRUE(w.run_until([&] { return w.client.conn(second)->is_handshake_complete(); }, Duration::seconds(5)));
  // Together these show the ticket was used and the server accepted the early data.
  EXPECT_TRUE(w.client.conn(second)->is_resumed());
  EXPECT_EQ(w.client.conn(second)->early_data(), tls::EarlyDataStatus::Accepted);
}

TEST(SimEndpoint, ClientMovesToANewAddressMidTransfer) {
  sim::SeedGuard seed(26);
  // 1% loss keeps retransmissions going across the move.
  World w(seed.value(), wan(0.01), server_config(seed.value()));
  const std::uint64_t h = w.connect(w.params());
  Upload up(w, h, pattern(3 * 1024 * 1024, seed.value()));
  // Migrates about a third of the way through the 3 MiB upload, while data is still in flight.
  ASSERT_TRUE(w.run_until([&] { return up.received.size() > 1024 * 1024; }, Duration::seconds(30)));
  // Moves the client side onto kClientIp2, keeping the same port.
  auto moved = w.client.conn(h)->migrate(w.loop.now(), to_net(SocketAddr(kClientIp2, kClientPort)));
  ASSERT_TRUE(moved) << moved.error().to_string();
  // poke makes the client send from the new address at once.
  w.poke();
  ASSERT_TRUE(w.run_until([&] { return up.finished; }, Duration::seconds(60)));
  EXPECT_TRUE(up.received == up.data) << "seed " << seed.value();
  // Only one connection was accepted, so index 0 is the one that migrated.
  const std::uint64_t at_server = w.server.accepted.at(0);
  const auto changed = w.server.events_of<event::PeerAddressChanged>(at_server);
  ASSERT_FALSE(changed.empty());
  EXPECT_EQ(changed.back().address.remote, to_net(SocketAddr(kClientIp2, kClientPort)));
  // The client's path 0 must now be bound to the new local address.
  EXPECT_EQ(w.client.conn(h)->stats().paths.at(0).address.local, to_net(SocketAddr(kClientIp2, kClientPort)));
}

}  // namespace
}  // namespace varn::quic::test
