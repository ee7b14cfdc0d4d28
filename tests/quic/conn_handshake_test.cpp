#include <gtest/gtest.h>

#include "quic/connection/connection.hpp"
#include "quic/crypto/retry_integrity.hpp"
#include "quic/tls/certificates.hpp"
#include "tests/quic/conn_harness.hpp"

namespace varn::quic {
namespace {

using test::Pair;

TEST(ConnHandshake, RawKeyHandshakeCompletesAndConfirms) {
  Pair pair;
  ASSERT_TRUE(pair.handshake());
  pair.collect();
  Connection& c = pair.c();
  Connection& s = pair.s();
  EXPECT_EQ(c.side(), Role::Client);
  EXPECT_EQ(s.side(), Role::Server);
  EXPECT_NE(c.handle(), s.handle());
  EXPECT_EQ(c.alpn(), "varn-test/1");
  EXPECT_EQ(s.alpn(), "varn-test/1");
  ASSERT_EQ(c.peer_certificates().size(), 1u);
  EXPECT_EQ(c.peer_certificate_type(), tls::CertificateType::RawPublicKey);
  EXPECT_TRUE(s.peer_certificates().empty());

  ASSERT_NE(c.remote_transport_parameters(), nullptr);
  ASSERT_NE(s.remote_transport_parameters(), nullptr);
  // Each side learned the other's handshake connection ID from its
  // parameters, and it is the one packets carry.
  EXPECT_EQ(c.remote_transport_parameters()->initial_source_connection_id, s.local_connection_id());
  EXPECT_EQ(s.remote_transport_parameters()->initial_source_connection_id, c.local_connection_id());
  EXPECT_EQ(c.remote_connection_id(), s.local_connection_id());
  EXPECT_EQ(s.remote_transport_parameters()->max_idle_timeout_ms, 30'000u);
  EXPECT_EQ(c.remote_transport_parameters()->initial_max_streams_bidi, 100u);
  EXPECT_EQ(c.remote_transport_parameters()->initial_max_stream_data_bidi_local, 1'250'000u);

  for (const auto* events : {&pair.client_events, &pair.server_events}) {
    EXPECT_EQ(Pair::events_of<event::Connected>(*events).size(), 1u);
    EXPECT_EQ(Pair::events_of<event::HandshakeConfirmed>(*events).size(), 1u);
    EXPECT_TRUE(Pair::events_of<event::ConnectionClosed>(*events).empty());
  }
  // The handshake took about two round trips of 20 ms.
  const auto stats = c.stats();
  ASSERT_EQ(stats.paths.size(), 1u);
  EXPECT_GE(stats.paths[0].smoothed_rtt, Duration::milliseconds(20));
  EXPECT_LT(stats.paths[0].smoothed_rtt, Duration::milliseconds(40));
  EXPECT_EQ(stats.packets_dropped, 0u);
}

TEST(ConnHandshake, ClientInitialDatagramsArePaddedTo1200) {
  Pair pair;
  std::vector<std::size_t> initial_sizes;
  pair.filter = [&](test::Datagram& d) {
    if (d.to_server && is_long_header(d.bytes[0]) && ((d.bytes[0] >> 4) & 0x03) == 0x00) {
      initial_sizes.push_back(d.bytes.size());
    }
    return true;
  };
  ASSERT_TRUE(pair.handshake());
  ASSERT_FALSE(initial_sizes.empty());
  for (auto size : initial_sizes) EXPECT_GE(size, 1200u);
}

TEST(ConnHandshake, X509HandshakeCompletes) {
  auto made = tls::generate_self_signed_certificate({"server.test"});
  ASSERT_TRUE(made);
  tls::ClientOptions client;
  client.x509_verifier = tls::accept_any_certificate();
  client.alpn = {"varn-test/1"};
  tls::ServerOptions server;
  server.certificates.x509 = *made;
  server.alpn = {"varn-test/1"};
  Pair pair(client, server);
  ASSERT_TRUE(pair.handshake());
  EXPECT_EQ(pair.c().peer_certificate_type(), tls::CertificateType::X509);
}

// With every client datagram after the first lost, the server can only
// answer three times what it received before the client's address is
// validated; once the path heals, the handshake completes.
TEST(ConnHandshake, ServerRespectsAmplificationLimit) {
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) names.push_back("host-" + std::to_string(i) + ".server.test");
  auto made = tls::generate_self_signed_certificate(names);
  ASSERT_TRUE(made);
  tls::ClientOptions client;
  client.x509_verifier = tls::accept_any_certificate();
  client.alpn = {"varn-test/1"};
  tls::ServerOptions server;
  server.certificates.x509 = *made;
  server.alpn = {"varn-test/1"};
  Pair pair(client, server);
  std::uint64_t client_datagrams = 0;
  std::uint64_t received_by_server = 0;
  bool heal = false;
  pair.filter = [&](test::Datagram& d) {
    if (!d.to_server) return true;
    if (++client_datagrams == 1 || heal) {
      received_by_server += d.bytes.size();
      return true;
    }
    return false;
  };
  pair.start();
  pair.run_until([] { return false; }, Duration::seconds(3));
  ASSERT_TRUE(pair.server.has_value());
  EXPECT_FALSE(pair.s().is_handshake_complete());
  EXPECT_EQ(received_by_server, 1200u);
  EXPECT_LE(pair.server_bytes_sent, 3 * received_by_server);
  // The certificate is too large for one answer: the limit is what stopped it.
  EXPECT_GT(pair.server_bytes_sent, 2 * received_by_server);

  heal = true;
  ASSERT_TRUE(pair.run_until([&] { return pair.c().is_handshake_confirmed() && pair.s().is_handshake_confirmed(); }));
}

TEST(ConnHandshake, HandshakeSurvivesLossOfFirstFlights) {
  Pair pair;
  int to_server = 0;
  int to_client = 0;
  pair.filter = [&](test::Datagram& d) {
    // Lose the first client datagram and the server's first answer.
    if (d.to_server) return ++to_server != 1;
    return ++to_client != 1;
  };
  ASSERT_TRUE(pair.handshake());
}

}  // namespace
}  // namespace varn::quic

