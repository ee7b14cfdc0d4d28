// A listening endpoint under a flood of new clients: Initials that do not
// authenticate leave nothing behind (no connection, no deadline, no used
// token), and past the cap on half-open connections new clients are sent a
// Retry, which a real client follows to a connection, until the half-open
// ones have gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quic/endpoint/address_token.hpp"
#include "quic/endpoint/endpoint.hpp"
#include "quic/endpoint/token_sealer.hpp"
#include "quic/packet_header.hpp"
#include "tests/quic/endpoint_net.hpp"

namespace varn::quic {
namespace {

using test::client_address;
using test::endpoint_connect_params;
using test::incoming;
using test::Net;
using test::server_address;
using test::server_endpoint_config;
using test::Wire;

using Bytes = std::vector<std::uint8_t>;

const Instant kStart = Instant::from_nanoseconds(1'000'000'000);

std::array<std::uint8_t, 32> token_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x21 + 5 * i);
  return key;
}

EndpointConfig client_config(std::uint64_t seed) {
  EndpointConfig config;
  config.entropy = seeded_entropy(seed);
  return config;
}

NetAddress client_at(std::uint8_t host) { return NetAddress::v4({192, 0, 2, host}, 50000); }

std::optional<PacketView> initial_of(const Bytes& datagram) {
  ParseOptions options;
  options.short_dcid_length = 8;
  auto view = parse_packet(datagram, options);
  if (!view || view->type != PacketType::Initial) return std::nullopt;
  return *view;
}

// The first datagram a fresh client sends: its Initial, padded to 1200
// bytes, carrying `token`.
Bytes first_client_datagram(std::uint64_t seed, Bytes token = {}) {
  Endpoint client{client_config(seed)};
  auto handle = client.connect(kStart, endpoint_connect_params(client_address(), std::move(token)));
  EXPECT_TRUE(handle) << handle.error().alternate();
  Bytes buffer(1500 * 10);
  auto t = client.poll_transmit(kStart, buffer);
  EXPECT_TRUE(t);
  if (!t) return {};
  buffer.resize(t->segment_size);
  EXPECT_TRUE(initial_of(buffer));
  return buffer;
}

// Everything an endpoint could be holding for somebody.
void expect_no_state(Endpoint& server, const std::string& what) {
  EXPECT_EQ(server.connection_count(), 0u) << what;
  EXPECT_EQ(server.half_open_count(), 0u) << what;
  EXPECT_TRUE(server.next_timeout().is_infinite()) << what;
  EXPECT_FALSE(server.poll_event().has_value()) << what;
  Bytes buffer(1500);
  EXPECT_FALSE(server.poll_transmit(kStart, buffer).has_value()) << what;
}

void deliver(Endpoint& server, Bytes datagram, Instant at = kStart) {
  server.handle_datagram(at, PathAddress{server_address(), client_address()}, EcnCodepoint::NotEct, datagram);
}

TEST(GarbageInitial, LeavesNoStateWhileTheGenuineInitialStillConnects) {
  const Bytes genuine = first_client_datagram(41);
  const auto view = initial_of(genuine);
  ASSERT_TRUE(view);
  const std::size_t payload = view->pn_offset;  // the protected part starts here
  const std::size_t packet_end = view->size();
  ASSERT_GT(packet_end, payload + 40);

  struct Case {
    const char* name;
    std::function<void(Bytes&)> spoil;
  };
  const Case cases[] = {
      {"random bytes after the header",
       [&](Bytes& d) {
         auto entropy = seeded_entropy(5);
         entropy->fill(MutableByteSpan(d.data() + payload, d.size() - payload));
       }},
      {"zeros after the header", [&](Bytes& d) { std::fill(d.begin() + static_cast<std::ptrdiff_t>(payload), d.end(), 0); }},
      {"one ciphertext bit", [&](Bytes& d) { d[payload + 30] ^= 0x01; }},
      {"one bit of the tag", [&](Bytes& d) { d[packet_end - 1] ^= 0x80; }},
      {"one bit of the SCID (authenticated header)", [&](Bytes& d) { d[view->scid.data() - genuine.data()] ^= 0x04; }},
      {"a DCID other than the one it was sealed for", [&](Bytes& d) { d[view->dcid.data() - genuine.data()] ^= 0x10; }},
  };
  for (const auto& c : cases) {
    Endpoint server{server_endpoint_config()};
    Bytes garbage = genuine;
    c.spoil(garbage);
    ASSERT_NE(garbage, genuine) << c.name;
    deliver(server, garbage);
    expect_no_state(server, c.name);
    EXPECT_EQ(server.stats().initials_unauthenticated, 1u) << c.name;

    // Nothing of the garbage is in the way of the real client, whose first
    // Initial has the same DCID.
    deliver(server, genuine);
    EXPECT_EQ(server.connection_count(), 1u) << c.name;
    EXPECT_EQ(incoming(server).size(), 1u) << c.name;
    EXPECT_EQ(server.half_open_count(), 1u) << c.name;
  }
}

TEST(GarbageInitial, ManyOfThemCostNothingAndAreNotAnsweredWithState) {
  Endpoint server{server_endpoint_config()};
  auto entropy = seeded_entropy(8);
  Bytes datagram = first_client_datagram(42);
  const auto view = initial_of(datagram);
  ASSERT_TRUE(view);
  const std::size_t dcid_at = static_cast<std::size_t>(view->dcid.data() - datagram.data());
  const std::size_t payload = view->pn_offset;
  constexpr int kFlood = 500;
  for (int i = 0; i < kFlood; ++i) {
    // A fresh DCID each time, as a flood of new clients would have.
    Bytes garbage = datagram;
    entropy->fill(MutableByteSpan(garbage.data() + dcid_at, view->dcid.size()));
    entropy->fill(MutableByteSpan(garbage.data() + payload, garbage.size() - payload));
    deliver(server, garbage, kStart + Duration::microseconds(i * 500));
  }
  expect_no_state(server, "after the flood");
  EXPECT_EQ(server.stats().initials_unauthenticated, static_cast<std::uint64_t>(kFlood));
  EXPECT_EQ(server.stats().retries_sent, 0u);
}

// A genuine token in a forged Initial: nothing kept, the token not used up.
class TokenInGarbage : public ::testing::Test {
 protected:
  EndpointConfig config(RetryPolicy retry) {
    EndpointConfig c = server_endpoint_config();
    c.token_sealer = sealer;
    c.retry = retry;
    return c;
  }

