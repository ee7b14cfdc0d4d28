/*
 * Checks a TLS client that authenticates with a raw public key. The chain must be a lone
 * certificate with no intermediates. TLS 1.2 signatures are refused, and TLS 1.3 signatures go to
 * the raw-key signature check. `verify` feeds the chain check to `handshake_verdict` along with
 * the leaf.
 */
#include "varn/src/tls/client_certificate_verifier.hpp"

#include <array>

#include "varn/src/tls/raw_key_signature.hpp"

namespace varn::tls {
namespace {
// The only scheme advertised to peers for client signatures.
constexpr std::array<std::uint16_t, 1> kClientSchemes = {kEd25519SignatureScheme};
}  // namespace

Result<void, TlsVerifyError> ClientCertificateVerifier::verify_client_cert(
    std::span<const std::uint8_t>, std::span<const std::span<const std::uint8_t>> intermediates) const {
  // The leaf bytes are not inspected here. Any intermediate makes the chain fail as UnknownIssuer.
  if (!intermediates.empty()) return fail(TlsVerifyError::invalid_certificate(CertificateError::UnknownIssuer));
  return {};
}

Result<void, TlsVerifyError> ClientCertificateVerifier::verify_tls12_signature(std::span<const std::uint8_t>,
                                                                               std::span<const std::uint8_t>,
                                                                               std::uint16_t,
                                                                               std::span<const std::uint8_t>) const {
  // Fails every time, whatever the arguments.
  return fail(TlsVerifyError::peer_incompatible(PeerIncompatible::Tls12NotOffered));
}

Result<void, TlsVerifyError> ClientCertificateVerifier::verify_tls13_signature(
    std::span<const std::uint8_t> message, std::span<const std::uint8_t> certificate, std::uint16_t scheme,
    std::span<const std::uint8_t> signature) const {
  return verify_tls13_raw_key_signature(message, certificate, scheme, signature);
}

std::span<const std::uint16_t> ClientCertificateVerifier::supported_verify_schemes() const { return kClientSchemes; }

Result<void, quic::tls::CertificateRejection> ClientCertificateVerifier::verify(
    const quic::tls::PeerCertificates& peer) const {
  // `front()` needs at least one certificate in the chain. The rest is passed on as the
  // intermediates.
  return handshake_verdict(verify_client_cert(peer.chain.front(), peer.chain.subspan(1)), peer.chain.front());
}

}  // namespace varn::tls