namespace varn::quic {
namespace {

// The endpoint answers the client's first Initial with a Retry; the client
// starts over toward the new connection ID with the token, and the server
// connection made for the second Initial proves the Retry in its parameters.
TEST(ConnHandshakeRetry, ClientFollowsARetry) {
  Pair pair;
  std::optional<ConnectionId> original;
  const auto retry_scid = *ConnectionId::from(std::vector<std::uint8_t>{9, 9, 9, 9, 9, 9, 9, 9});
  const std::vector<std::uint8_t> token = {'t', 'o', 'k'};
  std::vector<std::uint8_t> retry;
  bool seen_token = false;
  pair.filter = [&](test::Datagram& d) {
    if (!d.to_server) return true;
    ParseOptions options;
    options.short_dcid_length = 8;
    auto view = parse_packet(d.bytes, options);
    if (!view || view->type != PacketType::Initial) return true;
    if (!original) {
      original = *ConnectionId::from(view->dcid);
      std::vector<std::uint8_t> out(256);
      WireWriter writer(out);
      auto size = write_retry_packet(writer, view->scid, retry_scid.bytes(), token, view->dcid);
      EXPECT_TRUE(size);
      out.resize(*size);
      retry = out;
      return false;  // the endpoint keeps no state: only the Retry goes back
    }
    if (!seen_token) {
      // The first Initial after the Retry goes to the Retry's connection ID.
      EXPECT_TRUE(bytes_equal(view->dcid, retry_scid.bytes()));
      seen_token = bytes_equal(view->token, token);
    }
    return true;
  };
  pair.on_accept = [&](AcceptParams& params) {
    params.original_dcid = original;
    params.address_validated = true;
  };
  pair.start();
  ASSERT_FALSE(retry.empty());
  pair.c().handle_datagram(pair.now, PathAddress{pair.client_addr, pair.server_addr}, EcnCodepoint::NotEct, retry);
  ASSERT_EQ(pair.c().remote_connection_id(), retry_scid);
  ASSERT_TRUE(pair.run_until([&] {
    return pair.server && pair.c().is_handshake_confirmed() && pair.s().is_handshake_confirmed();
  }));
  EXPECT_TRUE(seen_token);
  EXPECT_EQ(pair.c().remote_transport_parameters()->retry_source_connection_id, retry_scid);
}

// A server whose parameters claim a Retry the client never saw fails the
// handshake with TRANSPORT_PARAMETER_ERROR.
TEST(ConnHandshakeRetry, RetryParameterWithoutRetryIsRefused) {
  Pair pair;
  pair.on_accept = [&](AcceptParams& params) {
    params.original_dcid = *ConnectionId::from(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8});
  };
  pair.start();
  ASSERT_TRUE(pair.run_until([&] { return pair.c().is_closed(); }));
  EXPECT_FALSE(pair.c().is_handshake_complete());
  const auto reason = pair.c().close_reason();
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->error_code, static_cast<std::uint64_t>(TransportErrorCode::TransportParameterError));
  EXPECT_FALSE(reason->remote);
  // The server learns why in a transport CONNECTION_CLOSE.
  ASSERT_TRUE(pair.run_until([&] { return pair.s().is_closed(); }));
  const auto remote = pair.s().close_reason();
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->remote);
  EXPECT_EQ(remote->kind, CloseReason::Kind::Transport);
  EXPECT_EQ(remote->error_code, static_cast<std::uint64_t>(TransportErrorCode::TransportParameterError));
}

}  // namespace
}  // namespace varn::quic
