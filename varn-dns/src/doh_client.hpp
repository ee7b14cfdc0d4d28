// DNS over HTTPS (RFC 8484): each query POSTed as application/dns-message to
// `kDohPath` over HTTP/1.1 on a fresh TLS connection, with message id 0 so
// that equal queries look alike to caches. The answer must come back with
// status 200 and the same media type.
#pragma once

#include <memory>
#include <string>

#include "varn-base/src/socket_addr.hpp"
#include "varn-dns/src/name_server_client.hpp"

namespace varn {

class TlsClientContext;

class DohClient final : public NameServerClient {
 public:
  DohClient(SocketAddr server, std::string tls_name, std::shared_ptr<TlsClientContext> tls);

  boost::asio::awaitable<Result<std::vector<std::uint8_t>, NameServerError>> query(
      std::string name, RecordType type) override;

 private:
  SocketAddr server_;
  std::string tls_name_;
  std::shared_ptr<TlsClientContext> tls_;
};

}  // namespace varn
