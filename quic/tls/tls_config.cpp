/*
 * Builds client and server configurations and opens sessions from them. create asks GnuTlsContext
 * to build the shared context from the options, returns its error early through VARN_TRY, and
 * keeps the options' ALPN list beside the context. connect and accept pass the context, this
 * copy's current ALPN list and the transport parameters to the session factories.
 */
#include "quic/tls/tls_config.hpp"

#include "quic/tls/gnutls_context.hpp"
#include "quic/tls/gnutls_session.hpp"

namespace varn::quic::tls {

Result<ClientConfig, TlsError> ClientConfig::create(const ClientOptions& options) {
  VARN_TRY(context, detail::GnuTlsContext::create_client(options));
  return ClientConfig(std::move(context), options.alpn);
}

Result<std::unique_ptr<TlsSession>, TlsError> ClientConfig::connect(
    std::string_view server_name, std::optional<std::vector<std::uint8_t>> transport_parameters) const {
  return detail::make_client_session(context_, alpn_, server_name, std::move(transport_parameters));
}

Result<ServerConfig, TlsError> ServerConfig::create(const ServerOptions& options) {
  VARN_TRY(context, detail::GnuTlsContext::create_server(options));
  return ServerConfig(std::move(context), options.alpn);
}

Result<std::unique_ptr<TlsSession>, TlsError> ServerConfig::accept(
    std::optional<std::vector<std::uint8_t>> transport_parameters) const {
  return detail::make_server_session(context_, alpn_, std::move(transport_parameters));
}

}  // namespace varn::quic::tls
