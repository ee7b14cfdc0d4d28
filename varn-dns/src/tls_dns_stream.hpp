// TLS connections to name servers, shared by DNS over TLS and DNS over HTTPS.
//
// `TlsClientContext` holds the trust roots of a resolver's `TlsClientConfig`;
// connections made with it check the peer's certificate chain against those
// roots and the peer's name against the server's `tls_name` (also sent as
// the server name), or against its IP address when no name is given.
// TLS 1.2 is the oldest version offered.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/result.hpp"
#include "varn-base/src/socket_addr.hpp"
#include "varn-dns/src/name_server_config.hpp"
#include "varn-dns/src/name_server_error.hpp"

namespace varn {

using TlsDnsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

class TlsClientContext {
 public:
  // Fails with `Tls` when the roots cannot be loaded.
  static Result<std::shared_ptr<TlsClientContext>, NameServerError> load(
      const TlsClientConfig& config);

  explicit TlsClientContext(boost::asio::ssl::context context) : context_(std::move(context)) {}

  boost::asio::ssl::context& native() { return context_; }

 private:
  boost::asio::ssl::context context_;
};

boost::asio::ip::tcp::endpoint to_endpoint(const SocketAddr& addr);

// Connects `stream` to `server` over TCP and completes the TLS handshake.
// Fails with `Connection` or `Tls`; cancellation unwinds (throws).
boost::asio::awaitable<Result<void, NameServerError>> connect_tls(TlsDnsStream& stream,
                                                                  SocketAddr server,
                                                                  std::string tls_name);

// An I/O failure as `kind`, caused by `error`. The cancellation of the
// calling task is no failure to report: it is thrown, so the task unwinds.
NameServerError io_failure(NameServerErrorKind kind, const boost::system::error_code& error);

}  // namespace varn
