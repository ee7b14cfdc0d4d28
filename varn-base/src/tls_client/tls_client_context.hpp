// The OpenSSL client context every TLS client of the endpoint starts from
// (DNS over TLS and HTTPS, relays, pkarr relays): TLS 1.2 and newer, the
// peer's certificate chain verified against the roots of a
// `TlsClientConfig` (the system's trust store when it names no file).
// Checking the peer's name is left to each connection, which knows it.
// Only sources include this header: it pulls in Asio's SSL layer and OpenSSL.
#pragma once

#include <string>

#include <boost/asio/ssl/context.hpp>

#include "runtime/result.hpp"
#include "varn-base/src/tls_client/tls_client_config.hpp"

namespace varn {

// Fails with "cannot load the TLS roots[ from FILE]: <reason>".
Result<boost::asio::ssl::context, std::string> make_tls_client_context(const TlsClientConfig& config);

// Makes the connection `ssl` check the peer's certificate against `host`: an
// IP literal (no brackets; `host_is_ip`) against that address, a name
// against the name, which is also sent as SNI. False when OpenSSL refuses.
bool expect_peer_identity(SSL* ssl, const std::string& host, bool host_is_ip);

}  // namespace varn
