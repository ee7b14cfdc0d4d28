// TlsConnector: the TLS client side of relay connections (and of HTTPS
// proxies): X.509 chains checked against the configured roots or the
// system's trust store, the peer's name checked against the host name the
// URL gives (or its IP address, for an address literal), TLS 1.2 at least.
//
// One connector is made per relay client builder and shared by all its
// connections; loading the roots happens once, on first use.
//
// Only the relay client's sources include this header: it pulls in Asio and
// OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "runtime/error.hpp"
#include "runtime/result.hpp"
#include "varn-base/src/tls_client/tls_client_config.hpp"
#include "varn-relay/src/protos/streams.hpp"

namespace varn::relay {

using TlsStream = boost::asio::ssl::stream<AnyStream>;

// The name to send and check for a URL host (brackets already removed):
// an IP address or a DNS name (a final dot is dropped). None when the host
// is neither.
struct TlsServerName {
  std::string text;
  bool is_ip = false;
};
std::optional<TlsServerName> tls_server_name(std::string_view host);

class TlsConnector {
 public:
  explicit TlsConnector(TlsClientConfig config) : config_(std::move(config)) {}

  // Runs the client handshake over `stream` for `name`. The error is the
  // TLS library's text (roots that cannot be loaded, a handshake failure or a
  // certificate that does not verify); the cancellation of the calling task
  // is thrown.
  boost::asio::awaitable<Result<TlsStream, AnyError>> connect(AnyStream stream,
                                                              TlsServerName name);

 private:
  Result<boost::asio::ssl::context*, AnyError> context();

  TlsClientConfig config_;
  std::mutex mutex_;
  std::optional<boost::asio::ssl::context> context_;
  std::optional<std::string> load_error_;
};

// RFC 5705 keying material of an established session; none when the
// export fails.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> export_keying_material(TlsStream& stream,
                                                                  std::string_view label,
                                                                  std::span<const std::uint8_t> context);

}  // namespace varn::relay
