/*
 * Tests that a TlsIdentity, turned into client and server configurations, lets two endpoints
 * authenticate each other by key alone. The client dials a server name encoded from the expected
 * id, and each side presents a single certificate entry holding its key. A wrong id, a name that
 * is no id, an IP name, a client without a key and a TLS 1.2-only hello each fail with a specific
 * alert or cause. The Endpoints fixture builds both configurations per test, and SessionPair
 * drives the handshake between a client session and a server session. Further tests cover 0-RTT
 * resumption from the identity's ticket store, the defaults of create, provider errors and
 * key-logging warnings.
 */
#include "varn/src/tls/tls_identity.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quic/tls/tls_config.hpp"
#include "runtime/trace_capture.hpp"
#include "tests/quic_tls/session_pair.hpp"
#include "varn/src/tls/server_name.hpp"

namespace varn::tls {
namespace {

using quic::tls::EarlyDataStatus;
using quic::tls::EncryptionLevel;
using quic::tls::TlsErrorKind;
using quic::tls::testing::kClientParameters;
using quic::tls::testing::kServerParameters;
using quic::tls::testing::SessionPair;
namespace alert = quic::tls::alert;

const std::string kAlpn = "varn/test";

// Two endpoints, each with its own identity and both configurations.
class Endpoints : public ::testing::Test {
 protected:
  // The false argument leaves key logging off. A fatal failure in SetUp skips the test body, so
  // the emplace calls only run on successful results.
  void SetUp() override {
    auto client = make_client_config(dialer, false);
    auto server = make_server_config(acceptor, false);
    ASSERT_TRUE(client && server);
    client_config.emplace(*client);
    server_config.emplace(*server);
    // Both sides offer the same single ALPN so that negotiation succeeds; the first test checks
    // that it was chosen.
    client_config->set_alpn({kAlpn});
    server_config->set_alpn({kAlpn});
  }

  // The server name is encoded from expected, so the id passed in is the one the client will
  // accept. A non-null config replaces the fixture's client configuration. Both results are
  // dereferenced, so connect and accept must succeed.
  SessionPair dial(const EndpointId& expected, const quic::tls::ClientConfig* config = nullptr) {
    const auto& client = config != nullptr ? *config : *client_config;
    return SessionPair(*client.connect(encode_server_name(expected), kClientParameters),
                       *server_config->accept(kServerParameters));
  }

