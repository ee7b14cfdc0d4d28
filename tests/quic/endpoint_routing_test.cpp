// Endpoints wired back to back in memory: routing, Version Negotiation and
// stateless resets as a peer sees them on the wire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quic/endpoint/endpoint.hpp"
#include "quic/packet_header.hpp"
#include "quic/version.hpp"
#include "tests/quic/endpoint_net.hpp"

namespace varn::quic {
namespace {

using test::client_address;
using test::client_endpoint_config;
using test::endpoint_connect_params;
using test::incoming;
using test::Net;
using test::server_address;
using test::server_endpoint_config;
using test::server_reset_key;

// One read of up to 4096 bytes. A failed read gives an empty string, so callers add to the result
// across steps until they have enough.
std::string read_all(Connection& conn, std::uint64_t stream) {
  std::vector<std::uint8_t> buf(4096);
  auto r = conn.read(stream, buf);
  if (!r) return {};
  return std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->bytes));
}

class EndpointPair : public ::testing::Test {
 protected:
  void SetUp() override {
    net.nodes[client_address()] = &client;
    net.nodes[server_address()] = &server;
  }

  std::uint64_t connect() {
    auto handle = client.connect(net.now, endpoint_connect_params(client_address()));
    EXPECT_TRUE(handle) << handle.error().alternate();
    return handle ? *handle : 0;
  }

  Net net;
  Endpoint client{client_endpoint_config()};
  Endpoint server{server_endpoint_config()};
};

TEST_F(EndpointPair, HandshakeAndStreamDataFlowThroughEndpoints) {
  const std::uint64_t handle = connect();
  // Waits for the client to be confirmed and the server to hold the connection; the server's own
  // confirmation is awaited separately below.
  ASSERT_TRUE(net.run_until([&] {
    Connection* c = client.connection(handle);
    return c && c->is_handshake_confirmed() && server.connection_count() == 1;
  }));
  const auto accepted = incoming(server);
  ASSERT_EQ(accepted.size(), 1u);
  Connection* s = server.connection(accepted[0]);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(net.run_until([&] { return s->is_handshake_confirmed(); }));

  Connection& c = *client.connection(handle);
  auto stream = c.open_stream(true);
  ASSERT_TRUE(stream);
  const std::string message = "through the endpoint";
  ASSERT_TRUE(c.write(*stream, ByteSpan(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()), true));
  std::string got;
  ASSERT_TRUE(net.run_until([&] {
    got += read_all(*s, *stream);
    return got.size() >= message.size();
  }));
  EXPECT_EQ(got, message);

  // A close on one side drains both, and each endpoint drops its connection.
  c.close(net.now, 0, "done");
  // Both endpoints must drop their connections, not just close them.
  ASSERT_TRUE(net.run_until([&] { return client.connection_count() == 0 && server.connection_count() == 0; }));
}

TEST_F(EndpointPair, TwoClientConnectionsAreRoutedToTheirOwnServerConnections) {
  const std::uint64_t a = connect();
  const std::uint64_t b = connect();
  ASSERT_NE(a, b);
  ASSERT_TRUE(net.run_until([&] {
    return client.connection(a)->is_handshake_confirmed() && client.connection(b)->is_handshake_confirmed();
  }));
  const auto accepted = incoming(server);
  ASSERT_EQ(accepted.size(), 2u);

  // Messages of different lengths. Success is judged by the total bytes read, and the order is
  // fixed by sorting.
  const std::map<std::uint64_t, std::string> messages{{a, "first connection"}, {b, "second one"}};
  std::map<std::uint64_t, std::uint64_t> streams;
  for (const auto& [handle, text] : messages) {
    Connection& c = *client.connection(handle);
    auto stream = c.open_stream(true);
    ASSERT_TRUE(stream);
    streams[handle] = *stream;
    ASSERT_TRUE(c.write(*stream, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true));
  }
  // Each server connection reads exactly one client's bytes; which one is
  // fixed by the client's CID, so match them by the reply we send back.
  std::vector<std::string> got(2);
  ASSERT_TRUE(net.run_until([&] {
    // Reads stream 0 on both server connections, which assumes each client's first stream has id 0
    // on its own connection.
    for (std::size_t i = 0; i < 2; ++i) got[i] += read_all(*server.connection(accepted[i]), 0);
    return got[0].size() + got[1].size() >= messages.at(a).size() + messages.at(b).size();
  }));
  // It is not known which accepted connection belongs to which client, so both sides are compared
  // as sorted lists.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want{messages.at(a), messages.at(b)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // Replies go back to the right client connection.
  for (std::size_t i = 0; i < 2; ++i) {
    Connection& s = *server.connection(accepted[i]);
    // "reply:0" and "reply:1" are seven bytes each, matching the size checks below.
    const std::string reply = "reply:" + std::string(1, static_cast<char>('0' + i));
    std::vector<std::uint8_t> bytes(reply.begin(), reply.end());
    ASSERT_TRUE(s.write(0, bytes, true));
  }
  std::map<std::uint64_t, std::string> replies;
  ASSERT_TRUE(net.run_until([&] {
    for (auto h : {a, b}) replies[h] += read_all(*client.connection(h), streams[h]);
    return replies[a].size() == 7 && replies[b].size() == 7;
  }));
  // Different replies show that each server connection's reply reached a different client
  // connection.
  EXPECT_NE(replies[a], replies[b]);
}

