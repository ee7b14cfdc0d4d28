// ClientCertificateVerifier: how an accepting endpoint checks a dialling
// endpoint. Client authentication is offered and mandatory.
//
// Any single certificate is accepted here: a client certificate with
// intermediates fails with InvalidCertificate / UnknownIssuer. The client's
// key is then proven by its TLS 1.3 CertificateVerify signature, which only
// an Ed25519 SubjectPublicKeyInfo can pass; the client's endpoint id is that
// key. TLS 1.2 signatures are never accepted (PeerIncompatible /
// Tls12NotOffered). In the GnuTLS handshake, GnuTLS checks the
// CertificateVerify signature itself before `verify` runs.
//
// Holds no state; shared between threads.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quic/tls/peer_verifier.hpp"
#include "runtime/result.hpp"
#include "varn/src/tls/tls_verify_error.hpp"

namespace varn::tls {

class ClientCertificateVerifier final : public quic::tls::PeerVerifier {
 public:
  bool offer_client_auth() const { return true; }
  bool client_auth_mandatory() const { return true; }
  std::vector<std::vector<std::uint8_t>> root_hint_subjects() const { return {}; }

  Result<void, TlsVerifyError> verify_client_cert(std::span<const std::uint8_t> end_entity,
                                                  std::span<const std::span<const std::uint8_t>> intermediates) const;

  Result<void, TlsVerifyError> verify_tls12_signature(std::span<const std::uint8_t> message,
                                                      std::span<const std::uint8_t> certificate, std::uint16_t scheme,
                                                      std::span<const std::uint8_t> signature) const;
  Result<void, TlsVerifyError> verify_tls13_signature(std::span<const std::uint8_t> message,
                                                      std::span<const std::uint8_t> certificate, std::uint16_t scheme,
                                                      std::span<const std::uint8_t> signature) const;

  // ED25519 only.
  std::span<const std::uint16_t> supported_verify_schemes() const;
  bool requires_raw_public_keys() const { return true; }

  // The handshake's entry: the check above, a failure turned into an alert.
  Result<void, quic::tls::CertificateRejection> verify(const quic::tls::PeerCertificates& peer) const override;
};

}  // namespace varn::tls
