// Transports: every way the socket layer moves datagrams, behind one receive
// call and one send call.
//
// There are IP transports (UDP sockets by family and network), the relay
// transport (datagrams through relay servers) and custom transports
// (supplied by the application; each serves its own addresses).
//
// Receiving asks the transports in turn and takes from the first that has
// datagrams. The order alternates from call to call so that no transport
// starves the others: on even calls IP (IPv4 then IPv6), relay, then custom
// in list order; on odd calls custom in reverse list order, relay, then IP.
// Each filled entry gets its plain source as a transport address in
// `sources`.
//
// Sending goes to a transport address: `Ip` through the IP transport that
// serves the destination, `Relay` through the relay transport, `Custom`
// through the first custom transport that serves it. Nothing that serves it:
// "no valid transport available".
//
// Concurrency: one task receives while others send; IP sockets and custom
// transports take that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quic/io/datagram_socket.hpp"
#include "runtime/io/io_error.hpp"
#include "runtime/result.hpp"
#include "varn-base/src/custom_addr.hpp"
#include "varn/src/socket/transports/addr.hpp"
#include "varn/src/socket/transports/ip.hpp"
#include "varn/src/socket/transports/ip_config.hpp"
#include "varn/src/socket/transports/relay.hpp"

namespace varn::transports {

// A transport the application supplies.
class CustomTransport {
 public:
  virtual ~CustomTransport() = default;
  // As IpTransports::try_recv; sources are `Custom` transport addresses.
  virtual Result<std::size_t, IoError> try_recv(std::span<const std::span<std::uint8_t>> buffers,
                                                std::span<quic::io::RecvMeta> metas,
                                                std::span<std::optional<Addr>> sources) = 0;
  // Completes when something may be there to receive.
  virtual boost::asio::awaitable<void> readable() = 0;
  virtual bool serves(const CustomAddr& addr) const = 0;
  // True when sent, false when the transport cannot take it now.
  virtual Result<bool, IoError> try_send(const CustomAddr& addr, const quic::io::Transmit& transmit) = 0;
  virtual std::size_t max_transmit_segments() const { return 1; }
};

// Where the QUIC stack is told it lives when only relay or custom transports
// exist.
inline const SocketAddr kPlaceholderLocalAddr = SocketAddr(
    IpAddr::v6({0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), 12345);

class Transports {
 public:
  static Result<Transports, IoError> bind(const boost::asio::any_io_executor& executor,
                                          std::span<const IpConfig> ip_configs,
                                          std::vector<std::shared_ptr<CustomTransport>> custom,
                                          std::shared_ptr<RelayTransport> relay = nullptr);

  IpTransports& ip() { return ip_; }
  const IpTransports& ip() const { return ip_; }
  const std::vector<std::shared_ptr<CustomTransport>>& custom() const { return custom_; }
  // Null without relays.
  const std::shared_ptr<RelayTransport>& relay() const { return relay_; }

  // One receive round, without waiting (see the alternation above); 0 when
  // no transport has anything.
  Result<std::size_t, IoError> try_recv(std::span<const std::span<std::uint8_t>> buffers,
                                        std::span<quic::io::RecvMeta> metas,
                                        std::span<std::optional<Addr>> sources);
  // Binds the IP transports again (see IpTransports::rebind).
  Result<void, IoError> rebind();

  // Completes when some transport may have something to receive.
  boost::asio::awaitable<Result<void, IoError>> readable();

  // Sends without waiting: true when sent, false when the transport serving
  // `dst` cannot take it now.
  Result<bool, IoError> try_send(const Addr& dst, const quic::io::Transmit& transmit);
  // Sends, waiting while an IP socket is full.
  boost::asio::awaitable<Result<void, IoError>> send(const Addr& dst, const quic::io::Transmit& transmit);

  // The address shown to the QUIC stack: the first bound IPv6 address, else
  // the first IPv4 one, else the placeholder when relay or custom transports
  // exist, else the error "no valid address available".
  Result<SocketAddr, IoError> quic_local_addr() const;
  std::vector<SocketAddr> local_addrs() const { return ip_.local_addrs(); }
  // The smallest over IP and custom transports; 1 without any.
  std::size_t max_transmit_segments() const;
  std::size_t max_receive_segments() const { return ip_.max_receive_segments(); }
  bool may_fragment() const { return ip_.may_fragment(); }

 private:
  IpTransports ip_;
  std::vector<std::shared_ptr<CustomTransport>> custom_;
  std::shared_ptr<RelayTransport> relay_;
  std::uint64_t poll_recv_counter_ = 0;
};

}  // namespace varn::transports