// A long-header datagram of `size` bytes: first byte, version, DCID, SCID.
std::vector<std::uint8_t> long_datagram(std::uint8_t first, std::uint32_t version, std::size_t size) {
  // Big-endian version, then an eight-byte DCID 1..8 and a five-byte SCID of 9s: 20 header bytes
  // in all.
  std::vector<std::uint8_t> d{first,
                              static_cast<std::uint8_t>(version >> 24),
                              static_cast<std::uint8_t>(version >> 16),
                              static_cast<std::uint8_t>(version >> 8),
                              static_cast<std::uint8_t>(version),
                              8, 1, 2, 3, 4, 5, 6, 7, 8,
                              5, 9, 9, 9, 9, 9};
  // Pads with zeros up to `size`. A size under 20 would cut the header short.
  d.resize(size, 0);
  return d;
}

// Delivers the datagram as if sent by the client and collects every reply. Each reply must be
// addressed back to the client, and is taken whole at its full size.
std::vector<std::vector<std::uint8_t>> replies_to(Endpoint& ep, std::vector<std::uint8_t> datagram, Instant now) {
  ep.handle_datagram(now, PathAddress{server_address(), client_address()}, EcnCodepoint::NotEct, datagram);
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> buffer(1500);
  while (auto t = ep.poll_transmit(now, buffer)) {
    EXPECT_EQ(t->path.remote, client_address());
    out.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(t->size));
  }
  return out;
}

TEST(EndpointVersionNegotiation, UnknownVersionInitialGetsVersionOne) {
  Endpoint server{server_endpoint_config()};
  const Instant now = Instant::from_nanoseconds(1);
  // A 1200-byte Initial with an unknown version, the smallest that earns a Version Negotiation.
  auto out = replies_to(server, long_datagram(0xc0, 0x1a2a3a4a, 1200), now);
  ASSERT_EQ(out.size(), 1u);
  const auto& vn = out[0];
  auto header = parse_invariant_header(vn, 8);
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->long_header);
  EXPECT_EQ(header->version, kVersionNegotiationVersion);
  // The IDs are swapped: the client sees its own SCID as the DCID.
  EXPECT_EQ(std::vector<std::uint8_t>(header->dcid.begin(), header->dcid.end()),
            (std::vector<std::uint8_t>{9, 9, 9, 9, 9}));
  EXPECT_EQ(std::vector<std::uint8_t>(header->scid.begin(), header->scid.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  // The version list starts after the first byte, four version bytes and the two ID length bytes:
  // 7 + 5 + 8 = 20 bytes here.
  const std::size_t list = 7 + header->dcid.size() + header->scid.size();
  ASSERT_EQ((vn.size() - list) % 4, 0u);
  std::vector<std::uint32_t> versions;
  for (std::size_t i = list; i + 4 <= vn.size(); i += 4) {
    versions.push_back(static_cast<std::uint32_t>(vn[i]) << 24 | static_cast<std::uint32_t>(vn[i + 1]) << 16 |
                       static_cast<std::uint32_t>(vn[i + 2]) << 8 | vn[i + 3]);
  }
  // Version 1, followed by one reserved version.
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(versions[0], kVersion1);
  EXPECT_TRUE(is_reserved_version(versions[1]));
  EXPECT_EQ(server.connection_count(), 0u);
}

TEST(EndpointVersionNegotiation, DatagramsThatGetNoAnswer) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> datagram;
  };
  const std::vector<Case> cases{
      {"unknown version under 1200 bytes", long_datagram(0xc0, 0x1a2a3a4a, 1199)},
      {"a Version Negotiation", long_datagram(0xc0, kVersionNegotiationVersion, 1200)},
      {"a version 1 Initial under 1200 bytes", long_datagram(0xc0, kVersion1, 1199)},
      {"a version 1 Handshake for no connection", long_datagram(0xe0, kVersion1, 1200)},
      {"a short header too small to hide a reset", std::vector<std::uint8_t>(kMinStatelessResetSize, 0x40)},
      {"one byte", std::vector<std::uint8_t>{0x40}},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, so no state from one case affects the next.
    Endpoint server{server_endpoint_config()};
    EXPECT_TRUE(replies_to(server, c.datagram, Instant::from_nanoseconds(1)).empty()) << c.name;
    EXPECT_EQ(server.connection_count(), 0u) << c.name;
  }
}