  std::shared_ptr<TokenSealer> sealer = std::make_shared<AeadTokenSealer>(token_key());
};

TEST_F(TokenInGarbage, NewTokenIsNotUsedUpByAForgedInitial) {
  Endpoint server{config(RetryPolicy::Always)};
  AddressTokens minted(sealer, seeded_entropy(77), Duration::seconds(10), Duration::seconds(3600));
  auto token = minted.make_new_token(kStart, client_address());
  ASSERT_TRUE(token);
  const Bytes genuine = first_client_datagram(43, *token);
  const auto view = initial_of(genuine);
  ASSERT_TRUE(view);
  ASSERT_FALSE(view->token.empty());
  Bytes forged = genuine;
  forged[view->pn_offset + 20] ^= 0x02;

  deliver(server, forged);
  expect_no_state(server, "forged");
  EXPECT_EQ(server.stats().initials_unauthenticated, 1u);

  // Still good: the connection skips the Retry and starts validated.
  deliver(server, genuine);
  const auto accepted = incoming(server);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(server.stats().retries_sent, 0u);
  EXPECT_EQ(server.stats().new_tokens_ignored, 0u);
  EXPECT_TRUE(server.connection(accepted[0])->stats().paths.at(0).validated);
}

TEST_F(TokenInGarbage, RetryTokenInAForgedInitialMakesNoConnection) {
  Endpoint server{config(RetryPolicy::Always)};
  Endpoint client{client_config(44)};
  Net net;
  net.nodes[client_address()] = &client;
  net.nodes[server_address()] = &server;
  // Holds back the client's Initial that returns the Retry token.
  std::optional<Bytes> with_token;
  net.filter = [&](Wire& w) {
    if (w.from != client_address() || with_token) return true;
    auto view = initial_of(w.bytes);
    if (!view || claimed_token_kind(view->token) != TokenKind::Retry) return true;
    with_token = w.bytes;
    return false;
  };
  auto handle = client.connect(net.now, endpoint_connect_params(client_address()));
  ASSERT_TRUE(handle);
  ASSERT_TRUE(net.run_until([&] { return with_token.has_value(); }, Duration::seconds(1)));
  ASSERT_EQ(server.stats().retries_sent, 1u);
  ASSERT_EQ(server.connection_count(), 0u);

  Bytes forged = *with_token;
  forged[initial_of(forged)->pn_offset + 50] ^= 0x40;
  deliver(server, forged, net.now);
  expect_no_state(server, "forged after a Retry");
  EXPECT_EQ(server.stats().invalid_token_closes_sent, 0u) << "the token itself was good";

  deliver(server, *with_token, net.now);
  EXPECT_EQ(server.connection_count(), 1u);
  EXPECT_EQ(incoming(server).size(), 1u);
}

// The server holds at most `kCap` half-open connections; the clients at
// `stuck` never hear from it, so theirs stay half-open until they time out.
class HalfOpenCap : public ::testing::Test {
 protected:
  static constexpr std::size_t kCap = 2;

