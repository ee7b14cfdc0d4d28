/*
 * Tests the raw-public-key TLS verifiers, the strict Ed25519 raw-key algorithm, the certificate
 * resolver, and the mapping from TlsVerifyError to alerts. The server verifier's checks are run
 * against each other to show which error wins. The handshake entry verify() turns a verification
 * error into an alert and keeps the error as its reason. The client verifier accepts any single
 * certificate entry. Both verifiers refuse TLS 1.2 signatures, accept only scheme 0x0807 for TLS
 * 1.3, and refuse small-order signer keys.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quic/tls/tls_error.hpp"
#include "varn-base/src/key.hpp"
#include "varn/src/tls/client_certificate_verifier.hpp"
#include "varn/src/tls/ed25519_raw_key_algorithm.hpp"
#include "varn/src/tls/raw_key_cert_resolver.hpp"
#include "varn/src/tls/raw_key_signature.hpp"
#include "varn/src/tls/server_certificate_verifier.hpp"
#include "varn/src/tls/server_name.hpp"

namespace varn::tls {
namespace {

using quic::tls::ServerNameType;
namespace alert = quic::tls::alert;

// Copies a span into an owned vector so cases can compare, extend or alter it.
std::vector<std::uint8_t> bytes_of(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

// The certificate error is nullopt for kinds that carry none, such as UnsupportedNameType or
// PeerMisbehaved.
struct Expected {
  TlsVerifyErrorKind kind;
  std::optional<CertificateError> certificate_error;
};

// A nullopt `expected` means the result must succeed. Otherwise both the kind and the certificate
// error must match, and failures print the error text.
void expect_error(const Result<void, TlsVerifyError>& result, std::optional<Expected> expected) {
  if (!expected) {
    EXPECT_TRUE(result) << result.error().to_string();
    return;
  }
  // ASSERT_FALSE returns only from this helper, so a wrong success stops before error() is read.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), expected->kind) << result.error().to_string();
  EXPECT_EQ(result.error().certificate_error(), expected->certificate_error) << result.error().to_string();
}

class Verifiers : public ::testing::Test {
 protected:
  // A fresh fixture per test gives each test new random keys.
  SecretKey server_key = SecretKey::generate();
  EndpointId server_id = server_key.public_key();
  // server_spki wraps server_id, other_spki wraps an unrelated key, and `name` encodes server_id.
  std::vector<std::uint8_t> server_spki = bytes_of(ed25519_spki(server_id));
  std::vector<std::uint8_t> other_spki = bytes_of(ed25519_spki(SecretKey::generate().public_key()));
  std::string name = encode_server_name(server_id);
  ServerCertificateVerifier server_verifier;
  ClientCertificateVerifier client_verifier;
};

TEST_F(Verifiers, ServerChecksRunInOrder) {
  using Spans = std::vector<std::span<const std::uint8_t>>;
  const Spans none;
  const Spans one_intermediate = {other_spki};
  std::string upper_name = name;
  // Indexing to 52 needs `name` to be at least 52 characters. The last case expects the
  // upper-cased name to verify.
  for (std::size_t i = 0; i < 52; ++i) upper_name[i] = static_cast<char>(std::toupper(upper_name[i]));
  std::vector<std::uint8_t> longer = server_spki;
  // One extra trailing byte makes the SPKI differ even though its prefix matches.
  longer.push_back(0);

  struct Case {
    const char* what;
    ServerNameType type;
    std::string name;
    // Points at one of the two local chain lists above.
    const Spans* intermediates;
    std::vector<std::uint8_t> end_entity;
    std::optional<Expected> expected;
  };
  // Each row breaks more than one rule, to show which check comes first. A name-type error beats a
  // bad name, a bad name beats intermediates, and intermediates beat a matching key. Only an exact
  // SPKI match with no intermediates passes.
  const std::vector<Case> cases = {
      {"IP address beats everything", ServerNameType::IpAddress, "127.0.0.1", &one_intermediate, other_spki,
       Expected{TlsVerifyErrorKind::UnsupportedNameType, std::nullopt}},
      {"no name at all", ServerNameType::None, "", &none, server_spki,
       Expected{TlsVerifyErrorKind::UnsupportedNameType, std::nullopt}},
      {"undecodable name beats intermediates", ServerNameType::Dns, "example.com", &one_intermediate, other_spki,
       Expected{TlsVerifyErrorKind::InvalidCertificate, CertificateError::NotValidForName}},
      {"intermediates beat a matching key", ServerNameType::Dns, name, &one_intermediate, server_spki,
       Expected{TlsVerifyErrorKind::InvalidCertificate, CertificateError::UnknownIssuer}},
      {"another key", ServerNameType::Dns, name, &none, other_spki,
       Expected{TlsVerifyErrorKind::InvalidCertificate, CertificateError::UnknownIssuer}},
      {"the key with a byte more", ServerNameType::Dns, name, &none, longer,
       Expected{TlsVerifyErrorKind::InvalidCertificate, CertificateError::UnknownIssuer}},
      {"the raw 32 key bytes", ServerNameType::Dns, name, &none, bytes_of(server_id.bytes()),
       Expected{TlsVerifyErrorKind::InvalidCertificate, CertificateError::UnknownIssuer}},
      {"the expected key", ServerNameType::Dns, name, &none, server_spki, std::nullopt},
      {"upper-case name", ServerNameType::Dns, upper_name, &none, server_spki, std::nullopt},
  };
  // SCOPED_TRACE tags any failure with the case description.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(server_verifier.verify_server_cert(c.end_entity, *c.intermediates, c.name, c.type), c.expected);
  }
}

TEST_F(Verifiers, TwoCertificateEntriesAreRefusedWithUnknownCaOnBothSides) {
  // Two entries, the end entity plus one more, which the expected UnknownIssuer error treats like
  // an intermediate.
  const std::vector<std::span<const std::uint8_t>> chain = {server_spki, other_spki};
  // Both verifiers go through the shared PeerVerifier interface with the same server-role input.
  for (const quic::tls::PeerVerifier* verifier : {static_cast<const quic::tls::PeerVerifier*>(&server_verifier),
                                                  static_cast<const quic::tls::PeerVerifier*>(&client_verifier)}) {
    const quic::tls::PeerCertificates peer{quic::tls::VerifiedRole::Server, quic::tls::CertificateType::RawPublicKey,
                                           chain, name, ServerNameType::Dns};
    auto verdict = verifier->verify(peer);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().alert, alert::kUnknownCa);
    // `reason` holds a type-erased error; as<TlsVerifyError>() yields null if it holds another
    // type.
    const auto* reason = verdict.error().reason.as<TlsVerifyError>();
    ASSERT_NE(reason, nullptr);
    EXPECT_EQ(reason->certificate_error(), CertificateError::UnknownIssuer);
    EXPECT_EQ(verdict.error().reason.to_string(), "invalid peer certificate: UnknownIssuer");
  }
}

TEST_F(Verifiers, HandshakeEntryMapsNameErrorsToAlerts) {
  const std::vector<std::span<const std::uint8_t>> chain = {server_spki};
  quic::tls::PeerCertificates peer{quic::tls::VerifiedRole::Server, quic::tls::CertificateType::RawPublicKey, chain,
                                   name, ServerNameType::Dns};
  EXPECT_TRUE(server_verifier.verify(peer));
  // A name that does not encode the presented key maps to bad_certificate.
  peer.server_name = "other.varn.invalid";
  EXPECT_EQ(server_verifier.verify(peer).error().alert, alert::kBadCertificate);
  // Changing only the name type to an IP address moves the alert to handshake_failure.
  peer.server_name_type = ServerNameType::IpAddress;
  EXPECT_EQ(server_verifier.verify(peer).error().alert, alert::kHandshakeFailure);
}

TEST_F(Verifiers, HandshakeEntryRefusesSmallOrderSignerKeys) {
  // The TLS library checks CertificateVerify by the standard equation only,
  // which a small-order key can satisfy with a trivial signature; the strict
  // rule refuses such keys, so the handshake entry does too.
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;  // the neutral point, order 1
  const auto small = PublicKey::from_bytes(identity);
  ASSERT_TRUE(small);
  const auto small_spki = bytes_of(ed25519_spki(*small));
  const std::vector<std::span<const std::uint8_t>> small_chain = {small_spki};
  const std::vector<std::span<const std::uint8_t>> good_chain = {server_spki};

  // The client role with no server name and a normal key passes, as a baseline for the small-key
  // case.
  quic::tls::PeerCertificates client{quic::tls::VerifiedRole::Client, quic::tls::CertificateType::RawPublicKey,
                                     good_chain, "", ServerNameType::None};
  EXPECT_TRUE(client_verifier.verify(client));
  client.chain = small_chain;
  auto refused = client_verifier.verify(client);
  ASSERT_FALSE(refused);
  // The message is compared as text with a BadSignature certificate error.
  EXPECT_EQ(refused.error().reason.to_string(), TlsVerifyError::invalid_certificate(CertificateError::BadSignature).to_string());

  quic::tls::PeerCertificates server{quic::tls::VerifiedRole::Server, quic::tls::CertificateType::RawPublicKey,
                                     small_chain, encode_server_name(*small), ServerNameType::Dns};
  // On the server side too, a name that matches the small key does not rescue it.
  EXPECT_FALSE(server_verifier.verify(server));
}

TEST_F(Verifiers, ClientAcceptsAnySingleCertificate) {
  // Even three bytes that are not an SPKI pass, so this entry point does not parse the end-entity
  // bytes.
  const std::vector<std::uint8_t> garbage = {1, 2, 3};
  EXPECT_TRUE(client_verifier.verify_client_cert(other_spki, {}));
  EXPECT_TRUE(client_verifier.verify_client_cert(garbage, {}));
  const std::vector<std::span<const std::uint8_t>> intermediates = {other_spki};
  // Intermediates are still refused with UnknownIssuer, as on the server side.
  expect_error(client_verifier.verify_client_cert(server_spki, intermediates),
               Expected{TlsVerifyErrorKind::InvalidCertificate, CertificateError::UnknownIssuer});
  EXPECT_TRUE(client_verifier.offer_client_auth());
  EXPECT_TRUE(client_verifier.client_auth_mandatory());
  EXPECT_TRUE(client_verifier.root_hint_subjects().empty());
  // The client verifier offers an empty hint list, while the server verifier has none at all.
  EXPECT_FALSE(server_verifier.root_hint_subjects().has_value());
  EXPECT_TRUE(client_verifier.requires_raw_public_keys());
  EXPECT_TRUE(server_verifier.requires_raw_public_keys());
}

TEST_F(Verifiers, Tls12SignaturesAreNeverAccepted) {
  const std::vector<std::uint8_t> message = {1, 2, 3};
  // A genuine Ed25519 signature under scheme 0x0807 is still refused under TLS 1.2.
  const auto signature = server_key.sign(message);
  for (const auto& result : {server_verifier.verify_tls12_signature(message, server_spki, 0x0807, signature.bytes()),
                             client_verifier.verify_tls12_signature(message, server_spki, 0x0807, signature.bytes())}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TlsVerifyErrorKind::PeerIncompatible);
    EXPECT_EQ(result.error().incompatibility(), PeerIncompatible::Tls12NotOffered);
    EXPECT_EQ(result.error().to_string(), "peer is incompatible: Tls12NotOffered");
  }
}

TEST_F(Verifiers, Tls13SignaturesAreEd25519Only) {
  const std::vector<std::uint8_t> message(130, 0x20);
  const auto signature = server_key.sign(message);
  std::vector<std::uint8_t> altered = message;
  // Flips one bit in the middle of the 130-byte message.
  altered[64] ^= 1;
  std::vector<std::uint8_t> short_signature(signature.bytes().begin(), signature.bytes().end() - 1);
  std::vector<std::uint8_t> x25519_spki = server_spki;
  // Byte 8 is the last byte of the algorithm identifier in the 12-byte prefix checked in the
  // resolver test below.
  x25519_spki[8] = 0x6e;  // OID 1.3.101.110
  // Three bytes that open like the SPKI header but stop short.
  const std::vector<std::uint8_t> not_der = {0x30, 0x2a, 0x30};

  // Exactly one scheme is offered, on both sides.
  EXPECT_EQ(server_verifier.supported_verify_schemes().size(), 1u);
  EXPECT_EQ(server_verifier.supported_verify_schemes()[0], 0x0807);
  EXPECT_EQ(client_verifier.supported_verify_schemes()[0], 0x0807);

  struct Case {
    const char* what;
    std::vector<std::uint8_t> message;
    std::vector<std::uint8_t> spki;
    std::uint16_t scheme;
    std::vector<std::uint8_t> signature;
    std::optional<Expected> expected;
  };
  const std::vector<std::uint8_t> good(signature.bytes().begin(), signature.bytes().end());
  // A wrong scheme is PeerMisbehaved with no certificate error. Problems with the key or signature
  // are BadSignature, and an SPKI that cannot be parsed is BadEncoding.
  const std::vector<Case> cases = {
      {"valid", message, server_spki, 0x0807, good, std::nullopt},
      {"altered message", altered, server_spki, 0x0807, good,
       Expected{TlsVerifyErrorKind::InvalidCertificate, CertificateError::BadSignature}},
      {"another key", message, other_spki, 0x0807, good,
       Expected{TlsVerifyErrorKind::InvalidCertificate, CertificateError::BadSignature}},
      {"63-byte signature", message, server_spki, 0x0807, short_signature,
       Expected{TlsVerifyErrorKind::InvalidCertificate, CertificateError::BadSignature}},
      {"ECDSA scheme", message, server_spki, 0x0403, good, Expected{TlsVerifyErrorKind::PeerMisbehaved, std::nullopt}},
      {"X25519 key", message, x25519_spki, 0x0807, good,
       Expected{TlsVerifyErrorKind::InvalidCertificate, CertificateError::BadSignature}},
      {"not DER", message, not_der, 0x0807, good,
       Expected{TlsVerifyErrorKind::InvalidCertificate, CertificateError::BadEncoding}},
  };
  // Both verifiers must give the same verdict for every case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(server_verifier.verify_tls13_signature(c.message, c.spki, c.scheme, c.signature), c.expected);
    expect_error(client_verifier.verify_tls13_signature(c.message, c.spki, c.scheme, c.signature), c.expected);
  }
}

TEST(Ed25519RawKeyAlgorithm, IdsAndStrictVerification) {
  const Ed25519RawKeyAlgorithm algorithm;
  const std::vector<std::uint8_t> id = {0x06, 0x03, 0x2b, 0x65, 0x70};
  // Both the public-key and the signature algorithm use the same identifier bytes.
  EXPECT_EQ(bytes_of(algorithm.public_key_alg_id()), id);
  EXPECT_EQ(bytes_of(algorithm.signature_alg_id()), id);
  EXPECT_FALSE(algorithm.fips());

  const SecretKey key = SecretKey::generate();
  const PublicKey public_key = key.public_key();
  const std::vector<std::uint8_t> message = {'h', 'i'};
  const auto signature = key.sign(message);
  EXPECT_TRUE(algorithm.verify_signature(public_key.bytes(), message, signature.bytes()));

  std::vector<std::uint8_t> short_key(public_key.bytes().begin(), public_key.bytes().end() - 1);
  std::array<std::uint8_t, 32> not_a_point{};
  not_a_point[0] = 2;
  // The identity point as key with R = identity and S = 0 satisfies the
  // verification equation for every message; only a strict check refuses it.
  std::array<std::uint8_t, 32> identity{};
  identity[0] = 1;
  std::array<std::uint8_t, 64> trivial{};
  trivial[0] = 1;
  // Each pair must fail with InvalidSignature: a 31-byte key, a key the test expects not to
  // decode, a 63-byte signature, and the identity key with its trivial signature.
  const std::vector<std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>> bad = {
      {short_key, signature.bytes()},
      {not_a_point, signature.bytes()},
      {public_key.bytes(), std::span<const std::uint8_t>(signature.bytes()).first(63)},
      {identity, trivial},
  };
  for (const auto& [bad_key, sig] : bad) {
    auto result = algorithm.verify_signature(bad_key, message, sig);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TlsVerifyErrorKind::InvalidSignature);
  }
}

TEST(RawKeyCertResolver, PresentsTheEndpointKey) {
  const SecretKey key = SecretKey::generate();
  const PublicKey public_key = key.public_key();
  const RawKeyCertResolver resolver(key);
  // The resolver presents exactly one SPKI built from the key it was given.
  ASSERT_EQ(resolver.certificates().size(), 1u);
  const auto& spki = resolver.certificates()[0];
  const std::vector<std::uint8_t> prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), spki.begin()));
  // The 32 public-key bytes follow directly after the 12-byte prefix.
  EXPECT_TRUE(std::equal(public_key.bytes().begin(), public_key.bytes().end(), spki.begin() + 12));
  EXPECT_EQ(resolver.public_key(), public_key);
  EXPECT_EQ(ed25519_key_in_spki(spki).has_value(), true);
  EXPECT_TRUE(resolver.only_raw_public_keys());
  EXPECT_TRUE(resolver.has_certificates());
  EXPECT_EQ(resolver.signature_scheme(), 0x0807);
  // The resolver's own certificates carry the secret key's seed and no X.509 certificate.
  EXPECT_EQ(resolver.own_certificates().ed25519_raw_key_seed, key.to_bytes());
  EXPECT_FALSE(resolver.own_certificates().x509);

  const std::vector<std::uint8_t> message = {9, 9, 9};
  const auto signature = resolver.sign(message);
  // The resolver's signature passes the same TLS 1.3 raw-key check the verifiers use, against its
  // own SPKI.
  EXPECT_TRUE(verify_tls13_raw_key_signature(message, spki, resolver.signature_scheme(), signature.bytes()));
}

TEST(TlsVerifyError, MessagesAndAlerts) {
  struct Case {
    TlsVerifyError error;
    std::string message;
    std::uint8_t alert;
  };
  // These are the alerts verify() sends, as seen above: unknown_ca for extra entries,
  // bad_certificate for a wrong name, and handshake_failure for an IP name.
  const std::vector<Case> cases = {
      {TlsVerifyError::invalid_certificate(CertificateError::NotValidForName),
       "invalid peer certificate: NotValidForName", alert::kBadCertificate},
      {TlsVerifyError::invalid_certificate(CertificateError::UnknownIssuer), "invalid peer certificate: UnknownIssuer",
       alert::kUnknownCa},
      {TlsVerifyError::invalid_certificate(CertificateError::BadSignature), "invalid peer certificate: BadSignature",
       alert::kDecryptError},
      {TlsVerifyError::unsupported_name_type(), "presented server name type wasn't supported",
       alert::kHandshakeFailure},
      {TlsVerifyError::peer_incompatible(PeerIncompatible::Tls12NotOffered), "peer is incompatible: Tls12NotOffered",
       alert::kHandshakeFailure},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.message);
    EXPECT_EQ(c.error.alert(), c.alert) << c.message;
  }
  // kind_name gives the enumerator's name for the kind passed, whichever error it is called on.
  EXPECT_EQ(TlsVerifyError::unsupported_name_type().kind_name(TlsVerifyErrorKind::UnsupportedNameType),
            "UnsupportedNameType");
}

}  // namespace
}  // namespace varn::tls
