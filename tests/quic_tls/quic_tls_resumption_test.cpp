/*
 * Runs session resumption and 0-RTT through the QUIC TLS layer with one fixture. The fixture
 * builds a client and a server configuration with raw Ed25519 keys, mutual authentication, one
 * ALPN and a MapTicketStore on the client. Each test calls prime() for a full handshake that
 * leaves one ticket under "server.test". It then connects again with SessionPair and checks what
 * the second handshake resumed, which early keys each side derived, and what the verifiers and the
 * store saw. connect() reads client_config and server_config when it is called, so a test that
 * replaces either one changes every later connection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quic/tls/tls_config.hpp"
#include "tests/quic_tls/session_pair.hpp"
#include "varn-base/src/key.hpp"

namespace varn::quic::tls {
namespace {

using testing::ExpectKey;
using testing::kAlpn;
using testing::kClientParameters;
using testing::kServerParameters;
using testing::MapTicketStore;
using testing::SessionPair;

// One client configuration with a ticket store dialling one server
// configuration again and again, as an endpoint reconnecting would.
class Resumption : public ::testing::Test {
 protected:
  // Each verifier accepts only the other side's key as its SPKI and counts its calls. The options
  // are kept so a test can copy one, alter a field and rebuild that configuration.
  void SetUp() override {
    const SecretKey client_key = SecretKey::generate();
    const SecretKey server_key = SecretKey::generate();
    server_verifier = std::make_shared<ExpectKey>(testing::ed25519_spki(client_key.public_key()));
    client_verifier = std::make_shared<ExpectKey>(testing::ed25519_spki(server_key.public_key()));
    ClientOptions client;
    client.certificates.ed25519_raw_key_seed = client_key.to_bytes();
    client.raw_key_verifier = client_verifier;
    client.alpn = {kAlpn};
    // The client holds the same store pointer as the fixture, so tickets it saves show up in
    // store->count().
    client.ticket_store = store;
    client.enable_early_data = true;
    ServerOptions server;
    server.certificates.ed25519_raw_key_seed = server_key.to_bytes();
    server.raw_key_verifier = server_verifier;
    server.require_client_certificate = true;
    server.alpn = {kAlpn};
    server.accept_early_data = true;
    client_options = client;
    server_options = server;
    client_config.emplace(*ClientConfig::create(client));
    server_config.emplace(*ServerConfig::create(server));
  }

  // Server parameters default to kServerParameters; passing others lets a test tell the parameters
  // remembered with the ticket apart from those sent in the new handshake.
  SessionPair connect(std::vector<std::uint8_t> server_parameters = kServerParameters) {
    return SessionPair(*client_config->connect("server.test", kClientParameters),
                       *server_config->accept(std::move(server_parameters)));
  }

  // A full handshake that leaves one ticket in the store.
  void prime() {
    SessionPair first = connect();
    first.run();
    ASSERT_TRUE(first.client.complete && first.server.complete);
    // The store starts empty, so this first handshake cannot be a resumed one.
    EXPECT_FALSE(first.client.session->is_resumed());
    // The store must now hold exactly one ticket under the name later passed to connect().
    EXPECT_EQ(store->count("server.test"), 1u);
  }

  // Created at construction, before SetUp runs, so SetUp can hand the pointer to the client
  // options.
  std::shared_ptr<MapTicketStore> store = std::make_shared<MapTicketStore>();
  std::shared_ptr<ExpectKey> server_verifier;
  std::shared_ptr<ExpectKey> client_verifier;
  ClientOptions client_options;
  ServerOptions server_options;
  std::optional<ClientConfig> client_config;
  std::optional<ServerConfig> server_config;
};

// The second handshake offers 0-RTT with the primed ticket, the server accepts it, and both sides
// derive the same early secret.
TEST_F(Resumption, ResumesWithAcceptedZeroRtt) {
  prime();
  SessionPair second = connect(testing::bytes_of("new server parameters"));
  // Only start(), not run(), so the client's state can be checked before any server flight is
  // delivered.
  ASSERT_TRUE(second.client.session->start());
  second.client.drain_events();
  // The 0-RTT key is ready with the ClientHello, before any answer.
  const auto early_write = second.client.secret(EncryptionLevel::EarlyData, Direction::Write);
  ASSERT_TRUE(early_write);
  // The client uses the parameters saved with the ticket (kServerParameters), not the "new server
  // parameters" this server will send. QUIC needs saved values for 0-RTT before the new ones
  // arrive.
  EXPECT_TRUE(std::ranges::equal(second.client.session->resumption_transport_parameters(), kServerParameters));
  // pump() carries on without calling start() again, which run() would do.
  second.pump();
  ASSERT_TRUE(second.client.complete && second.server.complete);
  const auto early_read = second.server.secret(EncryptionLevel::EarlyData, Direction::Read);
  ASSERT_TRUE(early_read);
  EXPECT_TRUE(std::ranges::equal(early_write->secret(), early_read->secret()));
  EXPECT_EQ(early_write->suite, early_read->suite);
  // Early data flows only from client to server, so the server gets a read key but no write key at
  // this level.
  EXPECT_FALSE(second.server.secret(EncryptionLevel::EarlyData, Direction::Write));

  EXPECT_TRUE(second.client.session->is_resumed());
  EXPECT_TRUE(second.server.session->is_resumed());
  EXPECT_EQ(second.client.session->early_data(), EarlyDataStatus::Accepted);
  EXPECT_EQ(second.server.session->early_data(), EarlyDataStatus::Accepted);
  // The resumed handshake still exchanges parameters, ALPN and keys.
  EXPECT_TRUE(std::ranges::equal(second.client.session->peer_transport_parameters(),
                                 testing::bytes_of("new server parameters")));
  EXPECT_EQ(second.client.session->alpn(), kAlpn);
  EXPECT_EQ(second.client.session->peer_certificates().size(), 1u);
  EXPECT_EQ(second.server.session->peer_certificates().size(), 1u);
  // Verifiers saw only the first, full handshake.
  EXPECT_EQ(client_verifier->calls(), 1);
  EXPECT_EQ(server_verifier->calls(), 1);
  // The resumed session brought its own new ticket; the used one is gone.
  EXPECT_EQ(store->count("server.test"), 1u);
}

// Sending the same ClientHello bytes to a fresh session of the same server configuration must not
// yield an early read key. The server still continues the handshake.
TEST_F(Resumption, ReplayedClientHelloHasItsEarlyDataRejected) {
  prime();
  SessionPair original = connect();
  std::vector<std::uint8_t> hello;
  // Keeps the first Initial flight from the client, the ClientHello. Later Initial flights are
  // skipped because hello is no longer empty.
  original.tap = [&](bool from_client, EncryptionLevel level, std::vector<std::uint8_t>& bytes) {
    if (from_client && level == EncryptionLevel::Initial && hello.empty()) hello = bytes;
  };
  original.run();
  ASSERT_TRUE(original.server.complete);
  ASSERT_EQ(original.server.session->early_data(), EarlyDataStatus::Accepted);

  // An attacker sends the same ClientHello to the server again.
  auto replay = *server_config->accept(kServerParameters);
  // provide() still succeeds, so the repeated ClientHello is not an error for the session.
  ASSERT_TRUE(replay->provide(EncryptionLevel::Initial, hello));
  testing::Side replayed;
  replayed.session = std::move(replay);
  replayed.drain_events();
  EXPECT_FALSE(replayed.secret(EncryptionLevel::EarlyData, Direction::Read));
  // A Handshake write key without an early read key shows the server answered the ClientHello but
  // declined its early data.
  EXPECT_TRUE(replayed.secret(EncryptionLevel::Handshake, Direction::Write));
}

// The configuration is replaced before prime(), so the ticket comes from a server that does not
// take early data. The client still derives an early write key from it.
TEST_F(Resumption, ServerWithoutEarlyDataResumesButRejectsZeroRtt) {
  ServerOptions server = server_options;
  server.accept_early_data = false;
  server_config.emplace(*ServerConfig::create(server));
  prime();
  SessionPair second = connect();
  second.run();
  ASSERT_TRUE(second.client.complete && second.server.complete);
  EXPECT_TRUE(second.client.session->is_resumed());
  EXPECT_TRUE(second.client.secret(EncryptionLevel::EarlyData, Direction::Write));
  EXPECT_FALSE(second.server.secret(EncryptionLevel::EarlyData, Direction::Read));
  EXPECT_EQ(second.client.session->early_data(), EarlyDataStatus::Rejected);
  // The two sides report differently: the client offered and counts it as rejected, while the
  // server reports NotOffered.
  EXPECT_EQ(second.server.session->early_data(), EarlyDataStatus::NotOffered);
}

TEST_F(Resumption, TicketFromAnotherServerKeyFallsBackToFullHandshake) {
  prime();
  // A new server configuration has a new ticket key: the old ticket is useless.
  server_config.emplace(*ServerConfig::create(server_options));
  SessionPair second = connect();
  second.run();
  ASSERT_TRUE(second.client.complete && second.server.complete);
  EXPECT_FALSE(second.client.session->is_resumed());
  // The client offered 0-RTT with the stale ticket, so its early data ends as Rejected even though
  // no resumption took place.
  EXPECT_EQ(second.client.session->early_data(), EarlyDataStatus::Rejected);
  // Two calls: one from prime() and one from this full handshake. The resumed case has only one.
  EXPECT_EQ(client_verifier->calls(), 2);
}

// Two halves: a client without a store gets no ticket, and a server with send_session_tickets off
// leaves a store-holding client's store empty.
TEST_F(Resumption, NoTicketsWithoutStoreOrWhenServerSendsNone) {
  ClientOptions client = client_options;
  client.ticket_store = nullptr;
  client_config.emplace(*ClientConfig::create(client));
  SessionPair first = connect();
  first.run();
  ASSERT_TRUE(first.client.complete && first.server.complete);
  std::vector<std::uint8_t> out;
  // false means the server has no Application-level bytes left to send once the handshake is done.
  EXPECT_FALSE(first.server.session->take_output(EncryptionLevel::Application, out));

  // The second half restores a client with the store, so an empty store can only come from the
  // server's setting.
  client_config.emplace(*ClientConfig::create(client_options));
  ServerOptions server = server_options;
  server.send_session_tickets = false;
  server_config.emplace(*ServerConfig::create(server));
  SessionPair second = connect();
  second.run();
  ASSERT_TRUE(second.client.complete && second.server.complete);
  EXPECT_EQ(store->count("server.test"), 0u);
}

}  // namespace
}  // namespace varn::quic::tls