  // Each test gets fresh random identities, so no key or ticket carries over from one test to the
  // next.
  TlsIdentity dialer = TlsIdentity::create(SecretKey::generate());
  TlsIdentity acceptor = TlsIdentity::create(SecretKey::generate());
  std::optional<quic::tls::ClientConfig> client_config;
  std::optional<quic::tls::ServerConfig> server_config;
};

TEST_F(Endpoints, DialByIdAuthenticatesBothEnds) {
  SessionPair p = dial(acceptor.secret_key.public_key());
  p.run();
  ASSERT_FALSE(p.client.failed()) << p.client.error->alternate();
  ASSERT_FALSE(p.server.failed()) << p.server.error->alternate();
  ASSERT_TRUE(p.client.complete && p.server.complete);
  EXPECT_EQ(p.client.session->alpn(), kAlpn);
  // Each side's remote id is the key inside the single certificate entry.
  ASSERT_EQ(p.server.session->peer_certificates().size(), 1u);
  const auto& client_entry = p.server.session->peer_certificates()[0];
  // The server learns the client's id by parsing the Ed25519 key out of the SPKI entry the client
  // presented.
  auto client_key = ed25519_key_in_spki(client_entry);
  ASSERT_TRUE(client_key);
  EXPECT_EQ(PublicKey::from_bytes(*client_key).value(), dialer.secret_key.public_key());
  ASSERT_EQ(p.client.session->peer_certificates().size(), 1u);
  // The client receives the acceptor's SPKI bytes exactly as its resolver serves them.
  EXPECT_TRUE(std::ranges::equal(p.client.session->peer_certificates()[0], acceptor.cert_resolver->spki()));
  // The server records the name the client sent, which is the acceptor's encoded id.
  EXPECT_EQ(p.server.session->server_name(), encode_server_name(acceptor.secret_key.public_key()));
}

// A random id encodes to a well-formed name for some other key. The certificate check therefore
// fails as UnknownIssuer with an unknown-CA alert, and the server never completes.
TEST_F(Endpoints, WrongExpectedIdFailsWithUnknownIssuerOnTheClient) {
  SessionPair p = dial(SecretKey::generate().public_key());
  p.run();
  ASSERT_TRUE(p.client.failed());
  EXPECT_EQ(p.client.alert(), alert::kUnknownCa);
  const AnyError* cause = p.client.error->cause();
  ASSERT_NE(cause, nullptr);
  // The client error's direct cause must be a TlsVerifyError, found by type through as<>.
  const auto* verify_error = cause->as<TlsVerifyError>();
  ASSERT_NE(verify_error, nullptr);
  EXPECT_EQ(verify_error->certificate_error(), CertificateError::UnknownIssuer);
  EXPECT_FALSE(p.server.complete);
}

// A name that does not decode to an id fails as NotValidForName with a bad-certificate alert, not
// as an unknown issuer.
TEST_F(Endpoints, NameThatIsNoIdFailsWithNotValidForName) {
  auto client = client_config->connect("example.com", kClientParameters);
  SessionPair p(*std::move(client), *server_config->accept(kServerParameters));
  p.run();
  ASSERT_TRUE(p.client.failed());
  EXPECT_EQ(p.client.alert(), alert::kBadCertificate);
  EXPECT_EQ(p.client.error->cause()->to_string(), "invalid peer certificate: NotValidForName");
}

TEST_F(Endpoints, IpAddressNameFailsWithUnsupportedNameType) {
  // A literal IP address is a different name type and is refused with its own cause text.
  SessionPair p(*client_config->connect("192.0.2.1", kClientParameters), *server_config->accept(kServerParameters));
  p.run();
  ASSERT_TRUE(p.client.failed());
  EXPECT_EQ(p.client.error->cause()->to_string(), "presented server name type wasn't supported");
}

TEST_F(Endpoints, ClientWithoutKeyIsRefused) {
  // These options carry the verifier but no client certificate, so this client can check the
  // server yet presents no key of its own.
  quic::tls::ClientOptions anonymous;
  anonymous.raw_key_verifier = dialer.server_verifier;
  anonymous.alpn = {kAlpn};
  auto config = quic::tls::ClientConfig::create(anonymous);
  ASSERT_TRUE(config);
  SessionPair p = dial(acceptor.secret_key.public_key(), &*config);
  p.run();
  ASSERT_TRUE(p.server.failed());
  // The server requires a client certificate, so it fails with certificate_required and never
  // completes.
  EXPECT_EQ(p.server.alert(), alert::kCertificateRequired);
  EXPECT_FALSE(p.server.complete);
}

TEST_F(Endpoints, Tls12OnlyClientHelloIsRefused) {
  SessionPair p = dial(acceptor.secret_key.public_key());
  // The tap sees each flight before delivery and may rewrite it. Only the client's Initial-level
  // bytes, which hold the ClientHello, are touched.
  p.tap = [](bool from_client, EncryptionLevel level, std::vector<std::uint8_t>& bytes) {
    if (!from_client || level != EncryptionLevel::Initial) return;
    // supported_versions (00 2b) with one version: 00 2b 00 03 02 03 04 -> 03 03
    const std::vector<std::uint8_t> tls13 = {0x00, 0x2b, 0x00, 0x03, 0x02, 0x03, 0x04};
    auto at = std::search(bytes.begin(), bytes.end(), tls13.begin(), tls13.end());
    ASSERT_NE(at, bytes.end());
    // Index 6 is the last byte of the pattern, so the only version offered becomes 03 03. The
    // ASSERT above stops the tap if the extension is not found.
    at[6] = 0x03;
  };
  p.run();
  ASSERT_TRUE(p.server.failed());
  EXPECT_EQ(p.server.alert(), alert::kProtocolVersion);
}

TEST_F(Endpoints, ResumesFromTheIdentityTicketStoreWithZeroRtt) {
  const EndpointId server_id = acceptor.secret_key.public_key();
  SessionPair first = dial(server_id);
  first.run();
  ASSERT_TRUE(first.client.complete && first.server.complete);
  // The first full handshake leaves exactly one ticket in the dialer's store, filed under the
  // encoded server name.
  EXPECT_EQ(dialer.ticket_store->tickets_for(encode_server_name(server_id)), 1u);

  SessionPair second = dial(server_id);
  second.run();
  ASSERT_TRUE(second.client.complete && second.server.complete);
  // The second dial takes that ticket, resumes, and gets 0-RTT accepted on both sides.
  EXPECT_TRUE(second.client.session->is_resumed());
  EXPECT_EQ(second.client.session->early_data(), EarlyDataStatus::Accepted);
  EXPECT_EQ(second.server.session->early_data(), EarlyDataStatus::Accepted);
  const auto early_write = second.client.secret(EncryptionLevel::EarlyData, quic::tls::Direction::Write);
  const auto early_read = second.server.secret(EncryptionLevel::EarlyData, quic::tls::Direction::Read);
  ASSERT_TRUE(early_write && early_read);
  // Both sides derived the same early-data secret: the client's write secret matches the server's
  // read secret.
  EXPECT_TRUE(std::ranges::equal(early_write->secret(), early_read->secret()));
}

TEST(TlsIdentity, CreateUsesDefaults) {
  const SecretKey key = SecretKey::generate();
  const TlsIdentity identity = TlsIdentity::create(key);
  EXPECT_EQ(identity.ticket_store->capacity(), 256u);
  EXPECT_EQ(identity.secret_key.public_key(), key.public_key());
  EXPECT_EQ(identity.cert_resolver->public_key(), key.public_key());
  // The default provider lists AES-256-GCM first.
  EXPECT_EQ(identity.crypto_provider->cipher_suites.front(), quic::tls::CipherSuite::Aes256GcmSha384);
  // The second argument of create sets the ticket store capacity.
  EXPECT_EQ(TlsIdentity::create(key, 3).ticket_store->capacity(), 3u);
}

TEST(TlsIdentity, ProviderErrors) {
  struct Case {
    const char* what;
    quic::tls::CryptoProvider provider;
    TlsConfigErrorKind kind;
    const char* message;
    TlsErrorKind cause;
  };
  // A provider without AES-128-GCM gets its own error kind even when it has another suite, since
  // QUIC initial packets need that one.
  const std::vector<Case> cases = {
      {"no suites",
       {{}, {quic::tls::KeyExchangeGroup::X25519}},
       TlsConfigErrorKind::CryptoProviderIncompatible,
       "The configured crypto provider is incompatible with varn and QUIC encryption",
       TlsErrorKind::IncompatibleProvider},
      {"no groups",
       {{quic::tls::CipherSuite::Aes128GcmSha256}, {}},
       TlsConfigErrorKind::CryptoProviderIncompatible,
       "The configured crypto provider is incompatible with varn and QUIC encryption",
       TlsErrorKind::IncompatibleProvider},
      {"no AES-128-GCM",
       {{quic::tls::CipherSuite::Chacha20Poly1305Sha256}, {quic::tls::KeyExchangeGroup::X25519}},
       TlsConfigErrorKind::CryptoProviderNoInitialCipherSuite,
       "The configured crypto provider is missing support for TLS13_AES_128_GCM_SHA256, which is required for QUIC "
       "initial packets.",
       TlsErrorKind::MissingInitialCipherSuite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TlsIdentity identity =
        TlsIdentity::create(SecretKey::generate(), 256, std::make_shared<const quic::tls::CryptoProvider>(c.provider));
    // Both configurations come from the same identity, and .error() is read unchecked, so each
    // build must fail with the same kind, message and TlsError cause.
    for (auto error : {make_server_config(identity, false).error(), make_client_config(identity, false).error()}) {
      EXPECT_EQ(error.kind(), c.kind);
      EXPECT_EQ(error.to_string(), c.message);
      ASSERT_NE(error.cause(), nullptr);
      ASSERT_NE(error.cause()->as<quic::tls::TlsError>(), nullptr);
      EXPECT_EQ(error.cause()->as<quic::tls::TlsError>()->kind(), c.cause);
    }
  }
}

TEST(TlsIdentity, KeyLoggingIsAnnounced) {
  const TlsIdentity identity = TlsIdentity::create(SecretKey::generate());
  trace::ScopedCapture capture;
  ASSERT_TRUE(make_server_config(identity, false));
  ASSERT_TRUE(make_client_config(identity, false));
  // With key logging off, no varn::tls event is recorded.
  EXPECT_EQ(capture->count("varn::tls"), 0u);
  ASSERT_TRUE(make_server_config(identity, true));
  ASSERT_TRUE(make_client_config(identity, true));
  const auto events = capture->matching("varn::tls", "enabling SSLKEYLOGFILE for TLS pre-master keys");
  // Two events are expected, one from the server configuration and one from the client
  // configuration.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, trace::Level::Warn);

  // Not for a provider that cannot do TLS 1.3 at all.
  capture->clear();
  // With a default-constructed provider, the configuration fails before any key-logging warning is
  // recorded.
  const TlsIdentity broken =
      TlsIdentity::create(SecretKey::generate(), 256, std::make_shared<const quic::tls::CryptoProvider>());
  EXPECT_FALSE(make_server_config(broken, true));
  EXPECT_EQ(capture->count("varn::tls"), 0u);
}

}  // namespace
}  // namespace varn::tls
