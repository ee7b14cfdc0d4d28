#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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
using testing::SessionPair;

// Both sides with Ed25519 raw keys, mandatory client authentication.
class RawKeyHandshake : public ::testing::Test {
 protected:
  SecretKey client_key = SecretKey::generate();
  SecretKey server_key = SecretKey::generate();
  std::shared_ptr<ExpectKey> client_checks_server =
      std::make_shared<ExpectKey>(testing::ed25519_spki(server_key.public_key()));
  std::shared_ptr<ExpectKey> server_checks_client =
      std::make_shared<ExpectKey>(testing::ed25519_spki(client_key.public_key()));

  ClientOptions client_options() const {
    ClientOptions options;
    options.certificates.ed25519_raw_key_seed = client_key.to_bytes();
    options.raw_key_verifier = client_checks_server;
    options.alpn = {kAlpn};
    return options;
  }

  ServerOptions server_options() const {
    ServerOptions options;
    options.certificates.ed25519_raw_key_seed = server_key.to_bytes();
    options.raw_key_verifier = server_checks_client;
    options.require_client_certificate = true;
    options.alpn = {"other/1", kAlpn};
    return options;
  }

  static SessionPair pair(const ClientOptions& client, const ServerOptions& server,
                          std::optional<std::vector<std::uint8_t>> client_parameters = kClientParameters,
                          std::optional<std::vector<std::uint8_t>> server_parameters = kServerParameters) {
    auto client_config = ClientConfig::create(client);
    auto server_config = ServerConfig::create(server);
    EXPECT_TRUE(client_config) << client_config.error().alternate();
    EXPECT_TRUE(server_config) << server_config.error().alternate();
    auto c = client_config->connect("server.test", client_parameters);
    auto s = server_config->accept(server_parameters);
    EXPECT_TRUE(c && s);
    return SessionPair(std::move(*c), std::move(*s));
  }
};

void expect_secrets_match(const testing::Side& client, const testing::Side& server, EncryptionLevel level) {
  SCOPED_TRACE(std::string(to_string(level)));
  auto client_write = client.secret(level, Direction::Write);
  auto client_read = client.secret(level, Direction::Read);
  auto server_write = server.secret(level, Direction::Write);
  auto server_read = server.secret(level, Direction::Read);
  ASSERT_TRUE(client_write && client_read && server_write && server_read);
  EXPECT_TRUE(std::ranges::equal(client_write->secret(), server_read->secret()));
  EXPECT_TRUE(std::ranges::equal(server_write->secret(), client_read->secret()));
  EXPECT_FALSE(std::ranges::equal(client_write->secret(), client_read->secret()));
  EXPECT_EQ(client_write->suite, server_read->suite);
  EXPECT_EQ(client_write->secret().size(), hash_length(hash_of(client_write->suite)));
}

TEST_F(RawKeyHandshake, CompletesWithMatchingSecretsParametersAndKeys) {
  SessionPair p = pair(client_options(), server_options());
  p.run();
  ASSERT_FALSE(p.client.failed()) << p.client.error->alternate();
  ASSERT_FALSE(p.server.failed()) << p.server.error->alternate();
  EXPECT_TRUE(p.client.complete);
  EXPECT_TRUE(p.server.complete);
  EXPECT_TRUE(p.client.session->is_handshake_complete());

  expect_secrets_match(p.client, p.server, EncryptionLevel::Handshake);
  expect_secrets_match(p.client, p.server, EncryptionLevel::Application);
  EXPECT_FALSE(p.client.secret(EncryptionLevel::EarlyData, Direction::Write));
  EXPECT_EQ(p.client.session->cipher_suite(), p.server.session->cipher_suite());
  EXPECT_EQ(p.client.session->cipher_suite(), CipherSuite::Aes256GcmSha384);

  EXPECT_TRUE(p.client.got_parameters);
  EXPECT_TRUE(p.server.got_parameters);
  EXPECT_TRUE(std::ranges::equal(p.client.session->peer_transport_parameters(), kServerParameters));
  EXPECT_TRUE(std::ranges::equal(p.server.session->peer_transport_parameters(), kClientParameters));

  EXPECT_EQ(p.client.session->alpn(), kAlpn);
  EXPECT_EQ(p.server.session->alpn(), kAlpn);
  EXPECT_EQ(p.server.session->server_name(), "server.test");
  EXPECT_EQ(p.client.session->server_name(), "server.test");

  EXPECT_EQ(client_checks_server->calls(), 1);
  EXPECT_EQ(client_checks_server->seen_name(), "server.test");
  EXPECT_EQ(server_checks_client->calls(), 1);
  EXPECT_EQ(server_checks_client->seen_type(), CertificateType::RawPublicKey);
  ASSERT_EQ(p.client.session->peer_certificates().size(), 1u);
  EXPECT_EQ(p.client.session->peer_certificates()[0], testing::ed25519_spki(server_key.public_key()));
  ASSERT_EQ(p.server.session->peer_certificates().size(), 1u);
  EXPECT_EQ(p.server.session->peer_certificates()[0], testing::ed25519_spki(client_key.public_key()));
  EXPECT_EQ(p.server.session->peer_certificate_type(), CertificateType::RawPublicKey);
  EXPECT_FALSE(p.client.session->is_resumed());
  EXPECT_EQ(p.client.session->early_data(), EarlyDataStatus::NotOffered);
}

