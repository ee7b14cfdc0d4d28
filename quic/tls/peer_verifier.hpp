// PeerVerifier: the check that decides whether the certificate a peer
// presented in a handshake is acceptable.
//
// The TLS session calls a verifier once per full handshake, after GnuTLS has
// checked that the peer holds the private key of the end-entity certificate
// (the CertificateVerify signature). A resumed handshake presents no
// certificate and is not verified again. The session has already refused a
// certificate type for which the configuration has no verifier, so a verifier
// sees only the type it was installed for.
//
// Verifiers are shared by every session of a configuration and are called
// from any thread: `verify` must not modify shared state without a lock.
//
// A rejection names the alert that ends the handshake and the reason, which
// becomes the cause of the session's TlsError.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "quic/tls/tls_error.hpp"
#include "runtime/error.hpp"
#include "runtime/result.hpp"

namespace varn::quic::tls {

enum class CertificateType : std::uint8_t {
  RawPublicKey,  // RFC 7250: the chain is one DER SubjectPublicKeyInfo
  X509,          // end-entity certificate first, then its intermediates, in DER
};

enum class ServerNameType : std::uint8_t {
  None,       // a server that received no server name
  Dns,        // a DNS name, sent as SNI
  IpAddress,  // a client dialling an IP address literal; no SNI is sent
};

enum class VerifiedRole : std::uint8_t {
  Server,  // a client checks the server it dialled
  Client,  // a server checks a client
};

struct PeerCertificates {
  VerifiedRole role;
  CertificateType type;
  // Never empty. Element 0 is the end entity.
  std::span<const std::span<const std::uint8_t>> chain;
  // For a verified server: the name the client dialled. For a verified client:
  // the server name the client sent, empty when it sent none.
  std::string_view server_name;
  ServerNameType server_name_type;
};

struct CertificateRejection {
  std::uint8_t alert;
  AnyError reason;
};

class PeerVerifier {
 public:
  virtual ~PeerVerifier() = default;
  virtual Result<void, CertificateRejection> verify(const PeerCertificates& peer) const = 0;
};

// Accepts any certificate: for interoperability tests against servers whose
// certificates nobody can check. Never for endpoints that care who answers.
std::shared_ptr<const PeerVerifier> accept_any_certificate();

// Checks an X.509 chain against the certificate authorities in a PEM file and
// the end entity against the dialled name (DNS name or IP address). A chain
// that does not lead to one of them is refused with unknown_ca, any other
// failure (name, validity period, usage) with bad_certificate. Fails with
// InvalidCredentials when the file holds no readable certificate.
Result<std::shared_ptr<const PeerVerifier>, TlsError> x509_ca_file_verifier(const std::string& ca_file);

}  // namespace varn::quic::tls
