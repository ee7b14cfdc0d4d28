/*
 * Checks handshakes with X.509 certificates. The fixture makes a self-signed certificate for
 * "localhost" and "server.test" in a per-process temporary directory and writes its chain as a CA
 * file. run() builds fresh client and server configurations for every handshake it drives. Tests
 * cover a client that accepts any certificate, CA-file checks by name and issuer, and a server
 * holding both X.509 and raw-key credentials. They also cover a raw-key client against an
 * X.509-only server, and PEM file loading with its error kinds.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quic/tls/tls_config.hpp"
#include "tests/quic_tls/session_pair.hpp"
#include "varn-base/src/key.hpp"

namespace varn::quic::tls {
namespace {

using testing::kAlpn;
using testing::kClientParameters;
using testing::kServerParameters;
using testing::SessionPair;

class X509Handshake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes apart; TearDown removes the whole
    // directory.
    dir = std::filesystem::temp_directory_path() / ("varn-x509-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto made = generate_self_signed_certificate({"localhost", "server.test"});
    ASSERT_TRUE(made) << made.error().alternate();
    certificate = *made;
    // A self-signed chain is its own issuer, so the file written from it serves as the CA that
    // trusts it.
    ca_file = write("ca.pem", certificate.certificate_chain_pem);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string write(const std::string& name, const std::string& text) const {
    const auto path = (dir / name).string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path) << text;
    return path;
  }

  ServerOptions server_options() const {
    ServerOptions options;
    options.certificates.x509 = certificate;
    options.alpn = {kAlpn};
    return options;
  }

  static ClientOptions client_options(std::shared_ptr<const PeerVerifier> verifier) {
    ClientOptions options;
    options.x509_verifier = std::move(verifier);
    options.alpn = {kAlpn};
    return options;
  }

  // New configurations on every call keep cases independent. name is the server name the client
  // dials and checks. EXPECT is used here because ASSERT_* cannot be used in a function returning
  // SessionPair; the dereferences below rely on both results holding a value.
  static SessionPair run(const ClientOptions& client, const ServerOptions& server,
                         std::string_view name = "localhost") {
    auto client_config = ClientConfig::create(client);
    auto server_config = ServerConfig::create(server);
    EXPECT_TRUE(client_config && server_config);
    SessionPair p(*client_config->connect(name, kClientParameters), *server_config->accept(kServerParameters));
    p.run();
    return p;
  }

  std::filesystem::path dir;
  X509Credentials certificate;
  std::string ca_file;
};

TEST_F(X509Handshake, InsecureClientAcceptsSelfSignedServer) {
  SessionPair p = run(client_options(accept_any_certificate()), server_options());
  ASSERT_TRUE(p.client.complete && p.server.complete);
  EXPECT_EQ(p.client.session->peer_certificate_type(), CertificateType::X509);
  ASSERT_EQ(p.client.session->peer_certificates().size(), 1u);
  EXPECT_EQ(p.client.session->alpn(), kAlpn);
  // The server sees the name the client sent, run()'s default of "localhost".
  EXPECT_EQ(p.server.session->server_name(), "localhost");
  EXPECT_TRUE(std::ranges::equal(p.client.session->peer_transport_parameters(), kServerParameters));
}

TEST_F(X509Handshake, CaFileVerification) {
  auto right_ca = x509_ca_file_verifier(ca_file);
  ASSERT_TRUE(right_ca) << right_ca.error().alternate();
  auto other = generate_self_signed_certificate({"localhost"});
  ASSERT_TRUE(other);
  auto wrong_ca = x509_ca_file_verifier(write("other.pem", other->certificate_chain_pem));
  ASSERT_TRUE(wrong_ca);

  struct Case {
    const char* what;
    std::shared_ptr<const PeerVerifier> verifier;
    std::string name;
    std::optional<std::uint8_t> client_alert;  // nullopt: completes
  };
  // Only the two names in the certificate complete. A name outside them, or an IP address, gives
  // kBadCertificate. A chain checked against a different self-signed issuer gives kUnknownCa.
  const std::vector<Case> cases = {
      {"trusted, first name", *right_ca, "localhost", std::nullopt},
      {"trusted, second name", *right_ca, "server.test", std::nullopt},
      {"trusted, name not in the certificate", *right_ca, "elsewhere.test", alert::kBadCertificate},
      {"trusted, IP address not in the certificate", *right_ca, "127.0.0.1", alert::kBadCertificate},
      {"another CA", *wrong_ca, "localhost", alert::kUnknownCa},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SessionPair p = run(client_options(c.verifier), server_options(), c.name);
    if (!c.client_alert) {
      EXPECT_TRUE(p.client.complete && p.server.complete);
      continue;
    }
    // ASSERT before the alert check, because error is dereferenced on the next lines.
    ASSERT_TRUE(p.client.failed());
    EXPECT_EQ(p.client.alert(), c.client_alert) << p.client.error->alternate();
    ASSERT_NE(p.client.error->cause(), nullptr);
  }
}

// With both credentials loaded, the server answers in the type each client can check: X.509 for
// the client with an X.509 verifier, the raw key for the client with only a raw-key verifier.
TEST_F(X509Handshake, ServerHoldingBothTypesAnswersEachClientInKind) {
  const SecretKey server_key = SecretKey::generate();
  ServerOptions server = server_options();
  server.certificates.ed25519_raw_key_seed = server_key.to_bytes();

  SessionPair interop = run(client_options(accept_any_certificate()), server);
  ASSERT_TRUE(interop.client.complete && interop.server.complete);
  EXPECT_EQ(interop.client.session->peer_certificate_type(), CertificateType::X509);

  ClientOptions raw;
  raw.raw_key_verifier = std::make_shared<testing::ExpectKey>(testing::ed25519_spki(server_key.public_key()));
  raw.alpn = {kAlpn};
  SessionPair varn = run(raw, server);
  ASSERT_TRUE(varn.client.complete && varn.server.complete);
  EXPECT_EQ(varn.client.session->peer_certificate_type(), CertificateType::RawPublicKey);
  // A raw public key travels as its SPKI, so the single entry equals ed25519_spki of the server
  // key.
  EXPECT_EQ(varn.client.session->peer_certificates()[0], testing::ed25519_spki(server_key.public_key()));
}

TEST_F(X509Handshake, RawKeyOnlyClientRefusesX509OnlyServer) {
  ClientOptions raw;
  raw.raw_key_verifier = accept_any_certificate();
  raw.alpn = {kAlpn};
  SessionPair p = run(raw, server_options());
  EXPECT_FALSE(p.client.complete);
  // Either side may be the one to fail, so only the result that one of them did is required.
  EXPECT_TRUE(p.client.failed() || p.server.failed());
}

TEST_F(X509Handshake, LoadsPemFiles) {
  const auto cert_path = write("cert.pem", certificate.certificate_chain_pem);
  const auto key_path = write("key.pem", certificate.private_key_pem);
  auto loaded = load_x509_pem_files(cert_path, key_path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->certificate_chain_pem, certificate.certificate_chain_pem);
  ServerOptions server;
  server.certificates.x509 = *loaded;
  EXPECT_TRUE(ServerConfig::create(server));

  EXPECT_EQ(load_x509_pem_files((dir / "missing.pem").string(), key_path).error().kind(),
            TlsErrorKind::InvalidCredentials);
  // An unparsable key is not caught by loading the files. It is caught when ServerConfig::create()
  // parses it, and it yields InvalidCredentials like a missing file.
  server.certificates.x509->private_key_pem = "not a key";
  EXPECT_EQ(ServerConfig::create(server).error().kind(), TlsErrorKind::InvalidCredentials);
  EXPECT_EQ(x509_ca_file_verifier((dir / "missing.pem").string()).error().kind(), TlsErrorKind::InvalidCredentials);
}

}  // namespace
}  // namespace varn::quic::tls
