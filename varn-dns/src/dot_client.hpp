// DNS over TLS (RFC 7858): each query on a fresh TLS connection to the
// server, the message and its answer each preceded by their length in two
// bytes (RFC 1035 TCP framing).
#pragma once

#include <memory>
#include <string>

#include "varn-base/src/socket_addr.hpp"
#include "varn-dns/src/name_server_client.hpp"

namespace varn {

class TlsClientContext;

class DotClient final : public NameServerClient {
 public:
  DotClient(SocketAddr server, std::string tls_name, std::shared_ptr<TlsClientContext> tls);

  boost::asio::awaitable<Result<std::vector<std::uint8_t>, NameServerError>> query(
      std::string name, RecordType type) override;

 private:
  SocketAddr server_;
  std::string tls_name_;
  std::shared_ptr<TlsClientContext> tls_;
};

}  // namespace varn