  void SetUp() override {
    EndpointConfig config = server_endpoint_config();
    config.max_half_open_connections = kCap;
    server.emplace(std::move(config));
    net.nodes[server_address()] = &*server;
    net.filter = [this](Wire& w) { return !stuck.contains(w.to); };
  }

  Endpoint& add_client(std::uint8_t host) {
    clients.push_back(std::make_unique<Endpoint>(client_config(100 + host)));
    net.nodes[client_at(host)] = clients.back().get();
    return *clients.back();
  }

  std::uint64_t connect(Endpoint& client, std::uint8_t host) {
    auto handle = client.connect(net.now, endpoint_connect_params(client_at(host)));
    EXPECT_TRUE(handle) << handle.error().alternate();
    return handle ? *handle : 0;
  }

  // Connects a client at `host` and runs until its handshake is confirmed
  // on both sides; false if it never is.
  bool connect_and_confirm(std::uint8_t host) {
    Endpoint& client = add_client(host);
    const std::uint64_t handle = connect(client, host);
    std::optional<std::uint64_t> accepted;
    return net.run_until([&] {
      for (auto h : incoming(*server)) accepted = h;
      Connection* c = client.connection(handle);
      Connection* s = accepted ? server->connection(*accepted) : nullptr;
      return c && s && c->is_handshake_confirmed() && s->is_handshake_confirmed();
    });
  }

  std::size_t retries_to(const NetAddress& to) const {
    std::size_t n = 0;
    for (const auto& w : net.sent) {
      if (w.from != server_address() || w.to != to) continue;
      auto view = parse_packet(w.bytes, ParseOptions{});
      if (view && view->type == PacketType::Retry) ++n;
    }
    return n;
  }

  Net net;
  std::optional<Endpoint> server;
  std::vector<std::unique_ptr<Endpoint>> clients;
  std::set<NetAddress> stuck;
};

TEST_F(HalfOpenCap, PastTheCapNewClientsAreRetriedAndStillConnectUntilTheLoadPasses) {
  // Up to the cap, connections are made at the first Initial.
  for (std::uint8_t host : {1, 2}) {
    stuck.insert(client_at(host));
    connect(add_client(host), host);
  }
  net.run_for(Duration::milliseconds(50));
  EXPECT_EQ(server->half_open_count(), kCap);
  EXPECT_EQ(server->connection_count(), kCap);
  EXPECT_EQ(server->stats().retries_sent, 0u);

  // At the cap: a Retry, which the client follows to a full connection.
  ASSERT_TRUE(connect_and_confirm(3));
  EXPECT_EQ(retries_to(client_at(3)), 1u);
  EXPECT_EQ(server->stats().retries_for_load, 1u);
  EXPECT_EQ(server->connection_count(), kCap + 1);
  EXPECT_EQ(server->half_open_count(), kCap) << "a completed handshake is no longer half-open";

  // The stuck clients give up; their server connections time out and go.
  ASSERT_TRUE(net.run_until([&] { return server->half_open_count() == 0; }, Duration::seconds(120)));

  // Below the cap again: no Retry.
  ASSERT_TRUE(connect_and_confirm(4));
  EXPECT_EQ(retries_to(client_at(4)), 0u);
  EXPECT_EQ(server->stats().retries_sent, 1u);
}

TEST_F(HalfOpenCap, AConnectionThatFailsItsHandshakeCountsUntilItIsGone) {
  // Its first Initial opens, but its ClientHello is refused: the server
  // connection closes at once, yet holds its state for the closing period.
  stuck.insert(client_at(1));
  auto tls = tls::ClientConfig::create([] {
    tls::ClientOptions options = test::raw_key_client_options();
    options.alpn = {"not-offered/1"};
    return options;
  }());
  ASSERT_TRUE(tls);
  ConnectParams params = endpoint_connect_params(client_at(1));
  params.tls = *tls;
  Endpoint& client = add_client(1);
  ASSERT_TRUE(client.connect(net.now, std::move(params)));
  net.run_for(Duration::milliseconds(15));
  const auto accepted = incoming(*server);
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_TRUE(server->connection(accepted[0])->is_closed());
  EXPECT_EQ(server->half_open_count(), 1u);

  ASSERT_TRUE(net.run_until([&] { return server->connection_count() == 0; }, Duration::seconds(30)));
  EXPECT_EQ(server->half_open_count(), 0u);
}

}  // namespace
}  // namespace varn::quic
