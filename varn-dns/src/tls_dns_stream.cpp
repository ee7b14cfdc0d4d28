/*
 * Opens TLS connections to name servers. `TlsClientContext::load` builds a shared context from a
 * config. `connect_tls` sets the name to send and verify on the stream's SSL handle, connects TCP,
 * then performs the handshake, in that order. `io_failure` turns socket errors into
 * `NameServerError`s but rethrows cancellation.
 */
#include "varn-dns/src/tls_dns_stream.hpp"

#include "varn-base/src/tls_client/tls_client_context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace varn {

namespace asio = boost::asio;

NameServerError io_failure(NameServerErrorKind kind, const boost::system::error_code& error) {
  // A cancelled operation is thrown, not reported, so a cancelled task unwinds instead of
  // recording a connection failure.
  if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
  return NameServerError(kind).caused_by(
      AnyError::from_message(error.message()));
}

Result<std::shared_ptr<TlsClientContext>, NameServerError> TlsClientContext::load(
    const TlsClientConfig& config) {
  auto context = make_tls_client_context(config);
  if (!context) {
    // The loader's error text becomes the cause of a `Tls` error.
    return fail(NameServerError(NameServerErrorKind::Tls)
                    .caused_by(AnyError::from_message(std::move(context).error())));
  }
  return std::make_shared<TlsClientContext>(std::move(*context));
}

asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr) {
  const auto& ip = addr.ip();
  if (ip.is_v4()) return {asio::ip::address_v4(ip.v4_octets()), addr.port()};
  // An IPv6 endpoint keeps the address's scope id, so link-local servers stay reachable through
  // the right interface.
  return {asio::ip::address_v6(ip.raw(), addr.scope_id()), addr.port()};
}

asio::awaitable<Result<void, NameServerError>> connect_tls(TlsDnsStream& stream, SocketAddr server,
                                                           std::string tls_name) {
  using Kind = NameServerErrorKind;
  SSL* ssl = stream.native_handle();
  bool configured = true;
  // A non-empty name is both sent as SNI and required to match the certificate. Both calls must
  // succeed, or the connection is refused before any I/O.
  if (!tls_name.empty()) {
    configured = SSL_set_tlsext_host_name(ssl, tls_name.c_str()) == 1 &&
                 SSL_set1_host(ssl, tls_name.c_str()) == 1;
  } else {
    const auto& ip = server.ip();
    // With no name, the certificate must instead match the server's IP: 4 bytes for IPv4, 16 for
    // IPv6.
    configured = X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), ip.raw().data(),
                                           ip.is_v4() ? 4 : 16) == 1;
  }
  // These checks must be set on the SSL handle before the handshake, or the handshake would run
  // without them.
  if (!configured) {
    co_return fail(NameServerError(Kind::Tls).caused_by(
        AnyError::from_message("cannot set the name to check the server's certificate against")));
  }
  // The TCP connect comes first because the handshake runs over the connected lower layer.
  auto [connect_error] = co_await stream.next_layer().async_connect(
      to_endpoint(server), asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return fail(io_failure(Kind::Connection, connect_error));
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
  if (handshake_error) co_return fail(io_failure(Kind::Tls, handshake_error));
  co_return Result<void, NameServerError>();
}

}  // namespace varn
