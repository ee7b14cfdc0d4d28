// The DNS library's channel as a name server client: queries over UDP (or,
// when asked, TCP only) to a list of servers, with the library's own
// retransmission, server rotation and search domains.
//
// The channel runs without a thread of its own: the library tells which of
// its sockets it wants to read or write, each such socket is watched for
// readiness on the I/O executor, and one timer drives the library's
// retransmission deadlines. Every call into the library happens on one
// strand, so queries may come from any task. Closing the client (destroying
// it) ends the channel on that strand once the queries in flight have been
// failed. The executor's context must outlive the client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "varn-base/src/socket_addr.hpp"
#include "varn-dns/src/name_server_client.hpp"

namespace varn {

struct AresConfig {
  // Start from the resolver configuration file at `system_config_path`
  // (servers, search domains, options); otherwise from nothing.
  bool system = false;
  std::string system_config_path;
  // Asked after the system's servers, in order.
  std::vector<SocketAddr> servers;
  // TCP only, no UDP.
  bool tcp = false;
};

class AresClient final : public NameServerClient {
 public:
  // Fails when the library cannot start a channel, which includes a system
  // configuration it cannot read.
  static Result<std::unique_ptr<AresClient>, NameServerError> open(
      const boost::asio::any_io_executor& executor, const AresConfig& config);
  ~AresClient() override;

  boost::asio::awaitable<Result<std::vector<std::uint8_t>, NameServerError>> query(
      std::string name, RecordType type) override;

  // The servers the channel asks, in order.
  const std::vector<SocketAddr>& servers() const { return servers_; }

  class Core;

 private:
  AresClient(std::shared_ptr<Core> core, std::vector<SocketAddr> servers);

  std::shared_ptr<Core> core_;
  std::vector<SocketAddr> servers_;
};

}  // namespace varn