TEST_F(RawKeyHandshake, SecretsComeBeforeTheDataTheyProtect) {
  // The server's first flight: ServerHello at Initial, the rest at Handshake,
  // and the 1-RTT write secret already (0.5-RTT), but not the 1-RTT read one.
  SessionPair p = pair(client_options(), server_options());
  ASSERT_TRUE(p.client.session->start());
  std::vector<std::uint8_t> hello;
  ASSERT_TRUE(p.client.session->take_output(EncryptionLevel::Initial, hello));
  std::vector<std::uint8_t> nothing;
  EXPECT_FALSE(p.client.session->take_output(EncryptionLevel::Handshake, nothing));
  ASSERT_TRUE(p.server.session->provide(EncryptionLevel::Initial, hello));
  p.server.drain_events();
  EXPECT_TRUE(p.server.secret(EncryptionLevel::Handshake, Direction::Write));
  EXPECT_TRUE(p.server.secret(EncryptionLevel::Handshake, Direction::Read));
  EXPECT_TRUE(p.server.secret(EncryptionLevel::Application, Direction::Write));
  EXPECT_FALSE(p.server.secret(EncryptionLevel::Application, Direction::Read));
  EXPECT_FALSE(p.server.complete);
  std::vector<std::uint8_t> initial, handshake;
  EXPECT_TRUE(p.server.session->take_output(EncryptionLevel::Initial, initial));
  EXPECT_TRUE(p.server.session->take_output(EncryptionLevel::Handshake, handshake));
  // A retransmitted ClientHello below the level the server now reads is ignored.
  EXPECT_TRUE(p.server.session->provide(EncryptionLevel::Initial, hello));
  EXPECT_FALSE(p.server.session->take_output(EncryptionLevel::Initial, nothing));
}

TEST_F(RawKeyHandshake, NegotiatesEachCipherSuite) {
  for (CipherSuite suite :
       {CipherSuite::Aes128GcmSha256, CipherSuite::Aes256GcmSha384, CipherSuite::Chacha20Poly1305Sha256}) {
    SCOPED_TRACE(std::string(to_string(suite)));
    ClientOptions client = client_options();
    ServerOptions server = server_options();
    client.provider.cipher_suites = {suite, CipherSuite::Aes128GcmSha256};
    server.provider.cipher_suites = {suite, CipherSuite::Aes128GcmSha256};
    SessionPair p = pair(client, server);
    p.run();
    ASSERT_TRUE(p.client.complete && p.server.complete);
    EXPECT_EQ(p.client.session->cipher_suite(), suite);
    expect_secrets_match(p.client, p.server, EncryptionLevel::Handshake);
    expect_secrets_match(p.client, p.server, EncryptionLevel::Application);
    EXPECT_EQ(p.client.secret(EncryptionLevel::Application, Direction::Write)->suite, suite);
  }
}

TEST_F(RawKeyHandshake, HelloRetryRequestForAnotherGroup) {
  // The client sends key shares for its first groups only; a server that
  // takes none of them asks again in a second Initial round trip.
  ClientOptions client = client_options();
  ServerOptions server = server_options();
  client.provider.groups = {KeyExchangeGroup::X25519, KeyExchangeGroup::Secp256r1, KeyExchangeGroup::Secp384r1};
  server.provider.groups = {KeyExchangeGroup::Secp384r1};
  SessionPair p = pair(client, server);
  int client_initial_flights = 0;
  p.tap = [&](bool from_client, EncryptionLevel level, std::vector<std::uint8_t>&) {
    if (from_client && level == EncryptionLevel::Initial) ++client_initial_flights;
  };
  p.run();
  ASSERT_TRUE(p.client.complete && p.server.complete);
  EXPECT_EQ(client_initial_flights, 2);
  expect_secrets_match(p.client, p.server, EncryptionLevel::Handshake);
  expect_secrets_match(p.client, p.server, EncryptionLevel::Application);
  EXPECT_TRUE(std::ranges::equal(p.server.session->peer_transport_parameters(), kClientParameters));
}

