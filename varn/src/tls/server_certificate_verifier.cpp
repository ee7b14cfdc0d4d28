/*
 * Checks a dialled server: its one certificate must be exactly the SPKI of the endpoint id decoded
 * from the server name, and its TLS 1.3 signature must verify with Ed25519. verify passes the
 * first chain entry as the end entity and the rest as intermediates, then hands that result and
 * the same entry to handshake_verdict, which adds the signer-key check and maps failures to
 * alerts.
 */
#include "varn/src/tls/server_certificate_verifier.hpp"

#include <algorithm>
#include <array>

#include "varn/src/tls/raw_key_signature.hpp"
#include "varn/src/tls/server_name.hpp"

namespace varn::tls {
namespace {
// The one advertised scheme; verify_tls13_raw_key_signature refuses any other.
constexpr std::array<std::uint16_t, 1> kServerSchemes = {kEd25519SignatureScheme};
}  // namespace

Result<void, TlsVerifyError> ServerCertificateVerifier::verify_server_cert(
    std::span<const std::uint8_t> end_entity, std::span<const std::span<const std::uint8_t>> intermediates,
    std::string_view server_name, quic::tls::ServerNameType name_type) const {
  if (name_type != quic::tls::ServerNameType::Dns) return fail(TlsVerifyError::unsupported_name_type());
  const auto id = decode_server_name(server_name);
  if (!id) return fail(TlsVerifyError::invalid_certificate(CertificateError::NotValidForName));
  if (!intermediates.empty()) return fail(TlsVerifyError::invalid_certificate(CertificateError::UnknownIssuer));
  // Comparing against the SPKI built from the decoded id means an equal certificate is already in
  // the exact Ed25519 form, so no separate parse is needed.
  if (!std::ranges::equal(end_entity, ed25519_spki(*id))) {
    return fail(TlsVerifyError::invalid_certificate(CertificateError::UnknownIssuer));
  }
  return {};
}

// The parameters are unnamed because every TLS 1.2 signature is refused without looking at them.
Result<void, TlsVerifyError> ServerCertificateVerifier::verify_tls12_signature(std::span<const std::uint8_t>,
                                                                               std::span<const std::uint8_t>,
                                                                               std::uint16_t,
                                                                               std::span<const std::uint8_t>) const {
  return fail(TlsVerifyError::peer_incompatible(PeerIncompatible::Tls12NotOffered));
}

Result<void, TlsVerifyError> ServerCertificateVerifier::verify_tls13_signature(
    std::span<const std::uint8_t> message, std::span<const std::uint8_t> certificate, std::uint16_t scheme,
    std::span<const std::uint8_t> signature) const {
  return verify_tls13_raw_key_signature(message, certificate, scheme, signature);
}

std::span<const std::uint16_t> ServerCertificateVerifier::supported_verify_schemes() const { return kServerSchemes; }

Result<void, quic::tls::CertificateRejection> ServerCertificateVerifier::verify(
    const quic::tls::PeerCertificates& peer) const {
  // front() and subspan(1) need a chain holding at least one certificate when verify is called.
  auto certificate = verify_server_cert(peer.chain.front(), peer.chain.subspan(1), peer.server_name,
                                        peer.server_name_type);
  return handshake_verdict(std::move(certificate), peer.chain.front());
}

}  // namespace varn::tls