TEST(EndpointVersionNegotiation, EndpointThatDoesNotListenNeitherAcceptsNorNegotiates) {
  Endpoint client{client_endpoint_config()};
  for (std::uint32_t version : {kVersion1, 0x1a2a3a4au}) {
    EXPECT_TRUE(replies_to(client, long_datagram(0xc0, version, 1200), Instant::from_nanoseconds(1)).empty());
    EXPECT_EQ(client.connection_count(), 0u);
    EXPECT_FALSE(client.poll_event().has_value());
  }
}

TEST(EndpointStatelessReset, ResetIsSmallerThanItsTriggerAndCarriesTheDerivedToken) {
  Endpoint server{server_endpoint_config()};
  auto ids = keyed_connection_ids(8, seeded_entropy(1), server_reset_key());
  const Instant now = Instant::from_nanoseconds(1);
  for (std::size_t size : {22u, 30u, 43u, 1200u}) {
    std::vector<std::uint8_t> datagram(size, 0x55);
    // 0x41 marks a short-header packet; the rest is filler, so its DCID is eight bytes of 0x55.
    datagram[0] = 0x41;
    auto out = replies_to(server, datagram, now);
    ASSERT_EQ(out.size(), 1u) << size;
    EXPECT_LT(out[0].size(), size);
    EXPECT_GE(out[0].size(), kMinStatelessResetSize);
    EXPECT_EQ(out[0][0] & 0xc0, 0x40);
    // The ID source is built with other entropy but the same reset key. The expected token
    // therefore depends only on that key and the datagram's eight-byte DCID.
    const auto token = ids->reset_token(*ConnectionId::from(ByteSpan(datagram.data() + 1, 8)));
    EXPECT_TRUE(is_stateless_reset(out[0], token)) << size;
  }
}

TEST(EndpointStatelessReset, ResetsAreRateLimited) {
  EndpointConfig config = server_endpoint_config();
  config.stateless_resets_per_second = 2;
  Endpoint server{std::move(config)};
  std::vector<std::uint8_t> datagram(100, 0x55);
  datagram[0] = 0x41;
  Instant now = Instant::from_nanoseconds(1);
  std::size_t sent = 0;
  // Five triggers at the same instant: two are answered and three are counted as limited.
  for (int i = 0; i < 5; ++i) sent += replies_to(server, datagram, now).size();
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(server.stats().stateless_resets_limited, 3u);
  // One second later the limit allows another reset.
  now = now + Duration::seconds(1);
  EXPECT_EQ(replies_to(server, datagram, now).size(), 1u);
}

TEST_F(EndpointPair, ServerThatLostStateResetsAndTheClientCloses) {
  const std::uint64_t handle = connect();
  ASSERT_TRUE(net.run_until([&] {
    Connection* c = client.connection(handle);
    return c && c->is_handshake_confirmed() && server.connection_count() == 1;
  }));
  const auto accepted = incoming(server);
  ASSERT_EQ(accepted.size(), 1u);
  ASSERT_TRUE(net.run_until([&] { return server.connection(accepted[0])->is_handshake_confirmed(); }));
  // Sends whatever is still pending before the swap and clears the client's notices, so the
  // removal read below belongs to this connection.
  net.flush();
  while (client.poll_event()) {
  }

  // The server restarts: same reset key, no connections.
  Endpoint restarted{server_endpoint_config(99)};
  // The old server still exists, but datagrams to the server address now reach only the restarted
  // one.
  net.nodes[server_address()] = &restarted;

  Connection& c = *client.connection(handle);
  auto stream = c.open_stream(true);
  ASSERT_TRUE(stream);
  std::vector<std::uint8_t> data(200, 'x');
  ASSERT_TRUE(c.write(*stream, data, true));
  ASSERT_TRUE(net.run_until([&] { return client.connection_count() == 0; }, Duration::seconds(5)));

  std::optional<CloseReason> reason;
  // Keeps the last removal notice for the connection.
  while (auto n = client.poll_event()) {
    if (auto* r = std::get_if<endpoint_notice::ConnectionRemoved>(&*n)) reason = r->reason;
  }
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(reason->kind, CloseReason::Kind::StatelessReset);
  EXPECT_GE(restarted.stats().stateless_resets_sent, 1u);

  // Resets that arrive after the connection is gone may be answered with
  // resets, but each is smaller than what provoked it, so the exchange dies
  // out instead of looping.
  const std::size_t before = net.sent.size();
  // Steps until nothing is due within five seconds, then counts what was sent after the client
  // closed.
  while (net.step(net.now + Duration::seconds(5))) {
  }
  EXPECT_LT(net.sent.size() - before, 64u);
  EXPECT_EQ(client.connection_count(), 0u);
}

}  // namespace
}  // namespace varn::quic