TEST_F(RawKeyHandshake, KeyUpdateMessageIsAProtocolViolation) {
  SessionPair p = pair(client_options(), server_options());
  p.run();
  ASSERT_TRUE(p.client.complete);
  const std::vector<std::uint8_t> key_update = {24, 0, 0, 1, 0};
  auto result = p.client.session->provide(EncryptionLevel::Application, key_update);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().alert(), alert::kUnexpectedMessage) << result.error().alternate();
}

TEST_F(RawKeyHandshake, ExporterAgreesOnBothSides) {
  SessionPair p = pair(client_options(), server_options());
  std::array<std::uint8_t, 32> early{};
  EXPECT_EQ(p.client.session->export_keying_material(early, "EXPORTER-test", {}).error().kind(),
            TlsErrorKind::ExporterUnavailable);
  p.run();
  ASSERT_TRUE(p.client.complete && p.server.complete);
  const auto context = testing::bytes_of("context");
  std::array<std::uint8_t, 32> a{}, b{}, c{}, d{};
  ASSERT_TRUE(p.client.session->export_keying_material(a, "EXPORTER-test", context));
  ASSERT_TRUE(p.server.session->export_keying_material(b, "EXPORTER-test", context));
  ASSERT_TRUE(p.server.session->export_keying_material(c, "EXPORTER-other", context));
  ASSERT_TRUE(p.server.session->export_keying_material(d, "EXPORTER-test", {}));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);
  EXPECT_NE(a, (std::array<std::uint8_t, 32>{}));
}

struct FailureCase {
  const char* name;
  std::function<void(ClientOptions&, ServerOptions&, std::optional<std::vector<std::uint8_t>>&,
                     std::optional<std::vector<std::uint8_t>>&)>
      setup;
  bool client_fails;  // otherwise the server does
  std::uint8_t alert;
};

TEST_F(RawKeyHandshake, RefusesWithTheRightAlert) {
  const SecretKey stranger = SecretKey::generate();
  const std::vector<FailureCase> cases = {
      {"client sends no transport parameters",
       [](auto&, auto&, auto& client_parameters, auto&) { client_parameters.reset(); }, false,
       alert::kMissingExtension},
      {"server sends no transport parameters",
       [](auto&, auto&, auto&, auto& server_parameters) { server_parameters.reset(); }, true, alert::kMissingExtension},
      {"no common ALPN", [](ClientOptions& c, auto&, auto&, auto&) { c.alpn = {"h3"}; }, false,
       alert::kNoApplicationProtocol},
      {"client offers no ALPN", [](ClientOptions& c, auto&, auto&, auto&) { c.alpn.clear(); }, false,
       alert::kNoApplicationProtocol},
      {"client has no key", [](ClientOptions& c, auto&, auto&, auto&) { c.certificates = {}; }, false,
       alert::kCertificateRequired},
      {"server key is not the expected one",
       [&](ClientOptions& c, auto&, auto&, auto&) {
         c.raw_key_verifier = std::make_shared<ExpectKey>(testing::ed25519_spki(stranger.public_key()));
       },
       true, alert::kUnknownCa},
      {"client key is not the expected one",
       [&](auto&, ServerOptions& s, auto&, auto&) {
         s.raw_key_verifier = std::make_shared<ExpectKey>(testing::ed25519_spki(stranger.public_key()));
       },
       false, alert::kUnknownCa},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions client = client_options();
    ServerOptions server = server_options();
    std::optional<std::vector<std::uint8_t>> client_parameters = kClientParameters;
    std::optional<std::vector<std::uint8_t>> server_parameters = kServerParameters;
    c.setup(client, server, client_parameters, server_parameters);
    SessionPair p = pair(client, server, client_parameters, server_parameters);
    p.run();
    const testing::Side& failing = c.client_fails ? p.client : p.server;
    ASSERT_TRUE(failing.failed());
    EXPECT_EQ(failing.error->kind(), TlsErrorKind::HandshakeFailed);
    EXPECT_EQ(failing.alert(), c.alert) << failing.error->alternate();
    EXPECT_EQ(failing.error->quic_error_code(), 0x100u + c.alert);
    EXPECT_FALSE(failing.complete);
    // A failed session stays failed and has nothing to send.
    std::vector<std::uint8_t> out;
    for (auto level : {EncryptionLevel::Initial, EncryptionLevel::Handshake, EncryptionLevel::Application}) {
      EXPECT_FALSE(failing.session->take_output(level, out));
    }
    EXPECT_EQ(failing.session->provide(EncryptionLevel::Initial, out).error().kind(), TlsErrorKind::UnexpectedCall);
  }
}

