// TlsVerifyError: why the identity checks of a handshake refused a peer.
//
// The kinds mirror the errors a TLS implementation reports for certificate
// verification, so that callers (and logs) name failures the way TLS does:
// an invalid certificate with its reason, a server name of an unsupported
// type, a peer that is incompatible (it would need TLS 1.2), or a signature
// that does not verify. Each failure also determines the TLS alert that ends
// the handshake (`alert()`).
#pragma once

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "runtime/error.hpp"

namespace varn::tls {

enum class TlsVerifyErrorKind {
  InvalidCertificate,   // see certificate_error()
  UnsupportedNameType,  // the server name is not a DNS name
  PeerIncompatible,     // see peer_incompatible()
  InvalidSignature,     // a raw signature check failed (below the TLS layer)
  PeerMisbehaved,       // the peer signed with a scheme that was not offered
};

enum class CertificateError {
  NotValidForName,  // the server name does not name an endpoint
  UnknownIssuer,    // the certificate is not the expected key, or comes with others
  BadSignature,     // the handshake signature does not verify with the key
  BadEncoding,      // the certificate is not an Ed25519 SubjectPublicKeyInfo
};

enum class PeerIncompatible {
  Tls12NotOffered,  // the peer wanted TLS 1.2, which is never offered
};

class TlsVerifyError : public ErrorRecord<TlsVerifyError, TlsVerifyErrorKind> {
 public:
  static TlsVerifyError invalid_certificate(CertificateError error,
                                            std::source_location where = std::source_location::current());
  static TlsVerifyError unsupported_name_type(std::source_location where = std::source_location::current());
  static TlsVerifyError peer_incompatible(PeerIncompatible reason,
                                          std::source_location where = std::source_location::current());
  static TlsVerifyError invalid_signature(std::source_location where = std::source_location::current());
  static TlsVerifyError unadvertised_signature_scheme(std::source_location where = std::source_location::current());

  static constexpr std::string_view kTypeName = "TlsVerifyError";
  static std::string_view kind_name(TlsVerifyErrorKind kind);
  // "invalid peer certificate: UnknownIssuer", "presented server name type
  // wasn't supported", "peer is incompatible: Tls12NotOffered", "invalid
  // signature", "peer misbehaved: SignedHandshakeWithUnadvertisedSigScheme".
  std::optional<std::string> message() const;

  // Set exactly for InvalidCertificate.
  std::optional<CertificateError> certificate_error() const { return certificate_error_; }
  // Set exactly for PeerIncompatible.
  std::optional<PeerIncompatible> incompatibility() const { return peer_incompatible_; }

  // The TLS alert that reports this failure: unknown_ca, bad_certificate,
  // decrypt_error or decode_error for certificate errors and bad signatures,
  // illegal_parameter for a misbehaving peer, handshake_failure otherwise.
  std::uint8_t alert() const;

 private:
  TlsVerifyError(TlsVerifyErrorKind kind, std::source_location where) : ErrorRecord(kind, where) {}
  std::optional<CertificateError> certificate_error_;
  std::optional<PeerIncompatible> peer_incompatible_;
};

std::string_view to_string(CertificateError error);
std::string_view to_string(PeerIncompatible reason);

}  // namespace varn::tls
