// Client and server TLS configurations for QUIC, and the sessions made from
// them.
//
// Both speak TLS 1.3 only, with the cipher suites and groups of their crypto
// provider. A configuration is built once (keys loaded, priorities checked,
// ticket keys drawn) and is then immutable; copies are cheap and share that
// state, so the ALPN list can be set per copy: on a server copy for all the
// connections it accepts, on a client copy per connection.
//
// Certificate types follow the options: a side presents what
// `OwnCertificates` holds and accepts from its peer exactly the types for
// which it has a verifier (raw public keys, X.509, or both). A raw-key-only
// configuration offers Ed25519 as its only signature scheme.
//
// ALPN: with a non-empty list, agreeing on one protocol is mandatory on both
// sides (otherwise the handshake fails with no_application_protocol); with an
// empty list none is offered or negotiated.
//
// Transport parameters (extension 0x39) are mandatory in both directions; a
// peer that omits them fails the handshake with missing_extension.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quic/tls/certificates.hpp"
#include "quic/tls/cipher_suite.hpp"
#include "quic/tls/key_log.hpp"
#include "quic/tls/peer_verifier.hpp"
#include "quic/tls/session_ticket_store.hpp"
#include "quic/tls/tls_error.hpp"
#include "quic/tls/tls_session.hpp"
#include "runtime/result.hpp"

namespace varn::quic::tls {

namespace detail {
struct GnuTlsContext;
}

struct ClientOptions {
  CryptoProvider provider = CryptoProvider::standard();
  // Presented when the server asks for a client certificate.
  OwnCertificates certificates;
  // Server certificates of a type without a verifier are refused.
  std::shared_ptr<const PeerVerifier> raw_key_verifier;
  std::shared_ptr<const PeerVerifier> x509_verifier;
  std::vector<std::string> alpn;  // opaque protocol ids, in order of preference
  // Resumption: tickets received are put here, and a connection to a server
  // name takes one from here. Null: no resumption.
  std::shared_ptr<SessionTicketStore> ticket_store;
  // Offer 0-RTT when resuming.
  bool enable_early_data = false;
  // Null: no key logging.
  std::shared_ptr<KeyLog> key_log;
};

struct ServerOptions {
  CryptoProvider provider = CryptoProvider::standard();
  // Must hold at least one certificate.
  OwnCertificates certificates;
  // Client certificates of a type without a verifier are refused.
  std::shared_ptr<const PeerVerifier> raw_key_verifier;
  std::shared_ptr<const PeerVerifier> x509_verifier;
  // A client that presents no certificate is refused with
  // certificate_required. Needs at least one verifier.
  bool require_client_certificate = false;
  std::vector<std::string> alpn;
  // Send one resumption ticket when a handshake completes.
  bool send_session_tickets = true;
  // Accept 0-RTT from resuming clients (needs tickets), with replay
  // protection: a ClientHello seen before within its ticket's window has its
  // early data rejected.
  bool accept_early_data = false;
  std::shared_ptr<KeyLog> key_log;
};

class ClientConfig {
 public:
  // IncompatibleProvider, MissingInitialCipherSuite or InvalidCredentials.
  static Result<ClientConfig, TlsError> create(const ClientOptions& options);

  void set_alpn(std::vector<std::string> protocols) { alpn_ = std::move(protocols); }
  const std::vector<std::string>& alpn() const { return alpn_; }

  // A session dialling `server_name` (a DNS name, or an IP address literal
  // for which no SNI is sent), sending `transport_parameters` (encoded by
  // the core) in its ClientHello. Resumes with a ticket for the name when the
  // store has one. Without parameters the extension is left out, which only
  // a test of a misbehaving peer wants.
  Result<std::unique_ptr<TlsSession>, TlsError> connect(
      std::string_view server_name, std::optional<std::vector<std::uint8_t>> transport_parameters) const;

 private:
  explicit ClientConfig(std::shared_ptr<const detail::GnuTlsContext> context, std::vector<std::string> alpn)
      : context_(std::move(context)), alpn_(std::move(alpn)) {}
  std::shared_ptr<const detail::GnuTlsContext> context_;
  std::vector<std::string> alpn_;
};

class ServerConfig {
 public:
  // IncompatibleProvider, MissingInitialCipherSuite or InvalidCredentials.
  static Result<ServerConfig, TlsError> create(const ServerOptions& options);

  void set_alpn(std::vector<std::string> protocols) { alpn_ = std::move(protocols); }
  const std::vector<std::string>& alpn() const { return alpn_; }

  // A session answering one client, sending `transport_parameters` in its
  // EncryptedExtensions (left out without them, as for `connect`).
  Result<std::unique_ptr<TlsSession>, TlsError> accept(
      std::optional<std::vector<std::uint8_t>> transport_parameters) const;

 private:
  explicit ServerConfig(std::shared_ptr<const detail::GnuTlsContext> context, std::vector<std::string> alpn)
      : context_(std::move(context)), alpn_(std::move(alpn)) {}
  std::shared_ptr<const detail::GnuTlsContext> context_;
  std::vector<std::string> alpn_;
};

}  // namespace varn::quic::tls
