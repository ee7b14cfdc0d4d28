// DatagramSocket: what the QUIC driver sends and receives datagrams through.
//
// One interface for every transport behind the driver (plain UDP now; a
// socket that multiplexes IP and relay transports behind synthetic addresses
// later), so the driver never knows which one it talks to.
//
// Sending takes a batch of `Transmit`s. A transmit with a `segment_size`
// carries several datagrams of that size back to back (the last may be
// shorter), all to the same destination with the same ECN mark: the socket
// hands them to the kernel in one go where it can (segmentation offload) and
// one by one where it cannot. A transmit never carries more segments than
// `max_transmit_segments()`.
//
// Receiving fills caller-provided buffers, one `RecvMeta` per filled buffer.
// A buffer may hold several datagrams from the same source that the kernel
// coalesced: they are `stride` bytes each, the last possibly shorter. Buffers
// should be at least `kMaxCoalescedBytes` long when `max_gro_segments() > 1`,
// or coalesced datagrams may be cut short (they are then dropped and counted).
//
// Invariants:
//   - neither call allocates per datagram: both work in fixed scratch space
//     owned by the socket;
//   - a transmit is either handed to the kernel whole or reported: `send`
//     yields how many transmits from the front of the batch went out, or an
//     error that concerns the first transmit not sent;
//   - addresses are plain: an IPv4 peer is an IPv4 `SocketAddr` even on a
//     dual-stack IPv6 socket (never its ::ffff:a.b.c.d form).
//
// Concurrency: one task may send while another receives; two tasks must not
// send (or receive) on the same socket at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "quic/recovery/ecn_codepoint.hpp"
#include "runtime/io/io_error.hpp"
#include "runtime/result.hpp"
#include "varn-base/src/socket_addr.hpp"

namespace varn::quic::io {

// The largest payload one UDP datagram (or one coalesced receive) can hold.
inline constexpr std::size_t kMaxCoalescedBytes = 65535;

struct Transmit {
  SocketAddr destination;
  // The local address to send from, for a socket bound to a wildcard address
  // on a host with several; none lets the kernel choose.
  std::optional<IpAddr> source;
  EcnCodepoint ecn = EcnCodepoint::NotEct;
  // 0: `contents` is one datagram. Otherwise the size of each datagram in
  // `contents` (the last may be shorter).
  std::size_t segment_size = 0;
  std::span<const std::uint8_t> contents;

  // How many datagrams this transmit puts on the wire.
  std::size_t segments() const {
    if (segment_size == 0 || contents.empty()) return 1;
    return (contents.size() + segment_size - 1) / segment_size;
  }
};

struct RecvMeta {
  SocketAddr source;
  // The local address the datagrams were sent to, when the socket knows it.
  std::optional<IpAddr> destination;
  EcnCodepoint ecn = EcnCodepoint::NotEct;
  // Size of each datagram in the buffer; equals `len` for a single datagram.
  std::size_t stride = 0;
  // Bytes filled in the buffer.
  std::size_t len = 0;
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  // Sends transmits from the front of `transmits`, waiting while the socket
  // cannot take any. Yields how many were sent (at least one when the batch is
  // not empty). An error means `transmits[0]` was not sent and the ones after
  // it were not tried: the caller drops or retries it and sends the rest.
  // `transmits` must stay valid until the call completes.
  virtual boost::asio::awaitable<Result<std::size_t, IoError>> send(
      std::span<const Transmit> transmits) = 0;

  // Waits until at least one datagram is there, then fills up to
  // min(buffers.size(), metas.size()) buffers and yields how many (at least
  // one). Errors are those of the socket itself; transient ones (ICMP reports
  // about earlier sends) are absorbed.
  virtual boost::asio::awaitable<Result<std::size_t, IoError>> recv(
      std::span<const std::span<std::uint8_t>> buffers, std::span<RecvMeta> metas) = 0;

  virtual Result<SocketAddr, IoError> local_addr() const = 0;
  // Most datagrams one transmit may carry (1: no segmentation offload).
  virtual std::size_t max_transmit_segments() const = 0;
  // Most datagrams one receive buffer may hold (1: no coalescing).
  virtual std::size_t max_gro_segments() const = 0;
  // Whether datagrams may be fragmented on the way (false: too large ones are
  // refused, so path MTU probes mean what they say).
  virtual bool may_fragment() const = 0;
};

}  // namespace varn::quic::io
