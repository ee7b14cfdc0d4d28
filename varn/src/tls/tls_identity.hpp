// TlsIdentity: everything TLS needs to speak for one endpoint, made once at
// bind and shared by all its connections; and the client and server
// configurations made from it.
//
// Both configurations speak TLS 1.3 alone with the identity's crypto
// provider, present the endpoint's raw Ed25519 key, and check the peer's
// (the server's against the id in the dialled server name, the client's by
// its handshake signature; client authentication is mandatory). The client
// configuration resumes from the identity's ticket store and offers 0-RTT;
// the server configuration sends tickets and accepts 0-RTT with replay
// protection. Neither sets an ALPN list: the socket layer sets it on its
// copies.
//
// Key logging writes every secret to the file named by SSLKEYLOGFILE, after
// a warning (target "varn::tls") that says so.
#pragma once

#include <cstddef>
#include <memory>

#include "quic/tls/cipher_suite.hpp"
#include "quic/tls/tls_config.hpp"
#include "runtime/result.hpp"
#include "varn-base/src/key.hpp"
#include "varn/src/tls/client_certificate_verifier.hpp"
#include "varn/src/tls/raw_key_cert_resolver.hpp"
#include "varn/src/tls/server_certificate_verifier.hpp"
#include "varn/src/tls/ticket_store.hpp"
#include "varn/src/tls/tls_config_error.hpp"

namespace varn::tls {

struct TlsIdentity {
  std::shared_ptr<const RawKeyCertResolver> cert_resolver;
  std::shared_ptr<const ServerCertificateVerifier> server_verifier;
  std::shared_ptr<const ClientCertificateVerifier> client_verifier;
  std::shared_ptr<TicketStore> ticket_store;
  std::shared_ptr<const quic::tls::CryptoProvider> crypto_provider;
  SecretKey secret_key;

  // Cannot fail. A null provider means the standard one.
  static TlsIdentity create(const SecretKey& secret_key, std::size_t ticket_capacity = TicketStore::kDefaultCapacity,
                            std::shared_ptr<const quic::tls::CryptoProvider> provider = nullptr);
};

// CryptoProviderIncompatible when the provider cannot do TLS 1.3;
// CryptoProviderNoInitialCipherSuite when it lacks TLS_AES_128_GCM_SHA256.
Result<quic::tls::ServerConfig, TlsConfigError> make_server_config(const TlsIdentity& identity, bool key_log);
Result<quic::tls::ClientConfig, TlsConfigError> make_client_config(const TlsIdentity& identity, bool key_log);

// The warning that key logging is on; called once per configuration that
// logs keys.
void log_keylog_enabled();

}  // namespace varn::tls
