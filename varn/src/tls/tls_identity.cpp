/*
 * Builds the per-endpoint TLS identity and derives server and client configurations from it. Each
 * make_ function fills the TLS layer's options from the identity and passes them through build,
 * which maps the layer's errors to TlsConfigError kinds and emits the key-log warning when logging
 * is on.
 */
#include "varn/src/tls/tls_identity.hpp"

#include "quic/tls/key_log.hpp"
#include "quic/tls/tls_error.hpp"
#include "runtime/trace.hpp"

namespace varn::tls {
namespace {

using quic::tls::TlsError;
using quic::tls::TlsErrorKind;

// Building the TLS layer's configuration checks the provider first (step
// one) and the Initial suite last (the wrapping step); key logging sits in
// between, so it is announced only for a provider that can do TLS 1.3.
template <class Config, class Options>
Result<Config, TlsConfigError> build(const Options& options, bool key_log) {
  auto config = Config::create(options);
  // Every failure other than a missing Initial suite counts as an incompatible provider, and
  // returns before any key-log warning.
  if (!config && config.error().kind() != TlsErrorKind::MissingInitialCipherSuite) {
    return fail(TlsConfigError(TlsConfigErrorKind::CryptoProviderIncompatible).caused_by(config.error()));
  }
  if (key_log) log_keylog_enabled();
  // Reaching here with a failure means the only error is MissingInitialCipherSuite.
  if (!config) {
    return fail(TlsConfigError(TlsConfigErrorKind::CryptoProviderNoInitialCipherSuite).caused_by(config.error()));
  }
  return std::move(config).value();
}

}  // namespace

TlsIdentity TlsIdentity::create(const SecretKey& secret_key, std::size_t ticket_capacity,
                                std::shared_ptr<const quic::tls::CryptoProvider> provider) {
  // A null provider is replaced by the standard one, so crypto_provider is never null afterwards.
  if (provider == nullptr) {
    provider = std::make_shared<const quic::tls::CryptoProvider>(quic::tls::CryptoProvider::standard());
  }
  // The components are shared pointers, so every configuration made from this identity shares the
  // same resolver, verifiers, ticket store and provider.
  return TlsIdentity{
      std::make_shared<const RawKeyCertResolver>(secret_key),
      std::make_shared<const ServerCertificateVerifier>(),
      std::make_shared<const ClientCertificateVerifier>(),
      std::make_shared<TicketStore>(ticket_capacity),
      std::move(provider),
      secret_key,
  };
}

void log_keylog_enabled() { VARN_WARN("varn::tls", "enabling SSLKEYLOGFILE for TLS pre-master keys"); }

Result<quic::tls::ServerConfig, TlsConfigError> make_server_config(const TlsIdentity& identity, bool key_log) {
  quic::tls::ServerOptions options;
  options.provider = *identity.crypto_provider;
  options.certificates = identity.cert_resolver->own_certificates();
  options.raw_key_verifier = identity.client_verifier;
  // Demanding a client certificate matches the client verifier, which makes client authentication
  // mandatory.
  options.require_client_certificate = true;
  options.send_session_tickets = true;
  options.accept_early_data = true;
  // The same key_log flag also makes build emit the warning, so the file and the warning go
  // together.
  if (key_log) options.key_log = quic::tls::KeyLogFile::from_environment();
  return build<quic::tls::ServerConfig>(options, key_log);
}

Result<quic::tls::ClientConfig, TlsConfigError> make_client_config(const TlsIdentity& identity, bool key_log) {
  quic::tls::ClientOptions options;
  options.provider = *identity.crypto_provider;
  options.certificates = identity.cert_resolver->own_certificates();
  options.raw_key_verifier = identity.server_verifier;
  // The identity's one ticket store is shared by every client configuration made from it; its own
  // lock serialises put and take.
  options.ticket_store = identity.ticket_store;
  options.enable_early_data = true;
  if (key_log) options.key_log = quic::tls::KeyLogFile::from_environment();
  return build<quic::tls::ClientConfig>(options, key_log);
}

}  // namespace varn::tls
