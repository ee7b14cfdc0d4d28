// The shared state behind every handle of one endpoint, for the endpoint's
// own parts (and tests that reach into the socket layer).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic/driver/async_endpoint.hpp"
#include "quic/tls/tls_config.hpp"
#include "varn-dns/src/dns_resolver.hpp"
#include "varn/src/endpoint/endpoint.hpp"
#include "varn/src/socket/socket.hpp"

namespace varn::endpoint_detail {

struct Inner {
  explicit Inner(SecretKey key) : secret_key(std::move(key)), id(secret_key.public_key()) {}

  SecretKey secret_key;
  EndpointId id;
  std::shared_ptr<socket::Socket> socket;
  // The endpoint's DNS resolver (relays, address lookup); null when it has
  // neither.
  std::shared_ptr<DnsResolver> resolver;
  // Where the endpoint's tasks run.
  boost::asio::any_io_executor executor;
  std::optional<quic::AsyncEndpoint> quic;
  std::optional<quic::tls::ClientConfig> client_tls;
  quic::TransportConfig transport;
  std::vector<std::string> alpns;
  std::vector<std::shared_ptr<EndpointHooks>> hooks;
  std::mutex close_mutex;
  bool close_started = false;

  void abort() {
    if (quic) quic->close(0, "");
    socket->abort();
  }
};

}  // namespace varn::endpoint_detail