TEST_F(RawKeyHandshake, ServerWithoutClientVerifierIsUnauthenticated) {
  ClientOptions client = client_options();
  client.certificates = {};
  ServerOptions server = server_options();
  server.raw_key_verifier = nullptr;
  server.require_client_certificate = false;
  SessionPair p = pair(client, server);
  p.run();
  ASSERT_TRUE(p.client.complete && p.server.complete);
  EXPECT_TRUE(p.server.session->peer_certificates().empty());
  EXPECT_FALSE(p.server.session->peer_certificate_type());
}

TEST_F(RawKeyHandshake, CryptoDataNeverTravelsInZeroRtt) {
  SessionPair p = pair(client_options(), server_options());
  const std::vector<std::uint8_t> data = {1, 2, 3};
  EXPECT_EQ(p.server.session->provide(EncryptionLevel::EarlyData, data).error().kind(), TlsErrorKind::UnexpectedCall);
}

// The ClientHello's supported_versions extension (43) lists TLS 1.3 alone.
// Returns the offset of its version list within the message, or 0.
std::size_t supported_versions_offset(const std::vector<std::uint8_t>& hello) {
  // type(1) length(3) version(2) random(32) session_id(1+n) suites(2+n) compression(1+n) extensions(2+n)
  std::size_t at = 4 + 2 + 32;
  at += 1 + hello.at(at);
  at += 2 + (std::size_t{hello.at(at)} << 8 | hello.at(at + 1));
  at += 1 + hello.at(at);
  const std::size_t end = at + 2 + (std::size_t{hello.at(at)} << 8 | hello.at(at + 1));
  at += 2;
  while (at + 4 <= end) {
    const unsigned type = hello.at(at) << 8 | hello.at(at + 1);
    const std::size_t length = std::size_t{hello.at(at + 2)} << 8 | hello.at(at + 3);
    if (type == 43) return at + 4;
    at += 4 + length;
  }
  return 0;
}

TEST_F(RawKeyHandshake, OffersAndAcceptsTls13Only) {
  SessionPair p = pair(client_options(), server_options());
  ASSERT_TRUE(p.client.session->start());
  std::vector<std::uint8_t> hello;
  ASSERT_TRUE(p.client.session->take_output(EncryptionLevel::Initial, hello));
  ASSERT_EQ(hello[0], 1);     // ClientHello
  EXPECT_EQ(hello[5], 0x03);  // legacy_version 0x0303
  EXPECT_EQ(hello[4 + 2 + 32], 0) << "empty legacy_session_id: no middlebox compatibility mode";
  const std::size_t versions = supported_versions_offset(hello);
  ASSERT_NE(versions, 0u);
  ASSERT_EQ(hello[versions], 2) << "exactly one version";
  EXPECT_EQ(hello[versions + 1], 0x03);
  EXPECT_EQ(hello[versions + 2], 0x04);

  // The same hello claiming TLS 1.2 only is refused by the server.
  hello[versions + 2] = 0x03;
  ASSERT_TRUE(p.server.session->provide(EncryptionLevel::Initial, hello).error().alert() == alert::kProtocolVersion);
}

TEST(TlsConfig, RefusesUnusableProviders) {
  ClientOptions client;
  client.provider.cipher_suites.clear();
  EXPECT_EQ(ClientConfig::create(client).error().kind(), TlsErrorKind::IncompatibleProvider);
  client.provider = CryptoProvider::standard();
  client.provider.groups.clear();
  EXPECT_EQ(ClientConfig::create(client).error().kind(), TlsErrorKind::IncompatibleProvider);
  client.provider = CryptoProvider::standard();
  client.provider.cipher_suites = {CipherSuite::Chacha20Poly1305Sha256, CipherSuite::Aes256GcmSha384};
  auto missing = ClientConfig::create(client);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), TlsErrorKind::MissingInitialCipherSuite);
  ASSERT_NE(missing.error().cause(), nullptr);

  ServerOptions server;
  server.certificates.ed25519_raw_key_seed = SecretKey::generate().to_bytes();
  server.provider.cipher_suites = {CipherSuite::Aes256GcmSha384};
  EXPECT_EQ(ServerConfig::create(server).error().kind(), TlsErrorKind::MissingInitialCipherSuite);
  server.provider = CryptoProvider::standard();
  server.certificates = {};
  EXPECT_EQ(ServerConfig::create(server).error().kind(), TlsErrorKind::InvalidCredentials);
}

}  // namespace
}  // namespace varn::quic::tls
