// The IP transports: one UDP socket per IP configuration, by family.
//
// Binding goes through the configurations in order. A configuration that
// fails to bind fails the whole bind when it `is_required`, and is logged and
// skipped otherwise. Each family's transports are then sorted by prefix
// length, longest first, and the family's default is the first transport
// marked `is_default`; a second one marked so fails the bind ("can only have
// a single IPv4 default transport").
//
// A transport's UDP socket is shared between its receive side and its
// senders; its bound address is published as an observable value. Rebinding
// swaps a transport's socket under a lock that readers hold only to take a
// reference, never across a wait.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "quic/io/udp_socket.hpp"
#include "runtime/io/io_error.hpp"
#include "runtime/result.hpp"
#include "runtime/watch.hpp"
#include "varn/src/socket/transports/addr.hpp"
#include "varn/src/socket/transports/ip_config.hpp"

namespace varn::transports {

struct IpTransport {
  IpConfig config;
  std::shared_ptr<quic::io::UdpSocket> socket;
  // The address the socket is bound to.
  watch::Sender<SocketAddr> local_addr;
};

class IpTransports {
 public:
  static Result<IpTransports, IoError> bind(const boost::asio::any_io_executor& executor,
                                            std::span<const IpConfig> configs);

  const std::vector<IpTransport>& v4() const { return v4_; }
  const std::vector<IpTransport>& v6() const { return v6_; }
  std::optional<std::size_t> default_v4_index() const { return default_v4_index_; }
  std::optional<std::size_t> default_v6_index() const { return default_v6_index_; }

  // Sends a transmit (its destination and source in plain form) through the
  // first transport of the destination's family that serves it (see
  // `select_ip_sender`), without waiting: true when it went out, false when
  // that transport is not ready. No transport serves it: the error "no valid
  // transport available".
  Result<bool, IoError> try_send(const quic::io::Transmit& transmit);
  // The socket a datagram to `dst` (from `src`, when given) leaves through,
  // as `try_send` chooses it; null, logged, when none serves it.
  std::shared_ptr<quic::io::UdpSocket> sender_for(const SocketAddr& dst, std::optional<IpAddr> src) const;

  // Binds every transport's socket again on its configured address (a new
  // port where the configuration says 0) and swaps it in; whoever waits on
  // an old socket is woken. Failures are logged ("failed to rebind ") and
  // the transport keeps its socket; the last one is returned.
  Result<void, IoError> rebind();

  // Receives from the first transport (IPv4 ones first, each family in its
  // order) that has datagrams, without waiting; 0 when none has. Sources are
  // plain (an IPv4 peer is an IPv4 address, never ::ffff:a.b.c.d), in the
  // entry and as an `Ip` transport address at the same index of `sources`,
  // which must be at least as long as `metas`.
  Result<std::size_t, IoError> try_recv(std::span<const std::span<std::uint8_t>> buffers,
                                        std::span<quic::io::RecvMeta> metas,
                                        std::span<std::optional<Addr>> sources);
  // Completes when one of the transports has something to read; refused
  // with InvalidInput when there are none.
  boost::asio::awaitable<Result<void, IoError>> readable();

  // The bound addresses, IPv4 transports first, each family in its order.
  std::vector<SocketAddr> local_addrs() const;
  // The smallest segment count one transmit may carry on any of them, or
  // none without transports.
  std::optional<std::size_t> max_transmit_segments() const;
  // The largest receive-coalescing count among them, 1 without transports.
  std::size_t max_receive_segments() const;
  // Whether any of them may fragment.
  bool may_fragment() const;

 private:
  std::vector<IpTransport> v4_;
  std::vector<IpTransport> v6_;
  // The configurations of v4_ and v6_, in the same order, for choosing a
  // sender without building a list per datagram.
  std::vector<IpConfig> v4_configs_;
  std::vector<IpConfig> v6_configs_;
  std::optional<std::size_t> default_v4_index_;
  std::optional<std::size_t> default_v6_index_;
  boost::asio::any_io_executor executor_;
  // Guards the socket of each transport against a concurrent rebind.
  std::unique_ptr<std::shared_mutex> mutex_ = std::make_unique<std::shared_mutex>();
};

}  // namespace varn::transports
