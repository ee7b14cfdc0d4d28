// ServerCertificateVerifier: how a dialling endpoint checks that the server
// it reached holds the key of the endpoint id it meant.
//
// The id travels in the server name (see server_name.hpp); the server's one
// certificate must be exactly the Ed25519 SubjectPublicKeyInfo of that id.
// Checks, in order, the first failure ending the verification:
//   1. the server name is a DNS name, else UnsupportedNameType;
//   2. it decodes to an endpoint id, else InvalidCertificate / NotValidForName;
//   3. there are no intermediates, else InvalidCertificate / UnknownIssuer;
//   4. the end entity is the id's SPKI byte for byte, else
//      InvalidCertificate / UnknownIssuer.
// Stapled status and time are not consulted. TLS 1.2 signatures are never
// accepted (PeerIncompatible / Tls12NotOffered); TLS 1.3 signatures are
// checked with Ed25519 alone. In the GnuTLS handshake, GnuTLS checks the
// CertificateVerify signature itself before `verify` runs.
//
// Holds no state; shared between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quic/tls/peer_verifier.hpp"
#include "runtime/result.hpp"
#include "varn/src/tls/tls_verify_error.hpp"

namespace varn::tls {

class ServerCertificateVerifier final : public quic::tls::PeerVerifier {
 public:
  Result<void, TlsVerifyError> verify_server_cert(std::span<const std::uint8_t> end_entity,
                                                  std::span<const std::span<const std::uint8_t>> intermediates,
                                                  std::string_view server_name,
                                                  quic::tls::ServerNameType name_type) const;

  Result<void, TlsVerifyError> verify_tls12_signature(std::span<const std::uint8_t> message,
                                                      std::span<const std::uint8_t> certificate, std::uint16_t scheme,
                                                      std::span<const std::uint8_t> signature) const;
  Result<void, TlsVerifyError> verify_tls13_signature(std::span<const std::uint8_t> message,
                                                      std::span<const std::uint8_t> certificate, std::uint16_t scheme,
                                                      std::span<const std::uint8_t> signature) const;

  // ED25519 only.
  std::span<const std::uint16_t> supported_verify_schemes() const;
  bool requires_raw_public_keys() const { return true; }
  // No root hints: there are no certificate authorities.
  std::optional<std::vector<std::vector<std::uint8_t>>> root_hint_subjects() const { return std::nullopt; }

  // The handshake's entry: the checks above, failures turned into alerts.
  Result<void, quic::tls::CertificateRejection> verify(const quic::tls::PeerCertificates& peer) const override;
};

}  // namespace varn::tls
